#pragma once

// Whether an application that does not answer pings has handled every event the X server has sent
// it so far. Nothing it asks of the server shows that: an application starved of the CPU (runnable,
// not scheduled) is as quiet as one that is done. So its process on this machine is looked at: it
// has handled them once it is idle, every thread asleep, with nothing left unread on either side of
// its connections to the X server, at a moment when the server sleeps too (so no request of it
// waits there for an answer that would wake it). Only .cpp files of this folder include it (it
// pulls in Xlib).

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillora::x11 {

class ApplicationActivity {
 public:
  using Clock = std::chrono::steady_clock;

  // Follows the client that owns `window`, as the X server knows its process (X-Resource). Throws
  // std::runtime_error when that process or the server's is not one of this machine's.
  ApplicationActivity(Display* display, Window window);

  pid_t pid() const { return _pid; }
  // Waits until the application is seen idle as above; false when it is not by `deadline`. Every
  // event the server sent it before the call is then handled: it was read (nothing is unread) and
  // the application went back to waiting.
  bool handled_keys(Clock::time_point deadline);
  // The same, but false as soon as the application is seen stopped (SIGSTOP, a debugger).
  bool handled_keys_unless_stopped(Clock::time_point deadline);

 private:
  struct Thread {
    pid_t id;
    char state;
    unsigned long long switches;  // context switches so far: equal counts mean it did not run between
    bool operator==(const Thread&) const = default;
  };
  struct Snapshot {
    std::vector<Thread> threads;
    std::vector<unsigned long> connections;  // its sockets to the X server, all drained
    bool operator==(const Snapshot&) const = default;
  };

  bool wait_until_idle(Clock::time_point deadline, bool unless_stopped);
  // The application's state when it is idle; nothing when it is not (`stopped` tells why).
  std::optional<Snapshot> idle_snapshot(bool* stopped = nullptr);
  // Whether one of the application's sockets is a connection to the X server; false for other sockets.
  bool is_server_connection(unsigned long peer);
  bool server_asleep() const;

  pid_t _pid = 0;
  pid_t _server_pid = 0;
  std::string _server_address;  // the name of the server's end of a client connection
  std::map<unsigned long, bool> _peers;  // peer socket -> whether it is the server's end
};

}  // namespace quillora::x11

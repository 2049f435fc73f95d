#pragma once

// Whether an application that does not answer pings has handled the key events sent to it. X
// cannot tell, so its own X requests are watched (RECORD): an application that handles a key
// draws or asks something of the server, and then goes quiet once it has nothing left to do. Only
// .cpp files of this folder include it (it pulls in Xlib).

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace quillora::x11 {

class ApplicationActivity {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the application must stay quiet, and not stopped, after its last request.
  static constexpr std::chrono::milliseconds kQuiet{250};

  // Watches the client that owns `window` on the display named `display_name`; `pid` is its
  // process on this machine, or 0 when unknown. Throws std::runtime_error when the server cannot
  // record or the window is gone.
  ApplicationActivity(const std::string& display_name, Window window, pid_t pid);
  ~ApplicationActivity();
  ApplicationActivity(const ApplicationActivity&) = delete;
  ApplicationActivity& operator=(const ApplicationActivity&) = delete;

  Window window() const { return _window; }
  // Waits until the application has made a request after the last key press it was sent and
  // has then been quiet for kQuiet while running; false when that has not happened by
  // `deadline`. (The server records a key press as it sends it, in the same pass as its answer to
  // the sender, so a press sent before the call is seen well within kQuiet.)
  bool handled_keys(Clock::time_point deadline);

 private:
  struct Record;
  bool stopped() const;

  Window _window;
  pid_t _pid;
  std::unique_ptr<Record> _record;
};

}  // namespace quillora::x11

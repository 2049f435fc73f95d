#pragma once

// The connection side of the sign-in callback server: its listening sockets on the loopback
// addresses, and the gathering of each request's header block and body from many connections at
// once, so that a slow or silent local peer never delays another one. The HTTP library then parses
// and answers each gathered request, one at a time, through GatheredRequestStream.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/callback_server.h"

namespace quillora {

using SteadyClock = std::chrono::steady_clock;

using RequestLimits = CallbackServerLimits;

// Sockets bound to every address a host name stands for ("localhost": 127.0.0.1 and ::1, whatever
// the hosts file says). An address whose family this machine lacks is left out.
struct BoundSockets {
  std::vector<int> sockets;
  int error = 0;  // errno of the address that could not be bound (EADDRINUSE: taken); nothing stays bound then
  std::string error_text;
};
BoundSockets bind_loopback(const std::string& host, int port);

// What a request's announced body length allows.
enum class BodyFraming { Ok, MalformedLength, TooLarge };

// One request as it arrived: the bytes for the library and what the gathering found out about them.
struct GatheredRequest {
  int socket = -1;
  // The request line, the header lines the library is to parse and the empty line, then the body
  // bytes received. Header lines the library could not take (over its fixed line limit) and that
  // the server does not read are left out.
  std::string bytes;
  // The library may read further bytes from the socket until then (a chunked body).
  SteadyClock::time_point read_deadline;
  BodyFraming framing = BodyFraming::Ok;
  std::optional<std::string> refusal;  // why the header block is refused
};

// The library's view of a gathered request: its bytes first, then the socket up to the read
// deadline; replies go straight to the socket, all of them within the write time-out.
class GatheredRequestStream final : public httplib::Stream {
 public:
  GatheredRequestStream(const GatheredRequest& request, std::chrono::milliseconds write_timeout);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return socket_; }

  // A read failed because the request's time was up.
  bool ran_out_of_time() const { return ran_out_of_time_; }

 private:
  bool wait_for(short events, SteadyClock::time_point until) const;

  int socket_;
  const std::string& bytes_;
  std::size_t offset_ = 0;
  SteadyClock::time_point read_deadline_;
  std::chrono::milliseconds write_timeout_;
  std::optional<SteadyClock::time_point> write_deadline_;
  bool ran_out_of_time_ = false;
};

// Accepts connections on the listening sockets and gathers every request at once; a request whose
// bytes are all in is handed to `serve` on the thread that runs the loop, one at a time.
class RequestGatherer {
 public:
  using Serve = std::function<void(const GatheredRequest&)>;

  RequestGatherer(std::vector<int> listening_sockets, RequestLimits limits);
  ~RequestGatherer();
  RequestGatherer(const RequestGatherer&) = delete;
  RequestGatherer& operator=(const RequestGatherer&) = delete;

  // Runs while `keep_running` holds. Returns the text of the socket error that ended it, if one did.
  std::optional<std::string> run(const std::atomic<bool>& keep_running, const Serve& serve);
  // From any thread: new connections are refused from now on and a waiting run() wakes up.
  void stop_listening();
  // Closes every socket; run() must have returned.
  void close_all();

 private:
  class Connection;

  std::optional<std::string> accept_connections(int listening_socket);
  void admit(int socket);
  void read_from(Connection& connection);
  void expire_overdue();
  void move_finished();
  int poll_timeout_ms() const;

  RequestLimits limits_;
  std::mutex listeners_mutex_;  // stop_listening() may come from another thread
  std::vector<int> listeners_;
  std::list<std::unique_ptr<Connection>> waiting_;  // in the order they connected
  std::deque<GatheredRequest> ready_;
};

}  // namespace quillora

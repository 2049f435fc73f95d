#pragma once

// The connection side of the sign-in callback server: its listening sockets on the loopback
// addresses, the admission of the connections of this user's own processes only, and the gathering
// of each request's header block and body from many connections at once, so that a slow or silent
// local peer never delays another one. The HTTP library then parses and answers each gathered
// request, one at a time, through GatheredRequestStream.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callback/callback_server.h"
#include "callback/loopback_peer.h"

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

// Why a request is answered without being routed: the status, the error text of the reply, and
// the reason written to the log (never anything the peer sent).
struct Refusal {
  int status = 400;
  std::string error;
  std::string reason;
};

// How much of an announced body arrived before the request was handed on.
enum class BodyArrival { Whole, PeerClosed, TimedOut };

// One request as it arrived: the bytes for the library and what the gathering found out about them.
struct GatheredRequest {
  int socket = -1;
  // The request line, the header lines the library is to parse and the empty line, then the body
  // bytes received. Header lines the library could not take (over its fixed line limit) and that
  // the server does not read are left out.
  std::string bytes;
  std::size_t head_size = 0;  // where the body begins in `bytes`
  BodyArrival arrival = BodyArrival::Whole;
  std::optional<Refusal> refusal;

  std::string_view body() const { return std::string_view(bytes).substr(std::min(head_size, bytes.size())); }
};

// The library's view of a gathered request: its bytes and nothing more (the library never reads
// the socket, so no peer can hold the serving thread); replies go straight to the socket, all of
// them within the write time-out.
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

 private:
  bool wait_for_writable(SteadyClock::time_point until) const;

  int socket_;
  const std::string& bytes_;
  std::size_t offset_ = 0;
  std::chrono::milliseconds write_timeout_;
  std::optional<SteadyClock::time_point> write_deadline_;
};

// The warnings of one server run about refused requests and closed connections. Each reason is
// written as it happens up to LINES_PER_SECOND times a second; beyond that it is counted, and the
// count is written once that second is over, so a flood of peers cannot grow the log without
// bound. Used on the serving thread only.
class RefusalLog {
 public:
  static constexpr std::size_t LINES_PER_SECOND = 10;

  void warn(const std::string& reason);
  // Writes the counts of the seconds that are over. Returns when the next count is due, if one is
  // held back.
  std::optional<SteadyClock::time_point> write_counts();

 private:
  struct Second {
    SteadyClock::time_point start;
    std::size_t written = 0;
    std::size_t held = 0;
  };
  static void write_held(const std::string& reason, const Second& second);

  std::map<std::string, Second> seconds_;  // by reason: a fixed set of texts
};

// Accepts connections on the listening sockets and gathers every request at once; a request whose
// bytes are all in is handed to `serve` on the thread that runs the loop, one at a time. A
// connection whose other end is not held by a process of this user is closed as it is accepted,
// before it takes a place among the waiting ones.
class RequestGatherer {
 public:
  using Serve = std::function<void(const GatheredRequest&)>;
  // Called on every pass of run(): does what is due and returns when it is next to be called.
  using Timer = std::function<std::optional<SteadyClock::time_point>()>;

  RequestGatherer(std::vector<int> listening_sockets, RequestLimits limits, RefusalLog& refusals);
  ~RequestGatherer();
  RequestGatherer(const RequestGatherer&) = delete;
  RequestGatherer& operator=(const RequestGatherer&) = delete;

  // Runs while `keep_running` holds. Returns the text of the socket error that ended it, if one did.
  std::optional<std::string> run(const std::atomic<bool>& keep_running, const Serve& serve, const Timer& timer = {});
  // From any thread: new connections are refused from now on and a waiting run() wakes up.
  void stop_listening();
  // Closes every socket; run() must have returned.
  void close_all();

 private:
  class Connection;

  std::optional<std::string> accept_connections(int listening_socket);
  bool is_from_own_process(int socket);
  bool make_room();
  void admit(int socket);
  void read_from(Connection& connection);
  void expire_overdue();
  // Moves a connection whose request is whole to the ready ones, or closes a dropped one; false
  // while it still waits.
  bool finish_if_done(Connection& connection);
  void move_finished();
  int poll_timeout_ms(std::optional<SteadyClock::time_point> until);

  RequestLimits limits_;
  RefusalLog& refusals_;
  LoopbackPeerOwners peer_owners_;
  std::mutex listeners_mutex_;  // stop_listening() may come from another thread
  std::vector<int> listeners_;
  std::list<std::unique_ptr<Connection>> waiting_;  // in the order they connected
  std::deque<GatheredRequest> ready_;
};

}  // namespace quillora

#include "callback/loopback_requests.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "core/ascii_text.h"
#include "core/logger_service.h"

namespace quillora {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("auth.oauth_server");
  return instance;
}

// The longest header line (with its line end) the library takes: a constant built into the
// installed library, so it cannot be raised from here.
constexpr std::size_t LIBRARY_HEADER_LINE_LIMIT = CPPHTTPLIB_HEADER_MAX_LENGTH;

// A body announced above the limit, and a header block above it, are read and dropped up to this
// much, so that the client sees the refusal instead of a reset connection.
constexpr std::size_t MOST_BODY_BYTES_DROPPED = 1024 * 1024;
constexpr std::size_t MOST_HEAD_BYTES_READ = 1024 * 1024;

// Headers that the server or the library reads: an over-long one is refused, never left out.
bool is_header_the_server_reads(std::string_view name) {
  static constexpr std::array<std::string_view, 8> NAMES = {
      "content-length", "content-type", "content-encoding", "transfer-encoding",
      "origin",         "expect",       "connection",       "host"};
  return std::find(NAMES.begin(), NAMES.end(), name) != NAMES.end();
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// 1*DIGIT that fits the library's 64-bit length.
std::optional<std::uint64_t> decimal_length(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

void set_close_on_exec_and_non_blocking(int socket) {
  ::fcntl(socket, F_SETFD, ::fcntl(socket, F_GETFD) | FD_CLOEXEC);
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
}

std::vector<std::pair<sockaddr_storage, socklen_t>> addresses_of(const std::string& host, int port, std::string& error) {
  std::vector<std::pair<sockaddr_storage, socklen_t>> out;
  const auto add = [&](const sockaddr* address, socklen_t length) {
    sockaddr_storage storage{};
    std::memcpy(&storage, address, length);
    out.emplace_back(storage, length);
  };
  if (host == "localhost") {
    // Browsers take "localhost" for both loopback addresses and may try either first.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    add(reinterpret_cast<sockaddr*>(&v4), sizeof(v4));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
    add(reinterpret_cast<sockaddr*>(&v6), sizeof(v6));
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) {
    error = ::gai_strerror(status);
    return out;
  }
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& known) {
      return known.second == entry->ai_addrlen && std::memcmp(&known.first, entry->ai_addr, entry->ai_addrlen) == 0;
    });
    if (!seen) add(entry->ai_addr, entry->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return out;
}

void address_text(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

BoundSockets bind_loopback(const std::string& host, int port) {
  BoundSockets bound;
  std::string resolve_error;
  const auto addresses = addresses_of(host, port, resolve_error);
  const auto fail = [&](int error, std::string text) {
    for (int socket : bound.sockets) ::close(socket);
    bound.sockets.clear();
    bound.error = error;
    bound.error_text = std::move(text);
    return bound;
  };
  if (addresses.empty()) return fail(EADDRNOTAVAIL, resolve_error.empty() ? "no address to bind" : resolve_error);
  for (const auto& [address, length] : addresses) {
    const int socket = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
      if (errno == EAFNOSUPPORT) continue;  // this machine has no such family
      return fail(errno, std::strerror(errno));
    }
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (address.ss_family == AF_INET6) ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      const int error = errno;
      ::close(socket);
      if (error == EADDRNOTAVAIL) continue;  // the address is not configured here
      return fail(error, std::strerror(error));
    }
    bound.sockets.push_back(socket);
  }
  if (bound.sockets.empty()) return fail(EADDRNOTAVAIL, "no loopback address of this machine fits");
  return bound;
}

// ---------------------------------------------------------------------------------------------

GatheredRequestStream::GatheredRequestStream(const GatheredRequest& request, std::chrono::milliseconds write_timeout)
    : socket_(request.socket), bytes_(request.bytes), write_timeout_(write_timeout) {}

bool GatheredRequestStream::wait_for_writable(SteadyClock::time_point until) const {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd entry{socket_, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool GatheredRequestStream::is_readable() const { return offset_ < bytes_.size(); }

bool GatheredRequestStream::is_writable() const {
  return wait_for_writable(write_deadline_.value_or(SteadyClock::now() + write_timeout_));
}

ssize_t GatheredRequestStream::read(char* ptr, size_t size) {
  const std::size_t count = std::min(size, bytes_.size() - offset_);
  std::memcpy(ptr, bytes_.data() + offset_, count);
  offset_ += count;
  return static_cast<ssize_t>(count);
}

ssize_t GatheredRequestStream::write(const char* ptr, size_t size) {
  if (!write_deadline_) write_deadline_ = SteadyClock::now() + write_timeout_;
  if (!wait_for_writable(*write_deadline_)) return -1;
  ssize_t count = -1;
  do {
    count = ::send(socket_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (count < 0 && errno == EINTR);
  return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : count;
}

void GatheredRequestStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_text(address, ip, port);
}

void GatheredRequestStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_text(address, ip, port);
}

// ---------------------------------------------------------------------------------------------

// One connection while its request arrives. Only line ends and the body length are looked at
// here; the library parses the request itself.
class RequestGatherer::Connection {
 public:
  enum class Phase { Head, Body, Ready, Dropped };

  Connection(int socket, const RequestLimits& limits)
      : limits_(limits), deadline_(SteadyClock::now() + limits.header_deadline) {
    request_.socket = socket;
  }

  Phase phase() const { return phase_; }
  int socket() const { return request_.socket; }
  SteadyClock::time_point deadline() const { return deadline_; }
  const std::string& drop_reason() const { return drop_reason_; }
  GatheredRequest take_request() { return std::move(request_); }

  // The client waits for a "100 Continue" before it sends the body.
  bool wants_continue() {
    const bool wanted = continue_wanted_;
    continue_wanted_ = false;
    return wanted;
  }

  void feed(std::string_view data) {
    std::size_t at = 0;
    while (at < data.size() && phase_ == Phase::Head) {
      const auto line_end = data.find('\n', at);
      const std::size_t end = line_end == std::string_view::npos ? data.size() : line_end + 1;
      const std::string_view piece = data.substr(at, end - at);
      const bool ends_in_crlf = piece.size() >= 2 ? piece[piece.size() - 2] == '\r' : last_head_byte_ == '\r';
      last_head_byte_ = piece.back();
      add_to_line(piece);
      at = end;
      if (line_end != std::string_view::npos && phase_ == Phase::Head) finish_line(ends_in_crlf);
    }
    if (phase_ == Phase::Body) add_to_body(data.substr(at));
  }

  void peer_closed() {
    if (phase_ == Phase::Head) {
      drop("");
    } else if (phase_ == Phase::Body) {
      request_.arrival = BodyArrival::PeerClosed;
      phase_ = Phase::Ready;
    }
  }

  void time_is_up() {
    if (phase_ == Phase::Head) {
      drop("its request did not arrive in time");
    } else if (phase_ == Phase::Body) {
      request_.arrival = BodyArrival::TimedOut;
      phase_ = Phase::Ready;
    }
  }

  void drop(std::string reason) {
    drop_reason_ = std::move(reason);
    phase_ = Phase::Dropped;
  }

 private:
  void add_to_line(std::string_view piece) {
    head_bytes_ += piece.size();
    if (head_bytes_ > MOST_HEAD_BYTES_READ) {
      // Past any sensible header block: answered now, whatever is still on its way.
      refuse_too_large("its header block is larger than " + std::to_string(MOST_HEAD_BYTES_READ) + " bytes");
      end_head_early();
      return;
    }
    if (skipping_line_) return;
    line_.append(piece);
    const std::size_t content = line_.size() - (line_.ends_with("\r\n") ? 2 : line_.ends_with("\n") ? 1 : 0);
    if (content <= limits_.max_header_line_bytes) return;
    skipping_line_ = true;  // until its end, which finish_line() sees
    if (request_line_done_) {
      refuse_too_large("a header line is longer than " + std::to_string(limits_.max_header_line_bytes) + " bytes");
      line_.clear();
    } else {
      // What is kept is still far over the library's limit, so it answers 414 itself.
      line_.resize(limits_.max_header_line_bytes);
    }
  }

  void finish_line(bool ends_in_crlf) {
    std::string line = std::move(line_);
    line_.clear();
    if (skipping_line_) {
      skipping_line_ = false;
      if (request_line_done_) return;
      line += "\r\n";
    } else if (!ends_in_crlf) {
      // A bare line feed: answered at once instead of waiting for a line end that never comes.
      line.pop_back();
      line += "\r\n";
      refuse({400, "Malformed request", "a line of its header block does not end in CR LF"});
      if (!request_line_done_) request_.bytes = std::move(line);
      request_line_done_ = true;
      end_head_early();
      return;
    }
    if (!request_line_done_) {
      request_line_done_ = true;
      request_.bytes = std::move(line);
      return;
    }
    if (line == "\r\n") {
      request_.bytes += line;
      begin_body();
      return;
    }
    if (head_bytes_ > limits_.max_header_block_bytes) {
      refuse_too_large("its header block is larger than " + std::to_string(limits_.max_header_block_bytes) + " bytes");
      return;
    }
    const auto colon = line.find(':');
    const std::string name = colon == std::string::npos ? std::string() : ascii_lowercase(trimmed(line.substr(0, colon)));
    const std::string_view value = colon == std::string::npos ? std::string_view() : trimmed(std::string_view(line).substr(colon + 1));
    if (line.size() > LIBRARY_HEADER_LINE_LIMIT) {
      // Browsers send every localhost cookie with each request; the server reads none of them.
      if (is_header_the_server_reads(name)) {
        refuse_too_large("its " + name + " header line is longer than " + std::to_string(LIBRARY_HEADER_LINE_LIMIT) + " bytes");
      }
      return;
    }
    if (name == "content-length") {
      lengths_.emplace_back(value);
    } else if (name == "transfer-encoding") {
      // Refused below; the library must never read such a body from the socket itself.
      transfer_encoding_ = true;
      return;
    } else if (name == "expect") {
      // Answered here, before the body is gathered; the library must not answer it again.
      expects_continue_ = ascii_lowercase(value) == "100-continue";
      return;
    }
    request_.bytes += line;
  }

  void refuse(Refusal refusal) {
    if (!request_.refusal) request_.refusal = std::move(refusal);
  }

  void refuse_too_large(std::string reason) {
    refuse({431, "Request header fields too large", std::move(reason)});
  }

  // Hands over what came so far, with the header block closed, for the refusal's reply.
  void end_head_early() {
    if (!request_line_done_) {
      request_.bytes = std::move(line_) + "\r\n";
      request_line_done_ = true;
    }
    line_.clear();
    request_.bytes += "\r\n";
    request_.head_size = request_.bytes.size();
    phase_ = Phase::Ready;
  }

  void begin_body() {
    request_.head_size = request_.bytes.size();
    deadline_ = SteadyClock::now() + limits_.body_deadline;
    if (transfer_encoding_) {
      // Browsers send a length with every body; a chunked one would have to be decoded here.
      refuse({411, "Content-Length required", "its body has a Transfer-Encoding instead of a Content-Length"});
    }
    if (request_.refusal || lengths_.empty()) {
      phase_ = Phase::Ready;
      return;
    }
    // Every Content-Length must be one decimal number, and all of them the same.
    std::uint64_t length = 0;
    bool well_formed = true;
    for (std::size_t i = 0; i < lengths_.size() && well_formed; ++i) {
      const auto value = decimal_length(lengths_[i]);
      well_formed = value.has_value() && (i == 0 || *value == length);
      if (well_formed) length = *value;
    }
    if (!well_formed) {
      refuse({400, "Invalid Content-Length", "its Content-Length is not one decimal number"});
      phase_ = Phase::Ready;
      return;
    }
    if (length > limits_.max_body_bytes) {
      refuse({413, "Request body too large", "its body is larger than " + std::to_string(limits_.max_body_bytes) + " bytes"});
      if (expects_continue_) {
        phase_ = Phase::Ready;  // the client has not sent it and never will
        return;
      }
      keep_body_ = false;
      body_left_ = std::min<std::uint64_t>(length, MOST_BODY_BYTES_DROPPED);
    } else {
      keep_body_ = true;
      body_left_ = length;
      continue_wanted_ = expects_continue_ && body_left_ > 0;
    }
    phase_ = body_left_ == 0 ? Phase::Ready : Phase::Body;
  }

  void add_to_body(std::string_view data) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), body_left_));
    if (keep_body_) request_.bytes.append(data.substr(0, count));
    body_left_ -= count;
    if (body_left_ == 0) phase_ = Phase::Ready;
  }

  const RequestLimits& limits_;
  GatheredRequest request_;
  Phase phase_ = Phase::Head;
  SteadyClock::time_point deadline_;
  std::string drop_reason_;

  std::string line_;
  char last_head_byte_ = 0;
  bool skipping_line_ = false;
  bool request_line_done_ = false;
  std::size_t head_bytes_ = 0;
  std::vector<std::string> lengths_;
  bool transfer_encoding_ = false;
  bool expects_continue_ = false;
  bool continue_wanted_ = false;
  bool keep_body_ = true;
  std::uint64_t body_left_ = 0;
};

// ---------------------------------------------------------------------------------------------

void RefusalLog::write_held(const std::string& reason, const Second& second) {
  if (second.held > 0) logger()->warn("{} (and {} more like it within a second)", reason, second.held);
}

void RefusalLog::warn(const std::string& reason) {
  const auto now = SteadyClock::now();
  auto [entry, added] = seconds_.try_emplace(reason);
  Second& second = entry->second;
  if (added || now - second.start >= std::chrono::seconds(1)) {
    write_held(reason, second);
    second = Second{now};
  }
  if (second.written < LINES_PER_SECOND) {
    ++second.written;
    logger()->warn("{}", reason);
  } else {
    ++second.held;
  }
}

std::optional<SteadyClock::time_point> RefusalLog::write_counts() {
  const auto now = SteadyClock::now();
  std::optional<SteadyClock::time_point> next;
  for (auto entry = seconds_.begin(); entry != seconds_.end();) {
    const auto over = entry->second.start + std::chrono::seconds(1);
    if (over <= now) {
      write_held(entry->first, entry->second);
      entry = seconds_.erase(entry);
      continue;
    }
    if (entry->second.held > 0) next = next ? std::min(*next, over) : over;
    ++entry;
  }
  return next;
}

// ---------------------------------------------------------------------------------------------

RequestGatherer::RequestGatherer(std::vector<int> listening_sockets, RequestLimits limits, RefusalLog& refusals)
    : limits_(limits), refusals_(refusals), listeners_(std::move(listening_sockets)) {
  // Each pass accepts until none is left, which must not block.
  for (int socket : listeners_) set_close_on_exec_and_non_blocking(socket);
}

RequestGatherer::~RequestGatherer() { close_all(); }

void RequestGatherer::stop_listening() {
  std::lock_guard lock(listeners_mutex_);
  // The run loop owns the descriptors and closes them; shutting a listener down refuses new
  // connections at once and wakes the loop's poll.
  for (int socket : listeners_) ::shutdown(socket, SHUT_RDWR);
}

void RequestGatherer::close_all() {
  {
    std::lock_guard lock(listeners_mutex_);
    for (int socket : listeners_) ::close(socket);
    listeners_.clear();
  }
  for (const auto& connection : waiting_) ::close(connection->socket());
  waiting_.clear();
  for (const auto& request : ready_) ::close(request.socket);
  ready_.clear();
}

bool RequestGatherer::is_from_own_process(int socket) {
  // Another user's process may have read the sign-in's state (the arguments of every process are
  // public) and must neither hand over a result of its own nor crowd out the user's browser.
  const LoopbackPeerOwners::Owner owner = peer_owners_.owner_of(socket);
  if (owner.uid == ::geteuid()) return true;
  if (owner.uid) {
    refusals_.warn("Connection closed: it comes from a process of another user");
  } else if (owner.failure.empty()) {
    refusals_.warn("Connection closed: no process holds its other end any more");
  } else {
    refusals_.warn("Connection closed: the owner of its other end is not known (" + owner.failure + ")");
  }
  return false;
}

bool RequestGatherer::make_room() {
  if (waiting_.size() + ready_.size() < limits_.max_waiting_connections) return true;
  if (waiting_.empty()) {
    refusals_.warn("Connection refused: too many requests are waiting to be answered");
    return false;
  }
  refusals_.warn("Connection closed: too many connections are waiting to send their request");
  ::close(waiting_.front()->socket());
  waiting_.pop_front();
  return true;
}

void RequestGatherer::admit(int socket) {
  if (!make_room()) {
    ::close(socket);
    return;
  }
  auto connection = std::make_unique<Connection>(socket, limits_);
  // A browser sends its request as soon as it is connected. Taken at once, it is ready to be
  // answered and can no longer be pushed out by a crowd of connections that send nothing.
  read_from(*connection);
  if (!finish_if_done(*connection)) waiting_.push_back(std::move(connection));
}

std::optional<std::string> RequestGatherer::accept_connections(int listening_socket) {
  // A bounded number per pass, so that a flood of connections never keeps the loop from answering.
  for (std::size_t accepted = 0; accepted < limits_.max_waiting_connections;) {
    const int socket = ::accept4(listening_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket >= 0) {
      ++accepted;
      if (is_from_own_process(socket)) {
        admit(socket);
      } else {
        ::close(socket);
      }
      continue;
    }
    switch (errno) {
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
        return std::nullopt;
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory for now: try again on a later pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::nullopt;
      default:
        return std::string(std::strerror(errno));
    }
  }
  return std::nullopt;
}

void RequestGatherer::read_from(Connection& connection) {
  char buffer[16 * 1024];
  const ssize_t count = ::recv(connection.socket(), buffer, sizeof(buffer), MSG_DONTWAIT);
  if (count > 0) {
    connection.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    if (connection.wants_continue()) {
      static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      ::send(connection.socket(), CONTINUE.data(), CONTINUE.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  } else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    connection.peer_closed();
  }
}

void RequestGatherer::expire_overdue() {
  const auto now = SteadyClock::now();
  for (const auto& connection : waiting_) {
    if (connection->deadline() <= now) connection->time_is_up();
  }
}

bool RequestGatherer::finish_if_done(Connection& connection) {
  if (connection.phase() == Connection::Phase::Ready) {
    ready_.push_back(connection.take_request());
    return true;
  }
  if (connection.phase() == Connection::Phase::Dropped) {
    if (!connection.drop_reason().empty()) refusals_.warn("Connection closed: " + connection.drop_reason());
    ::close(connection.socket());
    return true;
  }
  return false;
}

void RequestGatherer::move_finished() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    it = finish_if_done(**it) ? waiting_.erase(it) : std::next(it);
  }
}

int RequestGatherer::poll_timeout_ms(std::optional<SteadyClock::time_point> until) {
  if (!ready_.empty()) return 0;
  // Only a deadline, a held-back count of refusals, the timer, a new peer or stop_listening (which
  // shuts the listeners down) can change anything: without the first three a waiting server sleeps
  // until one of the others comes.
  if (const auto counts = refusals_.write_counts()) until = until ? std::min(*until, *counts) : *counts;
  for (const auto& connection : waiting_) until = until ? std::min(*until, connection->deadline()) : connection->deadline();
  if (!until) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - SteadyClock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

std::optional<std::string> RequestGatherer::run(const std::atomic<bool>& keep_running, const Serve& serve,
                                                const Timer& timer) {
  std::vector<pollfd> entries;
  while (keep_running) {
    std::vector<int> listeners;
    {
      std::lock_guard lock(listeners_mutex_);
      listeners = listeners_;
    }
    entries.clear();
    for (int socket : listeners) entries.push_back({socket, POLLIN, 0});
    for (const auto& connection : waiting_) entries.push_back({connection->socket(), POLLIN, 0});
    const int ready = ::poll(entries.data(), entries.size(), poll_timeout_ms(timer ? timer() : std::nullopt));
    if (ready < 0 && errno != EINTR) return std::string(std::strerror(errno));
    if (!keep_running) break;
    if (ready > 0) {
      // Connections first: what they sent meanwhile counts before any deadline is applied.
      auto entry = entries.begin() + static_cast<std::ptrdiff_t>(listeners.size());
      for (const auto& connection : waiting_) {
        if ((entry++)->revents != 0) read_from(*connection);
      }
      for (std::size_t i = 0; i < listeners.size(); ++i) {
        if (entries[i].revents == 0) continue;
        if (auto error = accept_connections(listeners[i])) return error;
      }
    }
    expire_overdue();
    move_finished();
    if (!ready_.empty()) {
      GatheredRequest request = std::move(ready_.front());
      ready_.pop_front();
      serve(request);
      ::close(request.socket);
    }
  }
  return std::nullopt;
}

}  // namespace quillora

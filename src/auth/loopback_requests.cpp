#include "auth/loopback_requests.h"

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

// A body announced above the limit is read and dropped up to this much, so that the client sees
// the refusal instead of a reset connection.
constexpr std::size_t MOST_BODY_BYTES_DROPPED = 1024 * 1024;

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
    : socket_(request.socket), bytes_(request.bytes), read_deadline_(request.read_deadline),
      write_timeout_(write_timeout) {}

bool GatheredRequestStream::wait_for(short events, SteadyClock::time_point until) const {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd entry{socket_, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool GatheredRequestStream::is_readable() const {
  return offset_ < bytes_.size() || wait_for(POLLIN, read_deadline_);
}

bool GatheredRequestStream::is_writable() const {
  return wait_for(POLLOUT, write_deadline_.value_or(SteadyClock::now() + write_timeout_));
}

ssize_t GatheredRequestStream::read(char* ptr, size_t size) {
  if (offset_ < bytes_.size()) {
    const std::size_t count = std::min(size, bytes_.size() - offset_);
    std::memcpy(ptr, bytes_.data() + offset_, count);
    offset_ += count;
    return static_cast<ssize_t>(count);
  }
  if (!wait_for(POLLIN, read_deadline_)) {
    ran_out_of_time_ = SteadyClock::now() >= read_deadline_;
    return -1;
  }
  ssize_t count = -1;
  do {
    count = ::recv(socket_, ptr, size, MSG_DONTWAIT);
  } while (count < 0 && errno == EINTR);
  return count;
}

ssize_t GatheredRequestStream::write(const char* ptr, size_t size) {
  if (!write_deadline_) write_deadline_ = SteadyClock::now() + write_timeout_;
  if (!wait_for(POLLOUT, *write_deadline_)) return -1;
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
      add_to_line(data.substr(at, end - at));
      at = end;
      if (line_end != std::string_view::npos && phase_ == Phase::Head) finish_line();
    }
    if (phase_ == Phase::Body) add_to_body(data.substr(at));
  }

  void peer_closed() {
    if (phase_ == Phase::Head) {
      drop("");
    } else if (phase_ == Phase::Body) {
      // The library finds the body short and answers so.
      phase_ = Phase::Ready;
    }
  }

  void time_is_up() {
    if (phase_ == Phase::Head) {
      drop("its request did not arrive in time");
    } else if (phase_ == Phase::Body) {
      // Handed over as it is: the library's read then fails on the passed deadline.
      request_.read_deadline = deadline_;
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
    if (head_bytes_ > 2 * limits_.max_header_block_bytes) {
      drop("its header block is far larger than " + std::to_string(limits_.max_header_block_bytes) + " bytes");
      return;
    }
    if (skipping_line_) return;
    line_.append(piece);
    const std::size_t content = line_.size() - (line_.ends_with("\r\n") ? 2 : line_.ends_with("\n") ? 1 : 0);
    if (content > limits_.max_header_line_bytes) {
      if (request_line_done_) {
        refuse("a header line is longer than " + std::to_string(limits_.max_header_line_bytes) + " bytes");
        skipping_line_ = true;  // until its end, which finish_line() sees
      } else {
        drop("its request line is longer than " + std::to_string(limits_.max_header_line_bytes) + " bytes");
      }
      line_.clear();
    }
  }

  void finish_line() {
    if (skipping_line_) {
      skipping_line_ = false;
      return;
    }
    std::string line = std::move(line_);
    line_.clear();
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
      refuse("its header block is larger than " + std::to_string(limits_.max_header_block_bytes) + " bytes");
      return;
    }
    const auto colon = line.find(':');
    const std::string name = colon == std::string::npos ? std::string() : ascii_lowercase(trimmed(line.substr(0, colon)));
    const std::string_view value = colon == std::string::npos ? std::string_view() : trimmed(std::string_view(line).substr(colon + 1));
    if (line.size() > LIBRARY_HEADER_LINE_LIMIT) {
      // Browsers send every localhost cookie with each request; the server reads none of them.
      if (is_header_the_server_reads(name)) {
        refuse("its " + name + " header line is longer than " + std::to_string(LIBRARY_HEADER_LINE_LIMIT) + " bytes");
      }
      return;
    }
    if (name == "content-length") {
      lengths_.emplace_back(value);
    } else if (name == "transfer-encoding") {
      transfer_encoding_ = true;
    } else if (name == "expect") {
      // Answered here, before the body is gathered; the library must not answer it again.
      expects_continue_ = ascii_lowercase(value) == "100-continue";
      return;
    }
    request_.bytes += line;
  }

  void refuse(std::string reason) {
    if (!request_.refusal) request_.refusal = std::move(reason);
  }

  void begin_body() {
    deadline_ = SteadyClock::now() + limits_.body_deadline;
    request_.read_deadline = deadline_;
    if (request_.refusal || transfer_encoding_ || lengths_.empty()) {
      phase_ = Phase::Ready;  // a chunked body is read by the library itself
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
      request_.framing = BodyFraming::MalformedLength;
      phase_ = Phase::Ready;
      return;
    }
    if (length > limits_.max_body_bytes) {
      request_.framing = BodyFraming::TooLarge;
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

RequestGatherer::RequestGatherer(std::vector<int> listening_sockets, RequestLimits limits)
    : limits_(limits), listeners_(std::move(listening_sockets)) {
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

void RequestGatherer::admit(int socket) {
  set_close_on_exec_and_non_blocking(socket);
  if (waiting_.size() + ready_.size() >= limits_.max_waiting_connections) {
    if (waiting_.empty()) {
      logger()->warn("Connection refused: too many requests are waiting to be answered");
      ::close(socket);
      return;
    }
    logger()->warn("Connection closed: too many connections are waiting to send their request");
    ::close(waiting_.front()->socket());
    waiting_.pop_front();
  }
  waiting_.push_back(std::make_unique<Connection>(socket, limits_));
}

std::optional<std::string> RequestGatherer::accept_connections(int listening_socket) {
  for (;;) {
    const int socket = ::accept4(listening_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket >= 0) {
      admit(socket);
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

void RequestGatherer::move_finished() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Connection& connection = **it;
    if (connection.phase() == Connection::Phase::Ready) {
      ready_.push_back(connection.take_request());
    } else if (connection.phase() == Connection::Phase::Dropped) {
      if (!connection.drop_reason().empty()) logger()->warn("Connection closed: {}", connection.drop_reason());
      ::close(connection.socket());
    } else {
      ++it;
      continue;
    }
    it = waiting_.erase(it);
  }
}

int RequestGatherer::poll_timeout_ms() const {
  if (!ready_.empty()) return 0;
  // With no connection to time out, only a new peer or stop_listening (which shuts the listeners
  // down) can change anything: a waiting server sleeps until one of them comes.
  if (waiting_.empty()) return -1;
  auto until = waiting_.front()->deadline();
  for (const auto& connection : waiting_) until = std::min(until, connection->deadline());
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

std::optional<std::string> RequestGatherer::run(const std::atomic<bool>& keep_running, const Serve& serve) {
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
    const int ready = ::poll(entries.data(), entries.size(), poll_timeout_ms());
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

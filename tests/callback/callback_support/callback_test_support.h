#pragma once

// Helpers of the callback server tests: curl as the peer, raw sockets for slow peers, a free port,
// and a sign-in callback that records what it was given.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "callback/callback_server.h"
#include "support/stub_http_server.h"  // free_port

namespace quillora::testing {

// (address, port) as a socket address; an address with a ":" is IPv6. Returns its length.
inline socklen_t socket_address(const char* address, int port, sockaddr_storage& where) {
  where = {};
  if (std::string(address).find(':') != std::string::npos) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(where);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address, &v6.sin6_addr);
    return sizeof(sockaddr_in6);
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(where);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &v4.sin_addr);
  return sizeof(sockaddr_in);
}

// A listening socket of this process on (address, port), closed by the destructor. An address
// with a ":" is IPv6 (IPv6 only, so it never covers the IPv4 address as well).
class Listener {
 public:
  explicit Listener(int port, const char* address = "127.0.0.1") {
    const bool v6 = std::string(address).find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (v6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    sockaddr_storage where{};
    const socklen_t length = socket_address(address, port, where);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot listen on port " + std::to_string(port) + " of " + address);
    }
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;

  // The next connection, or -1 when none comes within 10 s; the caller closes it.
  int accept_connection() {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 10000) <= 0) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }
  Listener& operator=(const Listener&) = delete;

 private:
  int fd_ = -1;
};

// The descriptor of this process's listening TCP socket bound to 127.0.0.1:port, or -1.
inline int find_listening_socket(int port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.sin_family == AF_INET && ntohs(address.sin_port) == port) return fd;
  }
  return -1;
}

struct HttpReply {
  int exit_code = -1;  // curl's exit status (7: connection refused, 28: time-out)
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Splits "HTTP/1.1 200 OK\r\nName: value\r\n\r\nbody" (the last response when curl shows several).
inline HttpReply parse_http_reply(const std::string& raw) {
  HttpReply reply;
  std::size_t start = 0;
  for (std::size_t at = raw.find("HTTP/"); at != std::string::npos;) {
    start = at;
    const auto end = raw.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    const std::string status_line = raw.substr(at, raw.find("\r\n", at) - at);
    // An interim "100 Continue" is followed by the real response.
    if (status_line.find(" 100 ") != std::string::npos && raw.compare(end + 4, 5, "HTTP/") == 0) {
      at = end + 4;
      continue;
    }
    break;
  }
  const auto head_end = raw.find("\r\n\r\n", start);
  if (head_end == std::string::npos) return reply;
  std::istringstream head(raw.substr(start, head_end - start));
  std::string line;
  std::getline(head, line);
  if (line.size() >= 12) reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// Runs curl with `args` (each quoted for the shell) and returns what it received.
inline HttpReply curl(const std::vector<std::string>& args) {
  std::string command = "curl -sS -i --noproxy '*' --max-time 15";
  for (const auto& arg : args) command += " " + shell_quote(arg);
  command += " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run curl");
  std::string raw;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) raw.append(buffer, count);
  const int status = ::pclose(pipe);
  HttpReply reply = parse_http_reply(raw);
  reply.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return reply;
}

// A plain TCP connection for peers that curl cannot play (slow, silent, half a body). An address
// with a ":" is IPv6.
class RawConnection {
 public:
  explicit RawConnection(int port, const char* address = "127.0.0.1") {
    sockaddr_storage where{};
    const socklen_t length = socket_address(address, port, where);
    fd_ = ::socket(where.ss_family, SOCK_STREAM, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&where), length) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect");
    }
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Sends `bytes` one at a time, `pause` apart, until they are all sent or `stop` is set.
  void trickle(const std::string& bytes, std::chrono::milliseconds pause, const std::atomic<bool>& stop) {
    for (char c : bytes) {
      if (stop || !send(std::string(1, c))) return;
      for (auto waited = std::chrono::milliseconds(0); waited < pause && !stop; waited += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  // Closes this end now.
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  // Everything until the server closes the connection (or 10 s pass).
  std::string receive_all() {
    std::string out;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0) out.append(buffer, static_cast<std::size_t>(count));
    return out;
  }

 private:
  int fd_ = -1;
};

// A sign-in callback that records its calls and answers as the test says.
class RecordingCallback {
 public:
  struct Call {
    std::string code_or_token;
    std::optional<std::string> refresh_token;
  };

  AuthCallback function() {
    return [this](const std::string& code_or_token, const std::optional<std::string>& refresh_token) {
      std::function<bool()> hook;
      {
        std::lock_guard lock(mutex_);
        calls_.push_back({code_or_token, refresh_token});
        hook = hook_;
      }
      return hook ? hook() : true;
    };
  }
  // What the next calls do and answer (runs on the serving thread).
  void on_call(std::function<bool()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::function<bool()> hook_;
};

// Polls `condition` for at most `timeout`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace quillora::testing

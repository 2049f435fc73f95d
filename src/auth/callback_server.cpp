#include "auth/callback_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "auth/callback_page.h"
#include "core/logger_service.h"
#include "core/python_json.h"

namespace quillora {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("auth.oauth_server");
  return instance;
}

std::string ports_text(const std::vector<int>& ports) {
  std::string text = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ports[i]);
  }
  return text + "]";
}

// Cuts a connection whose request does not arrive in time: the library bounds each receive, not a
// whole header block or a body it discards, so a peer trickling bytes would otherwise hold the single
// serving thread. Armed at accept for the headers, extended once they are in for the body, and
// disarmed when the handler has the whole request (the sign-in callback itself may take its time).
// The watch holds a duplicate of the connection's descriptor, so it never touches a descriptor number
// that has been closed and reused.
class ConnectionWatch {
 public:
  ~ConnectionWatch() { finish(); }
  ConnectionWatch() = default;
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  void begin(int port, std::chrono::milliseconds deadline) {
    port_ = port;
    deadline_ = deadline;
    thread_ = std::thread([this] { watch(); });
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    disarm();
  }
  // A connection was accepted: its headers must be complete by the deadline.
  void arm() {
    const int connection = find_connection();
    if (connection < 0) return;
    const int copy = ::fcntl(connection, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    std::lock_guard lock(mutex_);
    if (armed_ >= 0) ::close(armed_);
    armed_ = copy;
    until_ = std::chrono::steady_clock::now() + deadline_;
    changed_.notify_all();
  }
  // The headers are in: the rest of the request must follow within `more`.
  void extend(std::chrono::milliseconds more) {
    std::lock_guard lock(mutex_);
    if (armed_ < 0) return;
    until_ = std::chrono::steady_clock::now() + more;
    changed_.notify_all();
  }
  // The request is in (or the connection is done).
  void disarm() {
    std::lock_guard lock(mutex_);
    if (armed_ >= 0) ::close(armed_);
    armed_ = -1;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (armed_ < 0) {
        changed_.wait(lock);
        continue;
      }
      changed_.wait_until(lock, until_);
      if (!stopping_ && armed_ >= 0 && std::chrono::steady_clock::now() >= until_) {
        ::shutdown(armed_, SHUT_RDWR);
        ::close(armed_);
        armed_ = -1;
        logger()->warn("Connection closed: its request did not arrive in time");
      }
    }
  }

  // The accepted connection on our port (connections are served one at a time, so there is one).
  int find_connection() const {
    try {
      return scan_for_connection();
    } catch (const std::exception&) {
      return -1;
    }
  }
  int scan_for_connection() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      int fd = -1;
      try {
        fd = std::stoi(entry.path().filename().string());
      } catch (const std::exception&) {
        continue;
      }
      int listening = 0;
      socklen_t size = sizeof(listening);
      if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) continue;
      sockaddr_in local{};
      socklen_t length = sizeof(local);
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
          ntohs(local.sin_port) != port_) {
        continue;
      }
      sockaddr_in peer{};
      length = sizeof(peer);
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return fd;
    }
    return -1;
  }

  int port_ = 0;
  std::chrono::milliseconds deadline_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  bool stopping_ = false;
  int armed_ = -1;
  std::chrono::steady_clock::time_point until_;
};

// Runs each accepted connection on the accepting thread itself: one request at a time, in order,
// and a stop from inside a request ends the loop right after that request.
class InlineTaskQueue final : public httplib::TaskQueue {
 public:
  explicit InlineTaskQueue(ConnectionWatch* watch) : watch_(watch) {}
  void enqueue(std::function<void()> fn) override {
    watch_->arm();
    fn();
    watch_->disarm();
  }
  void shutdown() override {}

 private:
  ConnectionWatch* watch_;
};

// The library's server, with a way to close its listening socket exactly once from any thread.
class LoopbackHttpServer final : public httplib::Server {
 public:
  ~LoopbackHttpServer() override { close_listener(); }

  void close_listener() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      if (::close(sock) != 0) {
        logger()->error("Error closing server socket: {}", std::strerror(errno));
      }
    }
  }

  // After the loop ended on an accept error the library has closed the socket already: forget it
  // so that it is not closed a second time (its number may belong to another file by then).
  void forget_listener() { svr_sock_.exchange(INVALID_SOCKET); }
};

void set_reuse_address(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

void ignore_broken_pipes_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A browser that goes away mid-reply must not end the process.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

void send_json(httplib::Response& res, int status, std::string_view key, const std::string& value) {
  res.status = status;
  res.set_content("{\"" + std::string(key) + "\": " +
                      nlohmann::json(value).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "}",
                  "application/json");
}

void send_not_found(httplib::Response& res) {
  res.status = 404;
  res.set_content("Not Found", "text/plain");
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char next = byte(i + k);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// A member counts only when it is a non-empty text: the page sends nothing else.
std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

// An error text from the sign-in callback, with any secret of this request cut out.
std::string redacted(std::string text, std::initializer_list<const std::string*> secrets) {
  for (const std::string* secret : secrets) {
    if (secret == nullptr || secret->empty()) continue;
    for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
      text.replace(at, secret->size(), "[redacted]");
    }
  }
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool is_json_content_type(const std::string& header) {
  std::string media = header.substr(0, header.find(';'));
  const auto first = media.find_first_not_of(" \t");
  const auto last = media.find_last_not_of(" \t");
  media = first == std::string::npos ? std::string() : media.substr(first, last - first + 1);
  return lower(media) == "application/json";
}

enum class BodyStatus { Ok, TooLarge, TimedOut, Broken };

}  // namespace

const std::vector<int> OAuthCallbackServer::PREFERRED_PORTS = {8088, 7070, 5555, 9090};

bool is_port_available(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    return false;
  }
  bool available = false;
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock >= 0) {
    int yes = 1;
    available = ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) == 0 &&
                ::bind(sock, found->ai_addr, found->ai_addrlen) == 0;
    ::close(sock);
  }
  ::freeaddrinfo(found);
  return available;
}

std::optional<int> find_available_port(const std::string& host, const std::vector<int>& ports) {
  for (int port : ports) {
    if (is_port_available(host, port)) {
      logger()->debug("Port {} is available", port);
      return port;
    }
    logger()->debug("Port {} is already in use", port);
  }
  return std::nullopt;
}

// What the request handlers share with the owner: the callback of the last start and the gate.
struct OAuthCallbackServer::Shared {
  std::string host;
  int port = 0;
  Limits limits;
  std::atomic<bool> pending{false};
  mutable std::mutex mutex;
  AuthCallback callback;

  AuthCallback current_callback() const {
    std::lock_guard lock(mutex);
    return callback;
  }

  bool is_own_origin(const std::string& origin) const {
    const std::string suffix = ":" + std::to_string(port);
    if (origin == "http://" + host + suffix) return true;
    const bool loopback_name = host == "localhost" || host == "127.0.0.1";
    return loopback_name && (origin == "http://localhost" + suffix || origin == "http://127.0.0.1" + suffix);
  }

  // Reads the body within the limits. A request without Content-Length (and not chunked) has an
  // empty body instead of one that lasts until the peer closes.
  BodyStatus read_body(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader, std::string& body) const {
    if (!req.has_header("Content-Length")) {
      const std::string encoding = lower(req.get_header_value("Transfer-Encoding"));
      if (encoding.find("chunked") == std::string::npos) return BodyStatus::Ok;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + limits.body_deadline;
    bool late = false;
    bool too_large = false;
    const bool ok = reader([&](const char* data, std::size_t size) {
      if (body.size() + size > limits.max_body_bytes) {
        too_large = true;
        return false;
      }
      body.append(data, size);
      if (std::chrono::steady_clock::now() > deadline) {
        late = true;
        return false;
      }
      return true;
    });
    if (ok) return BodyStatus::Ok;
    if (too_large || res.status == 413) return BodyStatus::TooLarge;
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (late || elapsed >= limits.read_timeout - std::chrono::milliseconds(50)) return BodyStatus::TimedOut;
    return BodyStatus::Broken;
  }

  // Answers a body that could not be read; true when the request is finished by that.
  static bool answer_body_failure(BodyStatus status, httplib::Response& res) {
    switch (status) {
      case BodyStatus::Ok:
        return false;
      case BodyStatus::TooLarge:
        send_json(res, 413, "error", "Request body too large");
        return true;
      case BodyStatus::TimedOut:
        send_json(res, 408, "error", "Request timed out");
        return true;
      case BodyStatus::Broken:
        send_json(res, 400, "error", "Request body incomplete");
        return true;
    }
    return false;
  }

  // Parses the body as the protocol wants it; answers and returns nullopt when it cannot be used.
  static std::optional<nlohmann::json> parse_object(const std::string& body, httplib::Response& res) {
    if (!is_valid_utf8(body)) {
      send_json(res, 500, "error", "Request body is not valid UTF-8");
      return std::nullopt;
    }
    // The library's parser would skip a byte-order mark; the protocol does not accept one.
    if (body.rfind("\xEF\xBB\xBF", 0) == 0) {
      send_json(res, 400, "error", "Invalid JSON");
      return std::nullopt;
    }
    nlohmann::json parsed = [&body] {
      try {
        return python_json::loads<nlohmann::json>(body);
      } catch (const python_json::DecodeError&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
      }
    }();
    if (parsed.is_discarded()) {
      send_json(res, 400, "error", "Invalid JSON");
      return std::nullopt;
    }
    if (!parsed.is_object()) {
      send_json(res, 500, "error", "Request body is not a JSON object");
      return std::nullopt;
    }
    return parsed;
  }

  void handle_code_exchange(const std::string& body, httplib::Response& res) {
    const auto parsed = parse_object(body, res);
    if (!parsed) return;
    const auto code = text_member(*parsed, "code");
    const AuthCallback callback = current_callback();
    if (!code || !callback) {
      send_json(res, 400, "error", "No code provided");
      return;
    }
    try {
      if (callback(*code, std::nullopt)) {
        pending = false;
        send_json(res, 200, "status", "success");
      } else {
        logger()->warn("Code exchange failed; the callback server keeps listening");
        send_json(res, 400, "error", "Code exchange failed");
      }
    } catch (const std::exception& e) {
      logger()->error("Code exchange raised an error: {}", redacted(e.what(), {&*code}));
      send_json(res, 500, "error", "Code exchange failed");
    } catch (...) {
      logger()->error("Code exchange raised an unknown error");
      send_json(res, 500, "error", "Code exchange failed");
    }
  }

  void handle_token_submission(const httplib::Request& req, const std::string& body, httplib::Response& res) {
    if (!pending) {
      logger()->warn("Token hand-over refused: no sign-in is pending");
      send_json(res, 403, "error", "No sign-in in progress");
      return;
    }
    if (!is_json_content_type(req.get_header_value("Content-Type"))) {
      logger()->warn("Token hand-over refused: the body is not application/json");
      send_json(res, 415, "error", "Content-Type must be application/json");
      return;
    }
    if (req.has_header("Origin") && !is_own_origin(req.get_header_value("Origin"))) {
      logger()->warn("Token hand-over refused: request from another origin ({})", req.get_header_value("Origin"));
      send_json(res, 403, "error", "Origin not allowed");
      return;
    }
    const auto parsed = parse_object(body, res);
    if (!parsed) return;
    const auto access_token = text_member(*parsed, "access_token");
    const auto refresh_token = text_member(*parsed, "refresh_token");
    const AuthCallback callback = current_callback();
    if (!access_token || !refresh_token || !callback) {
      send_json(res, 200, "status", "success");
      return;
    }
    try {
      if (callback(*access_token, *refresh_token)) {
        pending = false;
        send_json(res, 200, "status", "success");
      } else {
        logger()->warn("Token hand-over failed");
        send_json(res, 400, "error", "Token hand-over failed");
      }
    } catch (const std::exception& e) {
      logger()->error("Token hand-over raised an error: {}", redacted(e.what(), {&*access_token, &*refresh_token}));
      send_json(res, 500, "error", "Token hand-over failed");
    } catch (...) {
      logger()->error("Token hand-over raised an unknown error");
      send_json(res, 500, "error", "Token hand-over failed");
    }
  }

  void install_routes(LoopbackHttpServer& server, const std::shared_ptr<Shared>& self, ConnectionWatch& watch) const {
    std::weak_ptr<Shared> weak = self;
    // The body's own deadline answers 408 first; the watch is the backstop for what the library
    // reads by itself (a body above the cap is read and discarded).
    const auto body_allowance = limits.body_deadline + limits.read_timeout + std::chrono::seconds(1);
    server.set_pre_routing_handler([&watch, body_allowance](const httplib::Request& req, httplib::Response& res) {
      watch.extend(body_allowance);
      if (req.method == "GET" || req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
      res.status = 501;
      return httplib::Server::HandlerResponse::Handled;
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      send_json(res, 500, "error", "Internal error");
    });

    server.Get("/auth/callback.*", [&watch](const httplib::Request&, httplib::Response& res) {
      watch.disarm();
      res.status = 200;
      res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
      res.set_header("Pragma", "no-cache");
      res.set_header("Expires", "0");
      res.set_content(CallbackTemplate::get_callback_html(), "text/html");
    });
    // The library reads no body for GET, so these see an empty one.
    server.Get("/auth/exchange.*", [weak, &watch](const httplib::Request& req, httplib::Response& res) {
      watch.disarm();
      if (auto shared = weak.lock()) shared->handle_code_exchange(req.body, res);
    });
    server.Get("/auth/tokens.*", [weak, &watch](const httplib::Request& req, httplib::Response& res) {
      watch.disarm();
      if (auto shared = weak.lock()) shared->handle_token_submission(req, req.body, res);
    });
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) { send_not_found(res); });

    // Every POST reads its body under the body deadline before `answer` sees it.
    const auto after_body = [weak, &watch](auto answer) {
      return [weak, &watch, answer](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
        auto shared = weak.lock();
        if (!shared) return;
        std::string body;
        const BodyStatus status = shared->read_body(req, res, reader, body);
        watch.disarm();
        if (answer_body_failure(status, res)) return;
        answer(*shared, req, body, res);
      };
    };
    server.Post("/auth/exchange.*", after_body([](Shared& shared, const httplib::Request&, const std::string& body,
                                                  httplib::Response& res) { shared.handle_code_exchange(body, res); }));
    server.Post("/auth/tokens.*",
                after_body([](Shared& shared, const httplib::Request& req, const std::string& body,
                              httplib::Response& res) { shared.handle_token_submission(req, body, res); }));
    server.Post(".*", after_body([](Shared&, const httplib::Request&, const std::string&, httplib::Response& res) {
                  send_not_found(res);
                }));
  }
};

// One run of the server: built by start(), owned by the owner until stop() and by the serving thread
// until its loop returns.
struct OAuthCallbackServer::Run {
  ConnectionWatch watch;  // declared first: it outlives the server that refers to it
  LoopbackHttpServer server;
  std::atomic<bool> running{true};      // cleared only by stop()
  std::atomic<bool> loop_ended{false};  // the serving loop has returned, for whatever reason
  std::mutex mutex;
  std::condition_variable ended;
  std::thread::id thread_id;
  int port = 0;
  std::chrono::milliseconds header_deadline{0};

  bool on_serving_thread() {
    std::lock_guard lock(mutex);
    return thread_id == std::this_thread::get_id();
  }

  void serve_forever(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    {
      std::lock_guard lock(mutex);
      thread_id = std::this_thread::get_id();
    }
    logger()->info("OAuth callback server started and listening for requests");
    try {
      if (running) {
        watch.begin(port, header_deadline);
        const bool clean = server.listen_after_bind();
        const int error = errno;
        if (!clean && running) {
          logger()->debug("Socket error during server operation: {}", std::strerror(error));
        }
        if (!clean) server.forget_listener();
      }
    } catch (const std::exception& e) {
      logger()->error("Error in server loop: {}", e.what());
    }
    watch.finish();
    // A loop that never ran (stopped before it began) still holds its socket.
    server.close_listener();
    logger()->debug("OAuth callback server loop exited");
    {
      std::lock_guard lock(mutex);
      loop_ended = true;
    }
    ended.notify_all();
  }

  bool wait_ended(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex);
    while (!loop_ended) {
      // Close again on every round: a loop that was only about to begin when stop() first closed
      // the socket is caught here.
      lock.unlock();
      server.close_listener();
      lock.lock();
      if (ended.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                           [this] { return loop_ended.load(); })) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return loop_ended;
    }
    return true;
  }
};

OAuthCallbackServer::OAuthCallbackServer(std::string host, std::optional<int> port)
    : OAuthCallbackServer(std::move(host), port, Limits{}) {}

OAuthCallbackServer::OAuthCallbackServer(std::string host, std::optional<int> port, Limits limits)
    : _host(std::move(host)), _limits(limits) {
  if (port) {
    _port = *port;
    logger()->info("Using specified port: {}", _port);
  } else {
    const auto found = find_available_port(_host, PREFERRED_PORTS);
    if (!found) {
      throw std::runtime_error("Port not available. All preferred ports are in use: " + ports_text(PREFERRED_PORTS) +
                               ". Please close applications using these ports or specify a custom port.");
    }
    _port = *found;
    logger()->info("Automatically selected available port: {}", _port);
  }
  _shared = std::make_shared<Shared>();
  _shared->host = _host;
  _shared->port = _port;
  _shared->limits = _limits;
}

OAuthCallbackServer::~OAuthCallbackServer() {
  if (is_running()) stop();
}

std::string OAuthCallbackServer::callback_url() const { return origin() + "/auth/callback"; }

std::string OAuthCallbackServer::origin() const { return "http://" + _host + ":" + std::to_string(_port); }

std::string OAuthCallbackServer::thread_name() const { return "OAuthServer-" + _host + ":" + std::to_string(_port); }

void OAuthCallbackServer::begin_pending_sign_in() { _shared->pending = true; }

void OAuthCallbackServer::end_pending_sign_in() { _shared->pending = false; }

bool OAuthCallbackServer::is_sign_in_pending() const { return _shared->pending; }

std::shared_ptr<OAuthCallbackServer::Run> OAuthCallbackServer::current_run() const {
  std::lock_guard lock(_mutex);
  return _run;
}

bool OAuthCallbackServer::is_running() const {
  const auto run = current_run();
  return run && run->running && !run->loop_ended;
}

bool OAuthCallbackServer::start(AuthCallback callback_func) {
  if (is_running()) {
    logger()->debug("OAuth callback server already running");
    return true;
  }
  {
    std::lock_guard lock(_shared->mutex);
    _shared->callback = std::move(callback_func);
  }
  // A run whose loop ended on its own is finished; a new one takes its place.
  {
    std::lock_guard lock(_mutex);
    _run.reset();
  }
  ignore_broken_pipes_once();

  std::shared_ptr<Run> run;
  try {
    run = std::make_shared<Run>();
    LoopbackHttpServer& server = run->server;
    run->port = _port;
    run->header_deadline = _limits.header_deadline;
    server.new_task_queue = [watch = &run->watch] { return new InlineTaskQueue(watch); };
    server.set_address_family(AF_INET);
    server.set_socket_options(set_reuse_address);
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(_limits.read_timeout);
    // The wait for the request line is the library's keep-alive wait (whole seconds).
    server.set_keep_alive_timeout(std::max<time_t>(
        1, static_cast<time_t>(std::chrono::ceil<std::chrono::seconds>(_limits.read_timeout).count())));
    server.set_write_timeout(std::chrono::seconds(5));
    server.set_payload_max_length(_limits.max_body_bytes);
    _shared->install_routes(server, _shared, run->watch);

    errno = 0;
    if (!server.bind_to_port(_host, _port)) {
      const int error = errno;
      if (error == EADDRINUSE) {
        logger()->warn("Port {} is already in use. OAuth callback server may already be running.", _port);
      } else {
        logger()->error("Failed to start OAuth callback server: {}",
                        error != 0 ? std::strerror(error) : "could not bind the address");
      }
      return false;
    }

    std::thread thread([run, name = thread_name()] { run->serve_forever(name); });
    {
      std::lock_guard lock(run->mutex);
      run->thread_id = thread.get_id();
    }
    thread.detach();
  } catch (const std::exception& e) {
    logger()->error("Failed to start OAuth callback server: {}", e.what());
    return false;
  }
  {
    std::lock_guard lock(_mutex);
    _run = std::move(run);
  }
  logger()->info("OAuth callback server started on {}", callback_url());
  return true;
}

void OAuthCallbackServer::stop() {
  const std::shared_ptr<Run> run = current_run();
  const auto forget = [&] {
    std::lock_guard lock(_mutex);
    if (_run == run) _run.reset();
  };
  if (!run || !run->running || run->loop_ended) {
    logger()->debug("OAuth callback server not running or already stopped");
    forget();
    return;
  }
  try {
    logger()->debug("Initiating OAuth callback server shutdown");
    logger()->debug("Stopping OAuth callback server...");
    run->running = false;
    run->server.close_listener();
    if (run->on_serving_thread()) {
      // Inside a request: the reply still goes out, then the loop ends by itself.
      logger()->info("OAuth callback server stopped successfully");
    } else if (!run->wait_ended(std::chrono::milliseconds(2000))) {
      logger()->warn("OAuth callback server thread did not stop gracefully within timeout");
    } else {
      logger()->info("OAuth callback server stopped successfully");
    }
  } catch (const std::exception& e) {
    logger()->error("Error stopping OAuth server: {}", e.what());
  }
  forget();
}

}  // namespace quillora

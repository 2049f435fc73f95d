#include "callback/callback_server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "callback/callback_page.h"
#include "callback/loopback_requests.h"
#include "core/ascii_text.h"
#include "core/base64url.h"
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

// The library's server with its parsing, routing and replies, fed with gathered requests.
class LoopbackHttpServer final : public httplib::Server {
 public:
  // Parses and answers one request; the connection is closed afterwards.
  void answer(httplib::Stream& stream) {
    bool closed = true;
    process_request(stream, true, closed, nullptr);
  }
};

// Why the library refused a request of its own accord (it sends no text with these).
const char* library_refusal_reason(int status) {
  switch (status) {
    case 400:
      return "malformed request line or header";
    case 414:
      return "request target too long";
    case 501:
      return "method not supported";
    default:
      return "refused by the HTTP library";
  }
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

bool is_json_content_type(const std::string& header) {
  std::string media = header.substr(0, header.find(';'));
  const auto first = media.find_first_not_of(" \t");
  const auto last = media.find_last_not_of(" \t");
  media = first == std::string::npos ? std::string() : media.substr(first, last - first + 1);
  return ascii_lowercase(media) == "application/json";
}

// What the route handlers know of the request being answered: what the gathering found out, and
// where this run's refusals are logged. Set and read on the serving thread only.
struct CurrentRequest {
  const GatheredRequest* request = nullptr;
  RefusalLog* refusals = nullptr;
};

// Texts compared in a time that does not tell how much of them matched.
bool same_secret(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

const std::vector<int> OAuthCallbackServer::PREFERRED_PORTS = {8088, 7070, 5555, 9090};

bool is_port_available(const std::string& host, int port) {
  const BoundSockets bound = bind_loopback(host, port);
  for (int socket : bound.sockets) ::close(socket);
  return bound.error == 0;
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

// What the request handlers share with the owner: the callback of the last start, and the state of
// the pending sign-in.
struct OAuthCallbackServer::Shared {
  std::string host;
  int port = 0;
  mutable std::mutex mutex;
  AuthCallback callback;
  // The random value the browser brings back from the auth service for the sign-in in progress.
  std::optional<std::string> pending_state;
  // When the page was served for the pending sign-in with nothing handed over since, and whether
  // that sign-in has been told of already (once per sign-in).
  std::optional<SteadyClock::time_point> page_served_at;
  bool told_of_silent_page = false;

  AuthCallback current_callback() const {
    std::lock_guard lock(mutex);
    return callback;
  }

  bool is_pending() const {
    std::lock_guard lock(mutex);
    return pending_state.has_value();
  }

  bool is_pending_state(const std::string& state) const {
    std::lock_guard lock(mutex);
    return pending_state && same_secret(state, *pending_state);
  }

  // Ends the sign-in that `state` belongs to, and not one begun since.
  void end_pending(const std::string& state) {
    std::lock_guard lock(mutex);
    if (pending_state && *pending_state == state) set_pending(std::nullopt);
  }

  // Begins (or, with nothing, ends) the pending sign-in. Called with the mutex held.
  void set_pending(std::optional<std::string> state) {
    pending_state = std::move(state);
    page_served_at.reset();
    told_of_silent_page = false;
  }

  void note_page_served() {
    std::lock_guard lock(mutex);
    if (pending_state && !page_served_at && !told_of_silent_page) page_served_at = SteadyClock::now();
  }

  void note_hand_over_arrived() {
    std::lock_guard lock(mutex);
    page_served_at.reset();
  }

  // Says once per sign-in that the page was served but nothing came back from it within `wait`:
  // its script did not run (a tool that only fetches pages, or a browser without scripts). Returns
  // when it is next due.
  std::optional<SteadyClock::time_point> tell_of_silent_page(std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex);
    if (!page_served_at) return std::nullopt;
    const auto due = *page_served_at + wait;
    if (SteadyClock::now() < due) return due;
    page_served_at.reset();
    told_of_silent_page = true;
    logger()->warn(
        "The callback page was served {} s ago, but no sign-in result has come back from it; the browser "
        "that opened it must run the page's script (tools that only fetch pages, such as curl, do not)",
        std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    return std::nullopt;
  }

  bool is_own_origin(const std::string& origin) const {
    const std::string suffix = ":" + std::to_string(port);
    if (origin == "http://" + host + suffix) return true;
    const bool loopback_name = host == "localhost" || host == "127.0.0.1";
    return loopback_name && (origin == "http://localhost" + suffix || origin == "http://127.0.0.1" + suffix);
  }

  // Only the page this server served may hand over a code or tokens, only while a sign-in that
  // this client started waits for them, and only with that sign-in's state, which the auth service
  // put into the page's address: anything else is answered here and changes nothing. Returns the
  // body and its state when the hand-over may go on. `what` names the hand-over in the log line.
  std::optional<std::pair<nlohmann::json, std::string>> accepted_body(const char* what, const httplib::Request& req,
                                                                      const CurrentRequest& current,
                                                                      httplib::Response& res) const {
    const auto refuse = [&](int status, const char* why, const char* error) {
      current.refusals->warn(std::string(what) + " refused: " + why);
      send_json(res, status, "error", error);
      return std::nullopt;
    };
    switch (current.request->arrival) {
      case BodyArrival::Whole:
        break;
      case BodyArrival::TimedOut:
        send_json(res, 408, "error", "Request timed out");
        return std::nullopt;
      case BodyArrival::PeerClosed:
        send_json(res, 400, "error", "Request body incomplete");
        return std::nullopt;
    }
    if (!is_pending()) return refuse(403, "no sign-in is pending", "No sign-in in progress");
    if (!is_json_content_type(req.get_header_value("Content-Type"))) {
      return refuse(415, "the body is not application/json", "Content-Type must be application/json");
    }
    // The origin itself is left out of the log: it is the peer's text.
    if (req.has_header("Origin") && !is_own_origin(req.get_header_value("Origin"))) {
      return refuse(403, "request from another origin", "Origin not allowed");
    }
    auto parsed = parse_object(std::string(current.request->body()), res);
    if (!parsed) return std::nullopt;
    const auto state = text_member(*parsed, "state");
    if (!state || !is_pending_state(*state)) {
      return refuse(403, "it does not carry the state of the pending sign-in", "Unknown sign-in state");
    }
    return std::make_pair(std::move(*parsed), *state);
  }

  // Refusals that the gathering found before the library read anything; true when answered.
  static bool answer_gathering_refusal(const CurrentRequest& current, httplib::Response& res) {
    if (current.request == nullptr || !current.request->refusal) return false;
    const Refusal& refusal = *current.request->refusal;
    current.refusals->warn("Request refused: " + refusal.reason);
    send_json(res, refusal.status, "error", refusal.error);
    return true;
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

  void handle_code_exchange(const httplib::Request& req, const CurrentRequest& current, httplib::Response& res) {
    note_hand_over_arrived();
    const auto accepted = accepted_body("Code exchange", req, current, res);
    if (!accepted) return;
    const auto& [body, state] = *accepted;
    const auto code = text_member(body, "code");
    const AuthCallback callback = current_callback();
    if (!code || !callback) {
      send_json(res, 400, "error", "No code provided");
      return;
    }
    try {
      if (callback(*code, std::nullopt)) {
        end_pending(state);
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

  void handle_token_submission(const httplib::Request& req, const CurrentRequest& current, httplib::Response& res) {
    note_hand_over_arrived();
    const auto accepted = accepted_body("Token hand-over", req, current, res);
    if (!accepted) return;
    const auto& [body, state] = *accepted;
    const auto access_token = text_member(body, "access_token");
    const auto refresh_token = text_member(body, "refresh_token");
    const AuthCallback callback = current_callback();
    if (!access_token || !refresh_token || !callback) {
      send_json(res, 200, "status", "success");
      return;
    }
    try {
      if (callback(*access_token, *refresh_token)) {
        end_pending(state);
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

  void install_routes(LoopbackHttpServer& server, const std::shared_ptr<Shared>& self,
                      const CurrentRequest& current) const {
    std::weak_ptr<Shared> weak = self;
    server.set_pre_routing_handler([&current](const httplib::Request& req, httplib::Response& res) {
      if (answer_gathering_refusal(current, res)) return httplib::Server::HandlerResponse::Handled;
      if (req.method == "GET" || req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
      res.status = 501;
      return httplib::Server::HandlerResponse::Handled;
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      send_json(res, 500, "error", "Internal error");
    });
    // Every reply of status 400 or above passes here; the handlers' own replies carry a text.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([&current](const httplib::Request&, httplib::Response& res) {
          if (res.body.empty()) {
            current.refusals->warn("Request refused (" + std::to_string(res.status) +
                                   "): " + library_refusal_reason(res.status));
          }
          return httplib::Server::HandlerResponse::Unhandled;
        }));

    server.Get("/auth/callback.*", [weak](const httplib::Request&, httplib::Response& res) {
      if (auto shared = weak.lock()) shared->note_page_served();
      res.status = 200;
      res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
      res.set_header("Pragma", "no-cache");
      res.set_header("Expires", "0");
      // No page of another site may show it in a frame, where it would hand over what that site
      // put into its address.
      res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
      res.set_header("X-Frame-Options", "DENY");
      res.set_content(CallbackTemplate::get_callback_html(), "text/html");
    });
    // Bodies come from the gathering, for GET as for POST. The POST routes take a content reader
    // only so that the library leaves the body alone.
    const auto hand_over = [weak, &current](void (Shared::*handle)(const httplib::Request&, const CurrentRequest&,
                                                                    httplib::Response&)) {
      return [weak, &current, handle](const httplib::Request& req, httplib::Response& res) {
        if (auto shared = weak.lock()) ((*shared).*handle)(req, current, res);
      };
    };
    const auto ignoring_reader = [](httplib::Server::Handler handler) {
      return [handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
        handler(req, res);
      };
    };
    const httplib::Server::Handler exchange = hand_over(&Shared::handle_code_exchange);
    const httplib::Server::Handler tokens = hand_over(&Shared::handle_token_submission);
    const httplib::Server::Handler not_found = [](const httplib::Request&, httplib::Response& res) {
      send_not_found(res);
    };
    server.Get("/auth/exchange.*", exchange);
    server.Get("/auth/tokens.*", tokens);
    server.Get(".*", not_found);
    server.Post("/auth/exchange.*", ignoring_reader(exchange));
    server.Post("/auth/tokens.*", ignoring_reader(tokens));
    server.Post(".*", ignoring_reader(not_found));
  }
};

// One run of the server: built by start(), owned by the owner until stop() and by the serving thread
// until its loop returns.
struct OAuthCallbackServer::Run {
  Run(std::vector<int> listening_sockets, const Limits& limits)
      : gatherer(std::move(listening_sockets), limits, refusals), write_timeout(limits.write_timeout) {}

  RefusalLog refusals;
  RequestGatherer gatherer;
  LoopbackHttpServer server;
  CurrentRequest current;
  RequestGatherer::Timer timer;
  std::chrono::milliseconds write_timeout;
  std::atomic<bool> running{true};      // cleared only by stop()
  std::atomic<bool> loop_ended{false};  // the serving loop has returned, for whatever reason
  std::mutex mutex;
  std::condition_variable ended;
  std::thread::id thread_id;

  bool on_serving_thread() {
    std::lock_guard lock(mutex);
    return thread_id == std::this_thread::get_id();
  }

  void answer(const GatheredRequest& request) {
    GatheredRequestStream stream(request, write_timeout);
    current = CurrentRequest{&request, &refusals};
    try {
      server.answer(stream);
    } catch (const std::exception& e) {
      logger()->error("Error in server loop: {}", e.what());
    }
    current = CurrentRequest{};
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
        const auto error = gatherer.run(
            running, [this](const GatheredRequest& request) { answer(request); }, timer);
        if (error && running) logger()->debug("Socket error during server operation: {}", *error);
      }
    } catch (const std::exception& e) {
      logger()->error("Error in server loop: {}", e.what());
    }
    gatherer.close_all();
    logger()->debug("OAuth callback server loop exited");
    {
      std::lock_guard lock(mutex);
      loop_ended = true;
    }
    ended.notify_all();
  }

  bool wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return ended.wait_for(lock, timeout, [this] { return loop_ended.load(); });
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
}

OAuthCallbackServer::~OAuthCallbackServer() {
  if (is_running()) stop();
}

std::string OAuthCallbackServer::callback_url() const { return origin() + "/auth/callback"; }

std::string OAuthCallbackServer::origin() const { return "http://" + _host + ":" + std::to_string(_port); }

std::string OAuthCallbackServer::thread_name() const { return "OAuthServer-" + _host + ":" + std::to_string(_port); }

std::string OAuthCallbackServer::begin_pending_sign_in() {
  std::string state = random_url_safe_text(32);
  std::string address = callback_url() + "?state=" + state;
  std::lock_guard lock(_shared->mutex);
  _shared->set_pending(std::move(state));
  return address;
}

void OAuthCallbackServer::end_pending_sign_in() {
  std::lock_guard lock(_shared->mutex);
  _shared->set_pending(std::nullopt);
}

bool OAuthCallbackServer::is_sign_in_pending() const { return _shared->is_pending(); }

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

  std::shared_ptr<Run> run;
  try {
    BoundSockets bound = bind_loopback(_host, _port);
    if (bound.error == EADDRINUSE) {
      logger()->warn("Port {} is already in use. OAuth callback server may already be running.", _port);
      return false;
    }
    if (bound.error != 0) {
      logger()->error("Failed to start OAuth callback server: {}", bound.error_text);
      return false;
    }
    for (int socket : bound.sockets) {
      if (::listen(socket, SOMAXCONN) != 0) {
        const int error = errno;
        for (int other : bound.sockets) ::close(other);
        logger()->error("Failed to start OAuth callback server: {}", std::strerror(error));
        return false;
      }
    }
    run = std::make_shared<Run>(std::move(bound.sockets), _limits);
    _shared->install_routes(run->server, _shared, run->current);
    run->timer = [weak = std::weak_ptr<Shared>(_shared), wait = _limits.hand_over_wait] {
      const auto shared = weak.lock();
      return shared ? shared->tell_of_silent_page(wait) : std::nullopt;
    };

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
    run->gatherer.stop_listening();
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

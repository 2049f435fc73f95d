#pragma once

// A scripted stand-in HTTP server for tests: cpp-httplib on 127.0.0.1 at an ephemeral port.
// Each route answers with a scripted response (status, body, headers, a delay, or a latch that
// holds the answer until the test releases it), or with a handler of the test's own. Every
// request is recorded, a multipart/form-data body as its parts in the order they came. Unscripted
// routes answer 404 with a JSON body.
//
//   quillora::testing::StubHttpServer server;
//   server.on("POST", "/auth/v1/token", {200, R"({"access_token":"a"})"});
//   ... point the client at server.url() ...
//   EXPECT_EQ(server.requests().at(0).query_value("grant_type"), "refresh_token");

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace quillora::testing {

// A loopback port that nothing listens on right now: free for a server to bind, refused to a client.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("could not reserve a loopback port");
  }
  const int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// Holds scripted answers until released (a one-way gate). Also tells the test when a request has
// reached it.
class Latch {
 public:
  void release() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool is_released() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return released_;
  }
  // Waits until released or `cancelled` says stop; false when the time ran out.
  bool wait(std::chrono::milliseconds timeout, const std::function<bool()>& cancelled = {}) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiters_;
    cv_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ok = true;
    while (!released_ && !(cancelled && cancelled())) {
      if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        ok = false;
        break;
      }
    }
    --waiters_;
    return ok && released_;
  }
  // Blocks until at least `count` requests are held at this latch (or the time runs out).
  bool wait_for_waiters(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return waiters_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  int waiters_ = 0;
};

struct StubResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // answer only after this long (interrupted by shutdown)
  std::shared_ptr<Latch> hold;         // answer only after this latch is released

  StubResponse() = default;
  StubResponse(int status_code, std::string body_text, std::string type = "application/json")
      : status(status_code), body(std::move(body_text)), content_type(std::move(type)) {}
};

// One part of a multipart/form-data body.
struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string body;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw query text, as sent (without "?")
  std::vector<std::pair<std::string, std::string>> headers;
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::string body;                 // empty for a multipart body: see `parts`
  std::vector<RecordedPart> parts;  // a multipart/form-data body, in the order sent
  std::string remote_addr;

  // Case-insensitive header lookup; nullopt when absent.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                 std::tolower(static_cast<unsigned char>(b)); })) {
        return value;
      }
    }
    return std::nullopt;
  }
  std::optional<std::string> query_value(const std::string& name) const {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  }
};

class StubHttpServer {
 public:
  using Handler = std::function<StubResponse(const RecordedRequest&)>;

  StubHttpServer() {
    server_.set_keep_alive_max_count(1);
    auto route = [this](const httplib::Request& request, httplib::Response& response) { serve(request, response); };
    server_.Get(".*", route);
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& reader) { serve_streamed(request, response, reader); });
    server_.Put(".*", route);
    server_.Patch(".*", route);
    server_.Delete(".*", route);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      throw std::runtime_error("stand-in server could not bind 127.0.0.1");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket already listens; wait for the accept loop so an early stop() cannot be missed.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  ~StubHttpServer() { shutdown(); }

  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request to (method, path) gets `response` (replacing an earlier script of the route).
  void on(const std::string& method, const std::string& path, StubResponse response) {
    std::lock_guard<std::mutex> guard(mutex_);
    Route& r = routes_[{method, path}];
    r.queue.clear();
    r.handler = nullptr;
    r.fixed = std::move(response);
  }
  // Every request to (method, path) is answered by `handler` (on the server's thread).
  void on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> guard(mutex_);
    Route& r = routes_[{method, path}];
    r.queue.clear();
    r.fixed.reset();
    r.handler = std::move(handler);
  }
  // Queued answers are used once each, in order, before the route's fixed answer or handler.
  void enqueue(const std::string& method, const std::string& path, StubResponse response) {
    std::lock_guard<std::mutex> guard(mutex_);
    routes_[{method, path}].queue.push_back(std::move(response));
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  std::size_t request_count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_.size();
  }
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }
  void clear_requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.clear();
  }

  // Releases every held answer and stops serving; called by the destructor.
  void shutdown() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // A loopback port with nothing listening on it (connections are refused).
  static int refused_port();

 private:
  struct Route {
    std::deque<StubResponse> queue;
    std::optional<StubResponse> fixed;
    Handler handler;
  };

  // POST bodies are read here, so the parts of a multipart body keep their order.
  void serve_streamed(const httplib::Request& request, httplib::Response& response,
                      const httplib::ContentReader& reader) {
    RecordedRequest recorded;
    if (request.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& header) {
            recorded.parts.push_back({header.name, header.filename, header.content_type, {}});
            return true;
          },
          [&](const char* data, std::size_t length) {
            recorded.parts.back().body.append(data, length);
            return true;
          });
    } else {
      reader([&](const char* data, std::size_t length) {
        recorded.body.append(data, length);
        return true;
      });
    }
    httplib::Request whole = request;
    whole.body = recorded.body;
    if (request.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
      httplib::detail::parse_query_text(whole.body, whole.params);  // as a plain handler would see it
    }
    serve(whole, response, std::move(recorded.parts));
  }

  void serve(const httplib::Request& request, httplib::Response& response, std::vector<RecordedPart> parts = {}) {
    RecordedRequest recorded;
    recorded.parts = std::move(parts);
    recorded.method = request.method;
    recorded.path = request.path;
    const auto q = request.target.find('?');
    recorded.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
    for (const auto& [key, value] : request.headers) {
      recorded.headers.emplace_back(key, value);
    }
    for (const auto& [key, value] : request.params) {
      recorded.params.emplace(key, value);
    }
    recorded.body = request.body;
    recorded.remote_addr = request.remote_addr;

    std::optional<StubResponse> answer;
    Handler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      requests_.push_back(recorded);
      auto it = routes_.find({request.method, request.path});
      if (it != routes_.end()) {
        Route& r = it->second;
        if (!r.queue.empty()) {
          answer = std::move(r.queue.front());
          r.queue.pop_front();
        } else if (r.fixed) {
          answer = r.fixed;
        } else {
          handler = r.handler;
        }
      }
    }
    cv_.notify_all();
    if (!answer && handler) {
      answer = handler(recorded);
    }
    if (!answer) {
      answer = StubResponse(404, R"({"message":"no route in the stand-in"})");
    }
    auto stopping = [this] {
      std::lock_guard<std::mutex> guard(mutex_);
      return stopping_;
    };
    if (answer->hold) {
      answer->hold->wait(std::chrono::minutes(5), stopping);
    }
    if (answer->delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, answer->delay, [&] { return stopping_; });
    }
    response.status = answer->status;
    for (const auto& [key, value] : answer->headers) {
      response.set_header(key, value);
    }
    response.set_content(answer->body, answer->content_type);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
};

inline int StubHttpServer::refused_port() { return free_port(); }

}  // namespace quillora::testing

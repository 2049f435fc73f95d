#pragma once

// Client of the hosted auth service's REST interface (/auth/v1) and of the project's database
// REST interface (/rest/v1), over libcurl. It holds this process's session in memory only, one
// shared header map whose bearer token follows the auth events, and the ordered auth-state
// listeners, which it calls synchronously on the thread of the operation that raised the event.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillora {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------------
// HTTP transport

struct HttpTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;   // longest wait for the next bytes of the answer
  std::chrono::milliseconds write;  // longest wait while the request is being sent
  std::chrono::milliseconds pool;   // connections are not pooled; kept for completeness

  static HttpTimeouts uniform(std::chrono::milliseconds value) { return {value, value, value, value}; }
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // POST body; absent sends an empty one
};

struct HttpResponse {
  long status = 0;
  std::string reason;
  HeaderList headers;
  std::string body;
};

// No answer arrived: connection failure, time-out, TLS failure.
class HttpRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Blocking HTTP(S) client. TLS peers are verified; redirects are never followed; each phase of a
// request (connecting, sending, each wait for answer bytes) is bounded by its time-out.
class HttpClient {
 public:
  explicit HttpClient(HttpTimeouts timeouts);
  HttpResponse send(const HttpRequest& request) const;
  const HttpTimeouts& timeouts() const { return timeouts_; }

 private:
  HttpTimeouts timeouts_;
};

// ---------------------------------------------------------------------------------------------
// Session and user

struct AuthUser {
  std::optional<std::string> id;
  std::optional<std::string> email;
  nlohmann::json user_metadata = nlohmann::json::object();
  nlohmann::json raw = nlohmann::json::object();

  static AuthUser from_json(const nlohmann::json& value);
  std::optional<std::string> full_name() const;
};

struct AuthSession {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  std::int64_t expires_at = 0;
  std::string token_type;
  std::optional<AuthUser> user;
};

struct AuthResponse {
  std::optional<AuthSession> session;
  std::optional<AuthUser> user;
};

struct CodeExchangeParams {
  std::string auth_code;
  std::optional<std::string> code_verifier;
};

// ---------------------------------------------------------------------------------------------
// Error kinds of auth requests. Each message is also the error's shown and logged text.

class AuthError : public std::runtime_error {
 public:
  AuthError(const std::string& message, std::optional<int> status)
      : std::runtime_error(message), status_(status) {}
  std::optional<int> status() const { return status_; }

 private:
  std::optional<int> status_;
};

// An error answer (not 502/503/504) whose body is JSON.
class AuthApiError : public AuthError {
 public:
  AuthApiError(const std::string& message, int status, std::string code = {})
      : AuthError(message, status), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// No answer, an unreadable 2xx answer (status 0), or a 502/503/504 answer.
class AuthRetryableError : public AuthError {
 public:
  AuthRetryableError(const std::string& message, int status) : AuthError(message, status) {}
};

// An error answer whose body is not JSON.
class AuthUnknownError : public AuthError {
 public:
  explicit AuthUnknownError(const std::string& message) : AuthError(message, std::nullopt) {}
};

class AuthSessionMissingError : public AuthError {
 public:
  AuthSessionMissingError() : AuthError("Auth session missing!", 400) {}
};

class AuthInvalidCredentialsError : public AuthError {
 public:
  explicit AuthInvalidCredentialsError(const std::string& reason) : AuthError(reason, 400) {}
};

// A database answer outside 2xx.
class DatabaseApiError : public std::runtime_error {
 public:
  DatabaseApiError(const std::string& message, nlohmann::json code, nlohmann::json hint, nlohmann::json details);
  const std::string& message() const { return message_; }
  const nlohmann::json& code() const { return code_; }
  const nlohmann::json& hint() const { return hint_; }
  const nlohmann::json& details() const { return details_; }

 private:
  std::string message_;
  nlohmann::json code_;
  nlohmann::json hint_;
  nlohmann::json details_;
};

// ---------------------------------------------------------------------------------------------
// Database requests

struct DatabaseResponse {
  nlohmann::json data = nlohmann::json::array();
};

class AuthClient;

class DatabaseQuery {
 public:
  DatabaseQuery(AuthClient& client, std::string table) : client_(&client), table_(std::move(table)) {}
  DatabaseQuery& select(std::string columns);
  DatabaseQuery& eq(std::string column, std::string value);
  DatabaseResponse execute();

 private:
  AuthClient* client_;
  std::string table_;
  std::string columns_ = "*";
  std::vector<std::pair<std::string, std::string>> filters_;
};

class DatabaseRpc {
 public:
  DatabaseRpc(AuthClient& client, std::string function, nlohmann::json params)
      : client_(&client), function_(std::move(function)), params_(std::move(params)) {}
  DatabaseResponse execute();

 private:
  AuthClient* client_;
  std::string function_;
  nlohmann::json params_;
};

// ---------------------------------------------------------------------------------------------

using AuthStateListener = std::function<void(const std::string& event, const std::optional<AuthSession>& session)>;
using WallClock = std::function<double()>;  // seconds since the Unix epoch

double system_wall_clock();

struct AuthClientOptions {
  bool auto_refresh_token = false;  // this client never refreshes on its own
  bool persist_session = true;      // the session is held in memory for the process's life
  std::shared_ptr<const HttpClient> http_client;
  WallClock clock;  // defaults to the system clock
};

class AuthClient {
 public:
  // Throws std::invalid_argument("Invalid URL") unless the address starts with http:// or https://.
  AuthClient(std::string project_url, std::string project_key, AuthClientOptions options);
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  // Sends the refresh request, holds the answer's session and announces TOKEN_REFRESHED.
  AuthResponse refresh_session(const std::string& refresh_token);
  // The two halves of refresh_session, for a caller that decides in between whether the new
  // session is still wanted: the request alone (nothing held or announced; the missing-session
  // error when the answer holds none), then holding and announcing a session.
  AuthSession fetch_refreshed_session(const std::string& refresh_token);
  void adopt_refreshed_session(const AuthSession& session);
  AuthResponse exchange_code_for_session(const CodeExchangeParams& params);
  AuthResponse set_session(const std::string& access_token, const std::string& refresh_token);
  // Signs the held session out at the service (scope global), or, when none is held, `restored`
  // (a session of an earlier run that this client never held). A session whose access token is
  // missing or expires within 10 s is refreshed first; a refreshed held session is announced, a
  // refreshed restored one serves this request only. Then drops the held session and announces
  // SIGNED_OUT. Returns the message of an error answer that it passed over (the service may still
  // know the session); other failures are raised, and then nothing is dropped or announced.
  std::optional<std::string> sign_out(const std::optional<AuthSession>& restored = std::nullopt);

  int on_auth_state_change(AuthStateListener listener);

  DatabaseQuery table(std::string name) { return DatabaseQuery(*this, std::move(name)); }
  DatabaseRpc rpc(std::string function, nlohmann::json params) {
    return DatabaseRpc(*this, std::move(function), std::move(params));
  }

  // Inspection (tests, diagnostics).
  std::optional<AuthSession> held_session() const;
  HeaderList shared_headers() const;
  const std::string& auth_url() const { return auth_url_; }
  const std::string& rest_url() const { return rest_url_; }

 private:
  friend class DatabaseQuery;
  friend class DatabaseRpc;

  nlohmann::json auth_request(const std::string& method, const std::string& path, const std::string& query,
                              const std::optional<nlohmann::json>& body,
                              const std::optional<std::string>& bearer, bool read_answer);
  nlohmann::json request_refresh(const std::string& refresh_token);
  std::optional<AuthSession> parse_session(const nlohmann::json& answer) const;
  static std::optional<AuthUser> parse_user(const nlohmann::json& answer);
  void hold_and_announce(const std::string& event, const std::optional<AuthSession>& session);
  void on_header_event(const std::string& event, const std::optional<AuthSession>& session);
  HttpResponse database_request(const std::string& method, const std::string& path_and_query,
                                const std::optional<nlohmann::json>& body);
  std::int64_t now_seconds() const;

  std::string project_url_;
  std::string project_key_;
  std::string auth_url_;
  std::string rest_url_;
  AuthClientOptions options_;

  mutable std::mutex mutex_;  // guards the members below; never held across a request or a listener
  HeaderList headers_;
  std::optional<HeaderList> database_headers_;
  std::optional<AuthSession> session_;
  std::vector<std::pair<int, AuthStateListener>> listeners_;
  int next_listener_id_ = 1;
};

}  // namespace quillora

#include "auth/auth_client.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include <curl/curl.h>

#include "core/base64url.h"
#include "core/python_json.h"
#include "core/url_encoding.h"

namespace quillora {
namespace {

using SteadyClock = std::chrono::steady_clock;

void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TransferState {
  HttpResponse* response = nullptr;
  SteadyClock::time_point last_activity;
  bool status_line_seen = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  state->response->body.append(data, size * count);
  state->last_activity = SteadyClock::now();
  return size * count;
}

std::string trim(std::string text) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  return text;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  state->last_activity = SteadyClock::now();
  const std::string line = trim(std::string(data, size * count));
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim 1xx answer) starts a new header block.
    state->response->headers.clear();
    const auto first = line.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    state->response->reason = second == std::string::npos ? std::string() : line.substr(second + 1);
    state->status_line_seen = true;
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    state->response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

struct EasyHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  CURLM* multi = nullptr;
  ~EasyHandle() {
    if (multi) {
      curl_multi_remove_handle(multi, handle);
      curl_multi_cleanup(multi);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
  }
};

std::string status_error_text(const HttpResponse& response, const std::string& url) {
  const char* kind = response.status >= 500 ? "Server error" : "Client error";
  std::string status = std::to_string(response.status);
  if (!response.reason.empty()) {
    status += " " + response.reason;
  }
  return std::string(kind) + " '" + status + "' for url '" + url + "'";
}

std::optional<std::string> json_text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return std::nullopt;
  }
  if (it->is_string()) {
    return it->get<std::string>();
  }
  return it->dump();
}

// A JSON value that Python would take as true: present, not null, not empty, not zero.
bool json_truthy(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) {
    return false;
  }
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return false;
  }
  if (it->is_string()) {
    return !it->get_ref<const std::string&>().empty();
  }
  if (it->is_number()) {
    return it->get<double>() != 0.0;
  }
  if (it->is_boolean()) {
    return it->get<bool>();
  }
  return !it->empty();
}

void set_header(HeaderList& headers, const std::string& name, const std::string& value) {
  for (auto& [key, existing] : headers) {
    if (key == name) {
      existing = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

}  // namespace

double system_wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------

HttpClient::HttpClient(HttpTimeouts timeouts) : timeouts_(timeouts) { global_curl_init(); }

HttpResponse HttpClient::send(const HttpRequest& request) const {
  HttpResponse response;
  TransferState state;
  state.response = &response;
  EasyHandle easy;
  if (!easy.handle) {
    throw HttpRequestError("Could not create an HTTP transfer");
  }
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.handle;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  for (const auto& [name, value] : request.headers) {
    easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip for the small bodies sent here.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  if (request.method == "POST") {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Driven through the multi interface so an idle answer is noticed within a few milliseconds of
  // its time-out rather than at libcurl's once-a-second progress tick.
  easy.multi = curl_multi_init();
  if (!easy.multi) {
    throw HttpRequestError("Could not create an HTTP transfer");
  }
  curl_multi_add_handle(easy.multi, h);
  state.last_activity = SteadyClock::now();
  curl_off_t last_uploaded = 0;
  bool timed_out = false;
  std::chrono::milliseconds exceeded{0};
  int running = 1;
  while (running) {
    if (curl_multi_perform(easy.multi, &running) != CURLM_OK) {
      break;
    }
    if (!running) {
      break;
    }
    curl_multi_poll(easy.multi, nullptr, 0, 20, nullptr);
    curl_off_t uploaded = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    if (uploaded != last_uploaded) {
      last_uploaded = uploaded;
      state.last_activity = SteadyClock::now();
    }
    curl_off_t connected_us = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
    if (connected_us > 0) {
      // Connected: the request is being written, or we wait for answer bytes.
      const bool writing = request.body && static_cast<size_t>(uploaded) < request.body->size();
      const auto limit = writing ? timeouts_.write : timeouts_.read;
      if (SteadyClock::now() - state.last_activity > limit) {
        timed_out = true;
        exceeded = limit;
        break;
      }
    }
  }
  if (timed_out) {
    throw HttpRequestError("Request timed out: no progress with " + request.url + " within " +
                           std::to_string(exceeded.count()) + " ms");
  }
  CURLcode code = CURLE_OK;
  int pending = 0;
  while (CURLMsg* message = curl_multi_info_read(easy.multi, &pending)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
      code = message->data.result;
    }
  }
  if (code != CURLE_OK) {
    std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    throw HttpRequestError(text);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (response.status == 0) {
    throw HttpRequestError("No HTTP answer from " + request.url);
  }
  return response;
}

// ---------------------------------------------------------------------------------------------

AuthUser AuthUser::from_json(const nlohmann::json& value) {
  AuthUser user;
  if (!value.is_object()) {
    return user;
  }
  user.raw = value;
  if (auto it = value.find("id"); it != value.end() && it->is_string()) {
    user.id = it->get<std::string>();
  }
  if (auto it = value.find("email"); it != value.end() && it->is_string()) {
    user.email = it->get<std::string>();
  }
  if (auto it = value.find("user_metadata"); it != value.end() && it->is_object()) {
    user.user_metadata = *it;
  }
  return user;
}

std::optional<std::string> AuthUser::full_name() const {
  if (auto it = user_metadata.find("full_name"); it != user_metadata.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return std::nullopt;
}

DatabaseApiError::DatabaseApiError(const std::string& message, nlohmann::json code, nlohmann::json hint,
                                   nlohmann::json details)
    : std::runtime_error(message), message_(message), code_(std::move(code)), hint_(std::move(hint)),
      details_(std::move(details)) {}

// ---------------------------------------------------------------------------------------------

AuthClient::AuthClient(std::string project_url, std::string project_key, AuthClientOptions options)
    : project_url_(std::move(project_url)), project_key_(std::move(project_key)), options_(std::move(options)) {
  const bool http = project_url_.rfind("http://", 0) == 0 && project_url_.size() > 7;
  const bool https = project_url_.rfind("https://", 0) == 0 && project_url_.size() > 8;
  if (!http && !https) {
    throw std::invalid_argument("Invalid URL");
  }
  if (!options_.http_client) {
    options_.http_client = std::make_shared<HttpClient>(
        HttpTimeouts::uniform(std::chrono::seconds(10)));
  }
  if (!options_.clock) {
    options_.clock = system_wall_clock;
  }
  auth_url_ = project_url_ + "/auth/v1";
  rest_url_ = project_url_ + "/rest/v1";
  headers_ = {{"apiKey", project_key_}, {"Authorization", "Bearer " + project_key_}};
  // The header listener is always the first one, so every later listener sees the new bearer.
  listeners_.emplace_back(next_listener_id_++, [this](const std::string& event, const std::optional<AuthSession>& s) {
    on_header_event(event, s);
  });
}

std::int64_t AuthClient::now_seconds() const { return static_cast<std::int64_t>(std::llround(options_.clock())); }

int AuthClient::on_auth_state_change(AuthStateListener listener) {
  std::lock_guard<std::mutex> guard(mutex_);
  const int id = next_listener_id_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

std::optional<AuthSession> AuthClient::held_session() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return session_;
}

HeaderList AuthClient::shared_headers() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return headers_;
}

void AuthClient::on_header_event(const std::string& event, const std::optional<AuthSession>& session) {
  if (event != "SIGNED_IN" && event != "TOKEN_REFRESHED" && event != "SIGNED_OUT") {
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  set_header(headers_, "Authorization", "Bearer " + (session ? session->access_token : project_key_));
  database_headers_.reset();
}

void AuthClient::hold_and_announce(const std::string& event, const std::optional<AuthSession>& session) {
  std::vector<AuthStateListener> listeners;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    session_ = session;
    for (const auto& entry : listeners_) {
      listeners.push_back(entry.second);
    }
  }
  // In registration order, on this thread; an error of one stops the rest and reaches the caller.
  for (const auto& listener : listeners) {
    listener(event, session);
  }
}

nlohmann::json AuthClient::auth_request(const std::string& method, const std::string& path,
                                        const std::string& query, const std::optional<nlohmann::json>& body,
                                        const std::optional<std::string>& bearer, bool read_answer) {
  HttpRequest request;
  request.method = method;
  request.url = auth_url_ + path + (query.empty() ? "" : "?" + query);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    request.headers = headers_;
  }
  if (bearer) {
    set_header(request.headers, "Authorization", "Bearer " + *bearer);
  }
  set_header(request.headers, "X-Supabase-Api-Version", "2024-01-01");
  set_header(request.headers, "Content-Type", "application/json;charset=UTF-8");
  if (body) {
    request.body = body->dump();
  }

  HttpResponse response;
  try {
    response = options_.http_client->send(request);
  } catch (const HttpRequestError& error) {
    throw AuthRetryableError(error.what(), 0);
  }
  const long status = response.status;
  if (status >= 200 && status < 300) {
    if (!read_answer) {
      return nullptr;
    }
    try {
      return python_json::loads<nlohmann::json>(response.body);
    } catch (const nlohmann::json::exception& error) {
      throw AuthRetryableError(error.what(), 0);
    }
  }
  const std::string status_text = status_error_text(response, request.url);
  if (status == 502 || status == 503 || status == 504) {
    throw AuthRetryableError(status_text, static_cast<int>(status));
  }
  nlohmann::json data;
  try {
    data = python_json::loads<nlohmann::json>(response.body);
  } catch (const nlohmann::json::exception&) {
    throw AuthUnknownError(status_text);
  }
  std::string message = response.body;
  for (const char* key : {"msg", "message", "error_description", "error"}) {
    if (json_truthy(data, key)) {
      message = *json_text(data, key);
      break;
    }
  }
  std::string code;
  if (auto value = json_text(data, "error_code")) {
    code = *value;
  } else if (auto value = json_text(data, "code")) {
    code = *value;
  }
  throw AuthApiError(message, static_cast<int>(status), code);
}

std::optional<AuthUser> AuthClient::parse_user(const nlohmann::json& answer) {
  if (!answer.is_object()) {
    return std::nullopt;
  }
  if (auto it = answer.find("user"); it != answer.end() && it->is_object()) {
    return AuthUser::from_json(*it);
  }
  if (answer.contains("id")) {
    return AuthUser::from_json(answer);
  }
  return std::nullopt;
}

std::optional<AuthSession> AuthClient::parse_session(const nlohmann::json& answer) const {
  if (!json_truthy(answer, "access_token") || !json_truthy(answer, "refresh_token") ||
      !json_truthy(answer, "expires_in")) {
    return std::nullopt;
  }
  const auto& access = answer["access_token"];
  const auto& refresh = answer["refresh_token"];
  const auto& expires_in = answer["expires_in"];
  if (!access.is_string() || !refresh.is_string() || !expires_in.is_number()) {
    return std::nullopt;
  }
  AuthSession session;
  session.access_token = access.get<std::string>();
  session.refresh_token = refresh.get<std::string>();
  session.expires_in = static_cast<std::int64_t>(expires_in.get<double>());
  if (json_truthy(answer, "expires_at") && answer["expires_at"].is_number()) {
    session.expires_at = static_cast<std::int64_t>(answer["expires_at"].get<double>());
  } else {
    session.expires_at = now_seconds() + session.expires_in;
  }
  session.token_type = json_text(answer, "token_type").value_or("bearer");
  session.user = parse_user(answer);
  return session;
}

nlohmann::json AuthClient::request_refresh(const std::string& refresh_token) {
  return auth_request("POST", "/token", "grant_type=refresh_token",
                      nlohmann::json{{"refresh_token", refresh_token}}, std::nullopt, true);
}

AuthResponse AuthClient::refresh_session(const std::string& refresh_token) {
  std::string token = refresh_token;
  if (token.empty()) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!session_) {
      throw AuthSessionMissingError();
    }
    token = session_->refresh_token;
  }
  AuthSession session = fetch_refreshed_session(token);
  adopt_refreshed_session(session);
  return AuthResponse{session, session.user};
}

AuthSession AuthClient::fetch_refreshed_session(const std::string& refresh_token) {
  auto session = parse_session(request_refresh(refresh_token));
  if (!session) {
    throw AuthSessionMissingError();
  }
  return *session;
}

void AuthClient::adopt_refreshed_session(const AuthSession& session) { hold_and_announce("TOKEN_REFRESHED", session); }

AuthResponse AuthClient::exchange_code_for_session(const CodeExchangeParams& params) {
  nlohmann::json body = {{"auth_code", params.auth_code}, {"code_verifier", nullptr}};
  if (params.code_verifier) {
    body["code_verifier"] = *params.code_verifier;
  }
  const nlohmann::json answer = auth_request("POST", "/token", "grant_type=pkce", body, std::nullopt, true);
  auto session = parse_session(answer);
  if (session) {
    hold_and_announce("SIGNED_IN", session);
  }
  return AuthResponse{session, session ? session->user : parse_user(answer)};
}

AuthResponse AuthClient::set_session(const std::string& access_token, const std::string& refresh_token) {
  const std::int64_t now = now_seconds();
  bool expired = true;
  std::int64_t expires_at = now;
  if (!access_token.empty()) {
    const auto first_dot = access_token.find('.');
    if (first_dot == std::string::npos) {
      throw std::runtime_error("Invalid JWT structure");
    }
    const auto second_dot = access_token.find('.', first_dot + 1);
    const std::string payload = access_token.substr(
        first_dot + 1, second_dot == std::string::npos ? std::string::npos : second_dot - first_dot - 1);
    if (!payload.empty()) {
      const bool three_parts = second_dot != std::string::npos &&
                               access_token.find('.', second_dot + 1) == std::string::npos;
      std::string decoded;
      if (!three_parts || !base64url_decode(payload, decoded)) {
        throw std::runtime_error("Invalid JWT structure");
      }
      nlohmann::json claims;
      try {
        claims = python_json::loads<nlohmann::json>(decoded);
      } catch (const nlohmann::json::exception&) {
        throw std::runtime_error("Invalid JWT structure");
      }
      if (json_truthy(claims, "exp") && claims["exp"].is_number()) {
        expires_at = static_cast<std::int64_t>(claims["exp"].get<double>());
        expired = expires_at <= now;
      }
    }
  }

  std::optional<AuthSession> session;
  if (expired) {
    if (refresh_token.empty()) {
      throw AuthSessionMissingError();
    }
    session = parse_session(request_refresh(refresh_token));
    if (!session) {
      return AuthResponse{};
    }
  } else {
    const nlohmann::json answer = auth_request("GET", "/user", "", std::nullopt, access_token, true);
    AuthSession adopted;
    adopted.access_token = access_token;
    adopted.refresh_token = refresh_token;
    adopted.token_type = "bearer";
    adopted.expires_at = expires_at;
    adopted.expires_in = expires_at - now;
    adopted.user = AuthUser::from_json(answer);
    session = std::move(adopted);
  }
  hold_and_announce("TOKEN_REFRESHED", session);
  return AuthResponse{session, session->user};
}

std::optional<std::string> AuthClient::sign_out(const std::optional<AuthSession>& restored) {
  const std::optional<AuthSession> held = held_session();
  std::optional<AuthSession> target = held ? held : restored;
  std::optional<std::string> passed_over;
  if (target) {
    bool skip_request = false;
    if (target->access_token.empty() || target->expires_at <= now_seconds() + 10) {
      try {
        AuthSession refreshed = fetch_refreshed_session(target->refresh_token);
        if (held) {
          adopt_refreshed_session(refreshed);
        }
        target = std::move(refreshed);
      } catch (const AuthApiError& error) {
        skip_request = true;
        passed_over = error.what();
      }
    }
    if (!skip_request) {
      try {
        auth_request("POST", "/logout", "scope=global", std::nullopt, target->access_token, false);
      } catch (const AuthApiError& error) {
        // The local sign-out goes on; the caller learns that the service refused.
        passed_over = error.what();
      }
    }
  }
  hold_and_announce("SIGNED_OUT", std::nullopt);
  return passed_over;
}

// ---------------------------------------------------------------------------------------------

HttpResponse AuthClient::database_request(const std::string& method, const std::string& path_and_query,
                                          const std::optional<nlohmann::json>& body) {
  HttpRequest request;
  request.method = method;
  request.url = rest_url_ + path_and_query;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!database_headers_) {
      HeaderList headers = headers_;
      set_header(headers, "Accept-Profile", "public");
      set_header(headers, "Content-Profile", "public");
      database_headers_ = std::move(headers);
    }
    request.headers = *database_headers_;
  }
  if (body) {
    // The database interface reads a JSON body only when it is labelled as one.
    set_header(request.headers, "Content-Type", "application/json");
    request.body = body->dump();
  }
  HttpResponse response = options_.http_client->send(request);
  if (response.status >= 200 && response.status < 300) {
    return response;
  }
  nlohmann::json data;
  try {
    data = python_json::loads<nlohmann::json>(response.body);
  } catch (const nlohmann::json::exception&) {
    data = nullptr;
  }
  if (data.is_object() && (data.contains("message") || data.contains("code"))) {
    const std::string message = json_text(data, "message").value_or("Database request failed");
    throw DatabaseApiError(message, data.value("code", nlohmann::json()), data.value("hint", nlohmann::json()),
                           data.value("details", nlohmann::json()));
  }
  throw DatabaseApiError("JSON could not be generated", response.status, "Refer to full message for details",
                         response.body);
}

DatabaseQuery& DatabaseQuery::select(std::string columns) {
  columns_ = std::move(columns);
  return *this;
}

DatabaseQuery& DatabaseQuery::eq(std::string column, std::string value) {
  filters_.emplace_back(std::move(column), std::move(value));
  return *this;
}

DatabaseResponse DatabaseQuery::execute() {
  // Each value is percent-encoded, so it can neither end its term nor add filters of its own.
  std::string path = "/" + percent_encode_component(table_) + "?select=" + percent_encode_component(columns_);
  for (const auto& [column, value] : filters_) {
    path += "&" + percent_encode_component(column) + "=eq." + percent_encode_component(value);
  }
  HttpResponse response = client_->database_request("GET", path, std::nullopt);
  DatabaseResponse result;
  if (trim(response.body).empty()) {
    return result;
  }
  try {
    result.data = python_json::loads<nlohmann::json>(response.body);
  } catch (const nlohmann::json::exception& error) {
    throw DatabaseApiError(std::string("Unreadable database answer: ") + error.what(), response.status, nullptr,
                           nullptr);
  }
  return result;
}

DatabaseResponse DatabaseRpc::execute() {
  client_->database_request("POST", "/rpc/" + percent_encode_component(function_), params_);
  return DatabaseResponse{};
}

}  // namespace quillora

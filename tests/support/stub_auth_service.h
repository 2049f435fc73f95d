#pragma once

// A stand-in of the hosted auth service (token, user and logout endpoints under /auth/v1) and of
// its database interface (/rest/v1), built on StubHttpServer. The PKCE grant is checked as the
// real service checks it: the code must have been issued for a challenge, and the S256 value of
// the posted verifier must equal that challenge; a code is good for one exchange.
//
// The authorize step (GET /authorize) ends as the real service ends it once the user has signed in:
// a 302 to `redirect_to` whose own query is kept, with a PKCE challenge the code set in that query
// (the parameters sorted by name, as the service encodes them), without one the session in the
// fragment (the implicit flow).
//
// A global sign-out (POST /logout?scope=global) with an access token that the stand-in issued
// revokes every refresh token it issued to that user, as the real service does; a later refresh
// with one of them is refused. Refresh answers can be held until the test releases them.
//
// Answers of any route can still be scripted through `server` (on/enqueue), which take precedence
// over nothing: the stand-in installs handlers, and a test replaces a route by scripting it.

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stub_http_server.h"

namespace quillora::testing {

inline std::string base64url(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    for (int shift : {18, 12}) out.push_back(kAlphabet[(v >> shift) & 63]);
  } else if (bytes.size() - i == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    for (int shift : {18, 12, 6}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  return out;
}

// The S256 challenge of a verifier, computed independently of the client's code.
inline std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string(reinterpret_cast<char*>(digest), sizeof(digest)));
}

// An unsigned token of three parts whose payload carries `exp` (and `sub`).
inline std::string make_jwt(long long exp, const std::string& subject = "user-1") {
  const std::string header = base64url(R"({"alg":"HS256","typ":"JWT"})");
  const std::string payload = base64url(nlohmann::json{{"exp", exp}, {"sub", subject}}.dump());
  return header + "." + payload + "." + base64url("signature");
}

inline nlohmann::json make_user(const std::string& id = "user-1", const std::string& email = "ada@example.com",
                                const std::string& full_name = "Ada Lovelace") {
  return {{"id", id}, {"email", email}, {"user_metadata", {{"full_name", full_name}}}, {"aud", "authenticated"}};
}

inline nlohmann::json make_session_answer(const std::string& access_token, const std::string& refresh_token,
                                          long long expires_in = 3600, long long expires_at = 0,
                                          const nlohmann::json& user = make_user()) {
  nlohmann::json answer = {{"access_token", access_token},
                           {"token_type", "bearer"},
                           {"expires_in", expires_in},
                           {"refresh_token", refresh_token},
                           {"user", user}};
  if (expires_at != 0) answer["expires_at"] = expires_at;
  return answer;
}

class StubAuthService {
 public:
  StubAuthService() {
    server.on("GET", "/auth/v1/authorize",
              StubHttpServer::Handler([this](const RecordedRequest& r) { return authorize(r); }));
    server.on("POST", "/auth/v1/token", StubHttpServer::Handler([this](const RecordedRequest& r) { return token(r); }));
    server.on("GET", "/auth/v1/user", StubHttpServer::Handler([this](const RecordedRequest& r) { return user(r); }));
    server.on("POST", "/auth/v1/logout", StubHttpServer::Handler([this](const RecordedRequest& r) { return logout(r); }));
    server.on("GET", "/rest/v1/users", StubResponse(200, R"([{"id":"user-1"}])"));
    server.on("POST", "/rest/v1/rpc/update_user_app_activity", StubResponse(204, "", "text/plain"));
  }

  std::string url() const { return server.url(); }

  // What the authorize step would do: remember that `code` was issued for `challenge`.
  void issue_code(const std::string& code, const std::string& challenge) {
    std::lock_guard<std::mutex> guard(mutex_);
    codes_[code] = challenge;
  }

  // The session the next successful grant hands out; tokens are numbered so each one is new.
  std::string last_access_token() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_access_;
  }
  std::string last_refresh_token() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_refresh_;
  }
  // Whether the stand-in has revoked this refresh token (by a global sign-out).
  bool is_revoked(const std::string& refresh_token) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return revoked_.count(refresh_token) > 0;
  }

  long long expires_in = 3600;
  nlohmann::json user_object = make_user();
  // When set, every refresh answer waits until this latch is released.
  std::shared_ptr<Latch> refresh_hold;

  StubHttpServer server;

 private:
  StubResponse session_answer() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++serial_;
    const std::string user_id = user_object.value("id", "user-1");
    last_access_ = make_jwt(4102444800LL + serial_, user_id);
    last_refresh_ = "refresh-" + std::to_string(serial_);
    issued_[last_access_] = user_id;
    refresh_tokens_of_[user_id].insert(last_refresh_);
    return StubResponse(200, make_session_answer(last_access_, last_refresh_, expires_in, 0, user_object).dump());
  }

  // `address` with `name=value` set in its query; the other parameters are kept as they were sent.
  static std::string with_query_value(const std::string& address, const std::string& name, const std::string& value) {
    const auto fragment_at = address.find('#');
    const std::string fragment = fragment_at == std::string::npos ? "" : address.substr(fragment_at);
    const std::string before_fragment = address.substr(0, fragment_at);
    const auto query_at = before_fragment.find('?');
    std::vector<std::pair<std::string, std::string>> terms;
    if (query_at != std::string::npos) {
      std::size_t at = query_at + 1;
      while (at <= before_fragment.size()) {
        const auto end = std::min(before_fragment.find('&', at), before_fragment.size());
        const std::string term = before_fragment.substr(at, end - at);
        const auto equals = term.find('=');
        const std::string key = term.substr(0, equals);
        if (!term.empty() && key != name) terms.emplace_back(key, equals == std::string::npos ? "" : term.substr(equals + 1));
        at = end + 1;
      }
    }
    terms.emplace_back(name, value);
    std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = before_fragment.substr(0, query_at) + "?";
    for (std::size_t i = 0; i < terms.size(); ++i) out += (i ? "&" : "") + terms[i].first + "=" + terms[i].second;
    return out + fragment;
  }

  StubResponse authorize(const RecordedRequest& request) {
    const std::string back = request.query_value("redirect_to").value_or("");
    const std::string challenge = request.query_value("code_challenge").value_or("");
    std::string location;
    if (challenge.empty()) {
      session_answer();
      std::lock_guard<std::mutex> guard(mutex_);
      location = back + "#access_token=" + last_access_ + "&expires_at=4102444800&expires_in=" +
                 std::to_string(expires_in) + "&provider_token=google-token&refresh_token=" + last_refresh_ +
                 "&token_type=bearer";
    } else {
      std::string code;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        code = "issued-code-" + std::to_string(++serial_);
        codes_[code] = challenge;
      }
      location = with_query_value(back, "code", code);
    }
    StubResponse answer(302, "", "text/plain");
    answer.headers.emplace_back("Location", location);
    return answer;
  }

  static StubResponse grant_error(const std::string& description) {
    return StubResponse(400, nlohmann::json{{"error", "invalid_grant"}, {"error_description", description}}.dump());
  }

  StubResponse token(const RecordedRequest& request) {
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    const auto grant = request.query_value("grant_type").value_or("");
    if (!body.is_object()) return grant_error("Could not read the request body");
    if (grant == "pkce") {
      const auto code = body.value("auth_code", std::string());
      const auto verifier = body["code_verifier"].is_string() ? body["code_verifier"].get<std::string>() : "";
      std::string challenge;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = codes_.find(code);
        if (it == codes_.end()) return StubResponse(404, R"({"code":404,"msg":"invalid flow state, no valid flow state found"})");
        challenge = it->second;
        codes_.erase(it);
      }
      if (verifier.empty() || s256(verifier) != challenge) {
        return grant_error("code challenge does not match previously saved code verifier");
      }
      return session_answer();
    }
    if (grant == "refresh_token") {
      const auto token = body.value("refresh_token", std::string());
      if (token.empty()) return grant_error("Refresh Token Not Found");
      if (is_revoked(token)) return grant_error("Invalid Refresh Token: Refresh Token Not Found");
      StubResponse answer = session_answer();
      answer.hold = refresh_hold;
      return answer;
    }
    return StubResponse(400, R"({"error":"unsupported_grant_type"})");
  }

  StubResponse logout(const RecordedRequest& request) {
    const auto authorization = request.header("Authorization").value_or("");
    const std::string token = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : std::string();
    std::lock_guard<std::mutex> guard(mutex_);
    const auto issued = issued_.find(token);
    if (issued != issued_.end() && request.query_value("scope").value_or("global") == "global") {
      for (const auto& refresh : refresh_tokens_of_[issued->second]) revoked_.insert(refresh);
    }
    return StubResponse(204, "", "text/plain");
  }

  StubResponse user(const RecordedRequest& request) {
    const auto authorization = request.header("Authorization").value_or("");
    if (authorization.rfind("Bearer ", 0) != 0 || authorization.size() <= 7) {
      return StubResponse(401, R"({"msg":"This endpoint requires a Bearer token"})");
    }
    return StubResponse(200, user_object.dump());
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> codes_;
  std::string last_access_;
  std::string last_refresh_;
  long long serial_ = 0;
  std::map<std::string, std::string> issued_;                   // access token -> user id
  std::map<std::string, std::set<std::string>> refresh_tokens_of_;  // user id -> refresh tokens
  std::set<std::string> revoked_;
};

}  // namespace quillora::testing

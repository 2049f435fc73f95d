#include "auth/auth_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <stdlib.h>
#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/stub_auth_service.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::StubAuthService;
using testing::StubHttpServer;
using testing::StubResponse;

constexpr double kNow = 1800000000.0;
constexpr const char* kKey = "anon-key";

class AuthClientTest : public ::testing::Test {
 protected:
  AuthClient make_client(const std::string& url, std::chrono::milliseconds timeout = 400ms) {
    AuthClientOptions options;
    options.http_client = std::make_shared<HttpClient>(HttpTimeouts::uniform(timeout));
    options.clock = [this] { return now.load(); };
    return AuthClient(url, kKey, options);
  }

  // Records every event the client announces, after its own header listener ran.
  void record_events(AuthClient& client) {
    client.on_auth_state_change([this, &client](const std::string& event, const std::optional<AuthSession>& session) {
      std::string bearer;
      for (const auto& [name, value] : client.shared_headers()) {
        if (name == "Authorization") bearer = value;
      }
      events.push_back(event + (session ? ":" + session->refresh_token : std::string(":none")) + " " + bearer);
    });
  }

  static std::string header(const RecordedRequest& request, const std::string& name) {
    return request.header(name).value_or("<absent>");
  }

  StubAuthService stub;
  std::atomic<double> now{kNow};
  std::vector<std::string> events;
};

void expect_auth_headers(const RecordedRequest& request, const std::string& bearer) {
  EXPECT_EQ(request.header("apiKey"), kKey);
  EXPECT_EQ(request.header("Authorization"), "Bearer " + bearer);
  EXPECT_EQ(request.header("X-Supabase-Api-Version"), "2024-01-01");
  EXPECT_EQ(request.header("Content-Type"), "application/json;charset=UTF-8");
}

TEST_F(AuthClientTest, RejectsAnAddressWithoutHttpScheme) {
  for (const char* url : {"", "ftp://example.com", "http://", "https://", "example.com"}) {
    EXPECT_THROW(make_client(url), std::invalid_argument) << url;
  }
  try {
    make_client("localhost");
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid URL");
  }
  EXPECT_NO_THROW(make_client("http://x"));
}

TEST_F(AuthClientTest, EachRequestHasItsMethodPathQueryHeadersAndBody) {
  AuthClient client = make_client(stub.url());
  const std::string live_token = testing::make_jwt(static_cast<long long>(kNow) + 3600);

  client.refresh_session("refresh-0");
  const std::string first_access = client.held_session()->access_token;
  stub.issue_code("code-1", testing::s256("verifier-1"));
  client.exchange_code_for_session({"code-1", std::string("verifier-1")});
  const std::string second_access = client.held_session()->access_token;
  client.set_session(live_token, "handed-refresh");
  client.table("users").select("id").eq("id", "user-1").execute();
  client.rpc("update_user_app_activity", {{"user_uuid", "user-1"}, {"app_version", "0.2.1"}}).execute();
  client.sign_out();

  const auto requests = stub.server.requests();
  ASSERT_EQ(requests.size(), 6u);

  const auto& refresh = requests[0];
  EXPECT_EQ(refresh.method, "POST");
  EXPECT_EQ(refresh.path, "/auth/v1/token");
  EXPECT_EQ(refresh.query, "grant_type=refresh_token");
  EXPECT_EQ(nlohmann::json::parse(refresh.body), (nlohmann::json{{"refresh_token", "refresh-0"}}));
  expect_auth_headers(refresh, kKey);

  const auto& exchange = requests[1];
  EXPECT_EQ(exchange.method, "POST");
  EXPECT_EQ(exchange.path, "/auth/v1/token");
  EXPECT_EQ(exchange.query, "grant_type=pkce");
  EXPECT_EQ(nlohmann::json::parse(exchange.body),
            (nlohmann::json{{"auth_code", "code-1"}, {"code_verifier", "verifier-1"}}));
  expect_auth_headers(exchange, first_access);

  const auto& user = requests[2];
  EXPECT_EQ(user.method, "GET");
  EXPECT_EQ(user.path, "/auth/v1/user");
  EXPECT_EQ(user.query, "");
  EXPECT_EQ(user.body, "");
  expect_auth_headers(user, live_token);

  const auto& rows = requests[3];
  EXPECT_EQ(rows.method, "GET");
  EXPECT_EQ(rows.path, "/rest/v1/users");
  EXPECT_EQ(rows.query, "select=id&id=eq.user-1");
  EXPECT_EQ(rows.header("apiKey"), kKey);
  EXPECT_EQ(rows.header("Authorization"), "Bearer " + live_token);
  EXPECT_EQ(rows.header("Accept-Profile"), "public");
  EXPECT_EQ(rows.header("Content-Profile"), "public");

  const auto& rpc = requests[4];
  EXPECT_EQ(rpc.method, "POST");
  EXPECT_EQ(rpc.path, "/rest/v1/rpc/update_user_app_activity");
  EXPECT_EQ(rpc.query, "");
  EXPECT_EQ(nlohmann::json::parse(rpc.body), (nlohmann::json{{"user_uuid", "user-1"}, {"app_version", "0.2.1"}}));
  EXPECT_EQ(rpc.header("Authorization"), "Bearer " + live_token);
  EXPECT_EQ(rpc.header("Content-Profile"), "public");

  const auto& logout = requests[5];
  EXPECT_EQ(logout.method, "POST");
  EXPECT_EQ(logout.path, "/auth/v1/logout");
  EXPECT_EQ(logout.query, "scope=global");
  EXPECT_EQ(logout.body, "");
  expect_auth_headers(logout, live_token);
  (void)second_access;
}

TEST_F(AuthClientTest, BearerTokenFollowsTheAuthEvents) {
  AuthClient client = make_client(stub.url());
  record_events(client);
  auto bearer_of_row_check = [&] {
    stub.server.clear_requests();
    client.table("users").select("id").eq("id", "user-1").execute();
    return header(stub.server.requests().at(0), "Authorization");
  };

  EXPECT_EQ(bearer_of_row_check(), "Bearer anon-key");
  client.refresh_session("refresh-0");
  const std::string first = stub.last_access_token();
  EXPECT_EQ(bearer_of_row_check(), "Bearer " + first);

  // The next refresh still carries the previous access token, then the rows carry the new one.
  stub.server.clear_requests();
  client.refresh_session(stub.last_refresh_token());
  EXPECT_EQ(header(stub.server.requests().at(0), "Authorization"), "Bearer " + first);
  const std::string second = stub.last_access_token();
  EXPECT_EQ(bearer_of_row_check(), "Bearer " + second);

  client.sign_out();
  EXPECT_EQ(bearer_of_row_check(), "Bearer anon-key");
  EXPECT_FALSE(client.held_session());
  EXPECT_EQ(events, (std::vector<std::string>{"TOKEN_REFRESHED:refresh-1 Bearer " + first,
                                              "TOKEN_REFRESHED:refresh-2 Bearer " + second,
                                              "SIGNED_OUT:none Bearer anon-key"}));
}

TEST_F(AuthClientTest, ErrorKindsOfAnAnsweredRefresh) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    const char* kind;
    std::optional<int> error_status;
    std::string message;  // empty: not checked
  } cases[] = {
      {"400 with error and description", 400, R"({"error":"invalid_grant","error_description":"Refresh Token Not Found"})",
       "application/json", "api", 400, "Refresh Token Not Found"},
      {"401 with msg", 401, R"({"msg":"Invalid token","message":"other"})", "application/json", "api", 401,
       "Invalid token"},
      {"422 with message", 422, R"({"message":"Unprocessable"})", "application/json", "api", 422, "Unprocessable"},
      {"403 JSON without known items", 403, R"({"hint":"x"})", "application/json", "api", 403, R"({"hint":"x"})"},
      {"429 JSON", 429, R"({"msg":"Too many requests"})", "application/json", "api", 429, "Too many requests"},
      {"500 JSON", 500, R"({"msg":"Database error"})", "application/json", "api", 500, "Database error"},
      {"500 HTML", 500, "<html><body>Internal error</body></html>", "text/html", "unknown", std::nullopt, ""},
      {"502", 502, R"({"msg":"bad gateway"})", "application/json", "retryable", 502, ""},
      {"503", 503, "<html>down</html>", "text/html", "retryable", 503, ""},
      {"504", 504, "", "text/plain", "retryable", 504, ""},
      {"200 not JSON", 200, "not json", "text/plain", "retryable", 0, ""},
      {"200 without expires_in", 200, R"({"access_token":"a","refresh_token":"r"})", "application/json", "missing", 400,
       "Auth session missing!"},
      {"200 with empty access token", 200, R"({"access_token":"","refresh_token":"r","expires_in":3600})",
       "application/json", "missing", 400, "Auth session missing!"},
      {"302 redirect is not followed", 302, R"({"msg":"moved"})", "application/json", "api", 302, "moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubHttpServer server;
    StubResponse answer(c.status, c.body, c.content_type);
    if (c.status == 302) answer.headers.emplace_back("Location", "/elsewhere");
    server.on("POST", "/auth/v1/token", answer);
    AuthClient client = make_client(server.url());
    record_events(client);
    std::string kind = "none";
    std::optional<int> status;
    std::string message;
    try {
      client.refresh_session("refresh-0");
    } catch (const AuthApiError& e) {
      kind = "api", status = e.status(), message = e.what();
    } catch (const AuthRetryableError& e) {
      kind = "retryable", status = e.status(), message = e.what();
    } catch (const AuthUnknownError& e) {
      kind = "unknown", status = e.status(), message = e.what();
    } catch (const AuthSessionMissingError& e) {
      kind = "missing", status = e.status(), message = e.what();
    }
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(status, c.error_status);
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_TRUE(events.empty()) << "nothing is announced after a failed refresh";
    EXPECT_FALSE(client.held_session());
    EXPECT_EQ(server.request_count(), 1u);
    events.clear();
  }
}

TEST_F(AuthClientTest, UnansweredRequestsAreRetryableWithStatusZero) {
  {
    AuthClient client = make_client("http://127.0.0.1:" + std::to_string(StubHttpServer::refused_port()));
    try {
      client.refresh_session("refresh-0");
      ADD_FAILURE() << "a refused connection must raise";
    } catch (const AuthRetryableError& e) {
      EXPECT_EQ(e.status(), 0);
    }
  }
  {
    StubHttpServer server;
    StubResponse slow(200, testing::make_session_answer("a", "r").dump());
    slow.delay = 5s;
    server.on("POST", "/auth/v1/token", slow);
    AuthClient client = make_client(server.url(), 300ms);
    const auto start = std::chrono::steady_clock::now();
    try {
      client.refresh_session("refresh-0");
      ADD_FAILURE() << "a stalled answer must time out";
    } catch (const AuthRetryableError& e) {
      EXPECT_EQ(e.status(), 0);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 3s);
  }
}

// A TLS stand-in with a self-signed certificate: the client must refuse it.
TEST_F(AuthClientTest, TlsPeersAreVerified) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/auth-tls-XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string cert = folder + "/cert.pem", key = folder + "/key.pem";
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
                              key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> answered{0};
  server.Post(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++answered;
    response.set_content(testing::make_session_answer("a", "r").dump(), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  EXPECT_TRUE(test::eventually([&] { return server.is_running(); })) << "the server did not start";
  AuthClient client = make_client("https://127.0.0.1:" + std::to_string(port), 2000ms);
  try {
    client.refresh_session("r0");
    ADD_FAILURE() << "an unverifiable certificate must be refused";
  } catch (const AuthRetryableError& e) {
    EXPECT_EQ(e.status(), 0);
  }
  EXPECT_EQ(answered.load(), 0);
  server.stop();
  thread.join();
  std::filesystem::remove_all(folder);
}

TEST_F(AuthClientTest, SessionAnswerExpiryAndUser) {
  AuthClient client = make_client(stub.url());
  // expires_at missing: now + expires_in.
  stub.server.enqueue("POST", "/auth/v1/token",
                      StubResponse(200, testing::make_session_answer("a1", "r1", 3600).dump()));
  auto first = client.refresh_session("r0");
  EXPECT_EQ(first.session->expires_at, static_cast<long long>(kNow) + 3600);
  EXPECT_EQ(first.user->email, "ada@example.com");
  EXPECT_EQ(first.user->full_name(), "Ada Lovelace");
  // expires_at given: taken as it is.
  stub.server.enqueue("POST", "/auth/v1/token",
                      StubResponse(200, testing::make_session_answer("a2", "r2", 3600, 1900000000).dump()));
  EXPECT_EQ(client.refresh_session("r1").session->expires_at, 1900000000);
  // Without a user item the whole answer is the user.
  nlohmann::json flat = {{"access_token", "a3"}, {"refresh_token", "r3"}, {"expires_in", 60}, {"id", "flat-user"}};
  stub.server.enqueue("POST", "/auth/v1/token", StubResponse(200, flat.dump()));
  EXPECT_EQ(client.refresh_session("r2").user->id, "flat-user");
}

TEST_F(AuthClientTest, ExchangeWithoutSessionHoldsAndAnnouncesNothing) {
  AuthClient client = make_client(stub.url());
  record_events(client);
  stub.server.enqueue("POST", "/auth/v1/token", StubResponse(200, testing::make_user().dump()));
  AuthResponse response = client.exchange_code_for_session({"code", std::nullopt});
  EXPECT_FALSE(response.session);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(nlohmann::json::parse(stub.server.requests().at(0).body)["code_verifier"], nullptr);
}

TEST_F(AuthClientTest, SetSessionChoosesBetweenUserLookupAndRefresh) {
  struct Case {
    const char* name;
    std::string access_token;
    std::string refresh_token;
    const char* expected;  // "user", "refresh", "missing", "invalid"
  } cases[] = {
      {"live token", testing::make_jwt(static_cast<long long>(kNow) + 600), "r", "user"},
      {"expired token", testing::make_jwt(static_cast<long long>(kNow) - 1), "r", "refresh"},
      {"token expiring now", testing::make_jwt(static_cast<long long>(kNow)), "r", "refresh"},
      {"no exp claim", testing::base64url("{}") + "." + testing::base64url(R"({"sub":"x"})") + ".sig", "r", "refresh"},
      {"empty second part", "header..sig", "r", "refresh"},
      {"empty access token", "", "r", "refresh"},
      {"expired without refresh token", testing::make_jwt(static_cast<long long>(kNow) - 1), "", "missing"},
      {"no dot", "opaque", "r", "invalid"},
      {"two parts", "a.b", "r", "invalid"},
      {"four parts", "a.b.c.d", "r", "invalid"},
      {"payload not JSON", "a." + testing::base64url("nope") + ".c", "r", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.server.clear_requests();
    AuthClient client = make_client(stub.url());
    record_events(client);
    events.clear();
    std::string outcome;
    try {
      client.set_session(c.access_token, c.refresh_token);
      const auto requests = stub.server.requests();
      outcome = requests.size() == 1 && requests[0].path == "/auth/v1/user" ? "user"
                : requests.size() == 1 && requests[0].path == "/auth/v1/token" ? "refresh"
                                                                                : "other";
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].rfind("TOKEN_REFRESHED:", 0), 0u);
    } catch (const AuthSessionMissingError&) {
      outcome = "missing";
    } catch (const AuthError&) {
      outcome = "auth error";
    } catch (const std::runtime_error&) {
      outcome = "invalid";
    }
    EXPECT_EQ(outcome, c.expected);
  }
}

TEST_F(AuthClientTest, SetSessionWithLiveTokenKeepsTheGivenTokens) {
  AuthClient client = make_client(stub.url());
  const std::string token = testing::make_jwt(static_cast<long long>(kNow) + 600);
  AuthResponse response = client.set_session(token, "given-refresh");
  ASSERT_TRUE(response.session);
  EXPECT_EQ(response.session->access_token, token);
  EXPECT_EQ(response.session->refresh_token, "given-refresh");
  EXPECT_EQ(response.session->token_type, "bearer");
  EXPECT_EQ(response.session->expires_at, static_cast<long long>(kNow) + 600);
  EXPECT_EQ(response.session->expires_in, 600);
  EXPECT_EQ(response.user->id, "user-1");
}

TEST_F(AuthClientTest, SignOutVariants) {
  {
    SCOPED_TRACE("nothing held: no request, SIGNED_OUT announced");
    AuthClient client = make_client(stub.url());
    record_events(client);
    client.sign_out();
    EXPECT_EQ(stub.server.request_count(), 0u);
    EXPECT_EQ(events, (std::vector<std::string>{"SIGNED_OUT:none Bearer anon-key"}));
  }
  {
    SCOPED_TRACE("logout answered 401: ignored");
    events.clear();
    stub.server.clear_requests();
    AuthClient client = make_client(stub.url());
    client.refresh_session("r0");
    record_events(client);
    stub.server.enqueue("POST", "/auth/v1/logout", StubResponse(401, R"({"msg":"invalid JWT"})"));
    EXPECT_NO_THROW(client.sign_out());
    EXPECT_FALSE(client.held_session());
    EXPECT_EQ(events, (std::vector<std::string>{"SIGNED_OUT:none Bearer anon-key"}));
  }
  {
    SCOPED_TRACE("session about to expire: refreshed first, then signed out with the new token");
    events.clear();
    stub.server.clear_requests();
    AuthClient client = make_client(stub.url());
    stub.expires_in = 5;
    client.refresh_session("r0");
    stub.expires_in = 3600;
    record_events(client);
    client.sign_out();
    const auto requests = stub.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].path, "/auth/v1/token");
    EXPECT_EQ(requests[2].path, "/auth/v1/logout");
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer " + stub.last_access_token());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].rfind("TOKEN_REFRESHED:", 0), 0u);
  }
  {
    SCOPED_TRACE("about to expire and the refresh is rejected: no logout request");
    events.clear();
    stub.server.clear_requests();
    AuthClient client = make_client(stub.url());
    stub.expires_in = 5;
    client.refresh_session("r0");
    stub.expires_in = 3600;
    stub.server.enqueue("POST", "/auth/v1/token", StubResponse(400, R"({"error":"invalid_grant"})"));
    client.sign_out();
    EXPECT_EQ(stub.server.requests_to("POST", "/auth/v1/logout").size(), 0u);
    EXPECT_FALSE(client.held_session());
  }
  {
    SCOPED_TRACE("service unreachable: raises, keeps the session, announces nothing");
    events.clear();
    auto server = std::make_unique<StubAuthService>();
    AuthClient client = make_client(server->url());
    client.refresh_session("r0");
    record_events(client);
    server.reset();
    EXPECT_THROW(client.sign_out(), AuthRetryableError);
    EXPECT_TRUE(client.held_session());
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(AuthClientTest, ListenerErrorStopsLaterListenersAndReachesTheCaller) {
  AuthClient client = make_client(stub.url());
  client.on_auth_state_change([](const std::string&, const std::optional<AuthSession>&) {
    throw std::runtime_error("listener failed");
  });
  bool later_called = false;
  client.on_auth_state_change([&](const std::string&, const std::optional<AuthSession>&) { later_called = true; });
  EXPECT_THROW(client.refresh_session("r0"), std::runtime_error);
  EXPECT_FALSE(later_called);
  EXPECT_TRUE(client.held_session());
}

TEST_F(AuthClientTest, DatabaseAnswers) {
  AuthClient client = make_client(stub.url());
  {
    SCOPED_TRACE("a user id cannot add filter terms");
    client.table("users").select("id").eq("id", "x&id=neq.0").execute();
    const auto request = stub.server.requests().back();
    EXPECT_EQ(request.query, "select=id&id=eq.x%26id%3Dneq.0");
    EXPECT_EQ(request.params.count("id"), 1u);
    EXPECT_EQ(request.query_value("id"), "eq.x&id=neq.0");
  }
  stub.server.enqueue("GET", "/rest/v1/users", StubResponse(200, "[]"));
  EXPECT_TRUE(client.table("users").select("id").eq("id", "u").execute().data.empty());
  stub.server.enqueue("GET", "/rest/v1/users", StubResponse(200, ""));
  EXPECT_TRUE(client.table("users").select("id").eq("id", "u").execute().data.empty());
  stub.server.enqueue("GET", "/rest/v1/users",
                      StubResponse(404, R"({"message":"relation does not exist","code":"42P01","hint":null,"details":null})"));
  try {
    client.table("users").select("id").eq("id", "u").execute();
    ADD_FAILURE();
  } catch (const DatabaseApiError& e) {
    EXPECT_EQ(e.message(), "relation does not exist");
    EXPECT_EQ(e.code(), "42P01");
  }
  stub.server.enqueue("POST", "/rest/v1/rpc/update_user_app_activity", StubResponse(500, "oops", "text/plain"));
  EXPECT_THROW(client.rpc("update_user_app_activity", nlohmann::json::object()).execute(), DatabaseApiError);
  AuthClient unreachable = make_client("http://127.0.0.1:" + std::to_string(StubHttpServer::refused_port()));
  EXPECT_THROW(unreachable.table("users").select("id").eq("id", "u").execute(), HttpRequestError);
}

}  // namespace
}  // namespace quillora

// The loopback callback server against real peers: curl for each route (over both loopback
// addresses), raw sockets for slow, silent and malformed peers, the server's own thread for stops
// from inside a request.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "callback/callback_page.h"
#include "callback/callback_server.h"
#include "callback/loopback_requests.h"
#include "callback_support/callback_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/thread_wakeups.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::curl;
using testing::eventually;
using testing::free_port;
using testing::HttpReply;
using test::LogCapture;
using testing::RawConnection;
using testing::RecordingCallback;

// Begins a sign-in on `server` and returns its state, as the address for the auth service holds it.
std::string begin_sign_in(OAuthCallbackServer& server) {
  const std::string back = server.begin_pending_sign_in();
  EXPECT_EQ(back.rfind(server.callback_url() + "?state=", 0), 0u) << back;
  return back.substr(back.find("?state=") + 7);
}

// `members` as a request body, with the sign-in's state added.
std::string with_state(nlohmann::json members, const std::string& state) {
  members["state"] = state;
  return members.dump();
}

OAuthCallbackServer::Limits test_limits() {
  OAuthCallbackServer::Limits limits;
  limits.header_deadline = 1500ms;
  limits.body_deadline = 1500ms;
  limits.max_body_bytes = 8 * 1024;
  return limits;
}

// curl's "-H @file" argument for header lines too long for a command line.
class HeaderFile {
 public:
  explicit HeaderFile(const std::vector<std::string>& lines) {
    std::ofstream out(folder_ / "headers", std::ios::binary);
    for (const auto& line : lines) out << line << "\n";
  }
  std::string argument() const { return "@" + (folder_ / "headers").string(); }

 private:
  test::TempDir folder_;
};

// Requests a page of another site can send without asking first, and those it cannot send at all
// but a local program could: each must be turned away while a sign-in is pending.
struct ForeignRequest {
  std::vector<std::string> extra;
  std::string content_type;
  int status;
  std::string body;
};
std::vector<ForeignRequest> foreign_requests(const std::string& own_origin) {
  return {
      {{"-H", "Origin: https://evil.example"}, "text/plain;charset=UTF-8", 415,
       R"({"error": "Content-Type must be application/json"})"},
      {{"-H", "Origin: http://127.0.0.1:1"}, "application/json", 403, R"({"error": "Origin not allowed"})"},
      {{"-H", "Origin: https://evil.example"}, "application/json", 403, R"({"error": "Origin not allowed"})"},
      {{"-H", "Origin: null"}, "application/json", 403, R"({"error": "Origin not allowed"})"},
      {{}, "text/plain", 415, R"({"error": "Content-Type must be application/json"})"},
      {{}, "application/x-www-form-urlencoded", 415, R"({"error": "Content-Type must be application/json"})"},
      {{"-H", "Origin: " + own_origin}, "text/plain;charset=UTF-8", 415,
       R"({"error": "Content-Type must be application/json"})"},
  };
}

class CallbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<OAuthCallbackServer>("127.0.0.1", free_port(), test_limits());
    ASSERT_TRUE(server->start(callback.function()));
  }
  void TearDown() override { server.reset(); }

  std::string url(const std::string& path) const { return server->origin() + path; }

  HttpReply post_json(const std::string& path, const std::string& body, std::vector<std::string> extra = {},
                      const std::string& content_type = "application/json") {
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: " + content_type, "--data-binary", body};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(path));
    return curl(args);
  }

  static void expect_json_reply(const HttpReply& reply, int status, const std::string& body) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json");
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin").has_value());
  }

  // A sign-in begun on the test's server, and a body that carries its state.
  void begin() { state = begin_sign_in(*server); }
  std::string signed_body(nlohmann::json members) const { return with_state(std::move(members), state); }

  // Attached before the server starts: the sink list must not change while the server thread logs.
  LogCapture log{"auth.oauth_server"};
  RecordingCallback callback;
  std::unique_ptr<OAuthCallbackServer> server;
  std::string state;
};

TEST_F(CallbackServerTest, ServesTheCallbackPageForAnyTargetBeginningWithTheCallbackPath) {
  for (const std::string target : {"/auth/callback?code=abc", "/auth/callback", "/auth/callback/more#x"}) {
    const HttpReply reply = curl({url(target)});
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/html") << target;
    EXPECT_EQ(reply.header("Cache-Control").value_or(""), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(reply.header("Pragma").value_or(""), "no-cache");
    EXPECT_EQ(reply.header("Expires").value_or(""), "0");
    // No other site may show it in a frame.
    EXPECT_EQ(reply.header("Content-Security-Policy").value_or(""), "frame-ancestors 'none'");
    EXPECT_EQ(reply.header("X-Frame-Options").value_or(""), "DENY");
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin").has_value());
    EXPECT_EQ(reply.body, CallbackTemplate::get_callback_html()) << target;
  }
  EXPECT_TRUE(callback.calls().empty());
}

// A page served for a pending sign-in from which nothing comes back (a tool that only fetches
// pages, such as curl -L, or a browser that runs no scripts) is told of, once per sign-in, with
// neither the request nor the state; a hand-over, or the end of the sign-in, ends the waiting.
TEST_F(CallbackServerTest, APageServedWithoutAHandOverIsToldOfOncePerSignIn) {
  OAuthCallbackServer::Limits limits = test_limits();
  limits.hand_over_wait = 1000ms;
  server = std::make_unique<OAuthCallbackServer>("127.0.0.1", free_port(), limits);
  ASSERT_TRUE(server->start(callback.function()));
  const std::string told =
      "The callback page was served 1 s ago, but no sign-in result has come back from it; the browser that opened "
      "it must run the page's script (tools that only fetch pages, such as curl, do not)";
  const auto serve_page = [&] { EXPECT_EQ(curl({url("/auth/callback?state=" + state + "&code=fetched")}).status, 200); };
  // Nothing more is said for twice the wait (a line that is due comes within it).
  const auto expect_no_more = [&](std::size_t lines) {
    std::this_thread::sleep_for(2 * limits.hand_over_wait);
    EXPECT_EQ(log.count(told), lines) << log.all();
  };

  serve_page();  // no sign-in pending: nothing is awaited
  begin();
  serve_page();
  serve_page();  // a reload is the same visit
  ASSERT_TRUE(eventually([&] { return log.count(told) == 1; }, 5000ms)) << log.all();
  serve_page();  // told of already for this sign-in
  expect_no_more(1);

  // A hand-over that arrives (refused or not) ends the waiting, and so does the end of the sign-in.
  begin();
  serve_page();
  EXPECT_EQ(post_json("/auth/exchange", with_state({{"code", "c"}}, "another state")).status, 403);
  expect_no_more(1);
  begin();
  serve_page();
  server->end_pending_sign_in();
  expect_no_more(1);

  begin();
  serve_page();
  ASSERT_TRUE(eventually([&] { return log.count(told) == 2; }, 5000ms)) << log.all();
  EXPECT_FALSE(log.contains(state));
  EXPECT_FALSE(log.contains("fetched"));
}

TEST_F(CallbackServerTest, UnknownTargetsAndMethodsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{url("/")}, 404, "Not Found"},
      {{url("/Auth/callback")}, 404, "Not Found"},
      {{"-X", "POST", "--data-binary", "{}", url("/auth/callback")}, 404, "Not Found"},
      {{"-X", "OPTIONS", url("/auth/tokens")}, 501, ""},
      {{"-X", "PUT", "--data-binary", "{}", url("/auth/exchange")}, 501, ""},
      {{"-I", url("/auth/callback")}, 501, ""},
  };
  for (const auto& c : cases) {
    const HttpReply reply = curl(c.args);
    EXPECT_EQ(reply.status, c.status) << c.args.back();
    if (c.status == 404) {
      EXPECT_EQ(reply.body, c.body);
      EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/plain");
    }
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin").has_value());
    EXPECT_FALSE(reply.header("Access-Control-Allow-Methods").has_value());
  }
  EXPECT_TRUE(callback.calls().empty());
}

TEST_F(CallbackServerTest, CodeExchangeRepliesByWhatTheCallbackReports) {
  begin();
  callback.on_call([] { return false; });
  expect_json_reply(post_json("/auth/exchange", signed_body({{"code", "code-1"}})), 400,
                    R"({"error": "Code exchange failed"})");
  // A failed exchange leaves the server listening, and the sign-in pending, for another attempt.
  EXPECT_TRUE(server->is_running());
  EXPECT_TRUE(server->is_sign_in_pending());
  EXPECT_EQ(curl({url("/auth/callback")}).status, 200);

  callback.on_call([] { return true; });
  const HttpReply ok = post_json("/auth/exchange", signed_body({{"code", "code-2"}, {"other", 1}}));
  expect_json_reply(ok, 200, R"({"status": "success"})");
  EXPECT_EQ(ok.body.size(), 21u);
  EXPECT_FALSE(server->is_sign_in_pending());

  const auto calls = callback.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code_or_token, "code-1");
  EXPECT_FALSE(calls[0].refresh_token.has_value());
  EXPECT_EQ(calls[1].code_or_token, "code-2");
}

TEST_F(CallbackServerTest, ACodeIsTakenOnlyFromTheOwnPageWhileASignInIsPending) {
  expect_json_reply(post_json("/auth/exchange", with_state({{"code", "junk-code-5"}}, "s")), 403,
                    R"({"error": "No sign-in in progress"})");
  EXPECT_TRUE(log.contains("Code exchange refused: no sign-in is pending"));

  begin();
  const std::string code = signed_body({{"code", "junk-code-5"}});
  for (const auto& r : foreign_requests(server->origin())) {
    SCOPED_TRACE(r.content_type + (r.extra.empty() ? "" : " " + r.extra.back()));
    expect_json_reply(post_json("/auth/exchange", code, r.extra, r.content_type), r.status, r.body);
  }
  EXPECT_TRUE(callback.calls().empty());
  EXPECT_TRUE(server->is_sign_in_pending());
  EXPECT_FALSE(log.contains("junk-code-5"));

  // The page's own origin, in the spelling the browser used.
  expect_json_reply(post_json("/auth/exchange", signed_body({{"code", "real"}}), {"-H", "Origin: " + server->origin()}),
                    200, R"({"status": "success"})");
  ASSERT_EQ(callback.calls().size(), 1u);
  EXPECT_EQ(callback.calls()[0].code_or_token, "real");
}

TEST_F(CallbackServerTest, AnErrorOfTheCallbackGivesAFixedReplyAndALogLineWithoutTheCode) {
  begin();
  callback.on_call([]() -> bool { throw std::runtime_error("exchange of secret-code-77 rejected"); });
  expect_json_reply(post_json("/auth/exchange", signed_body({{"code", "secret-code-77"}})), 500,
                    R"({"error": "Code exchange failed"})");
  EXPECT_TRUE(log.contains("Code exchange raised an error: exchange of [redacted] rejected"));
  EXPECT_FALSE(log.contains("secret-code-77"));
}

TEST_F(CallbackServerTest, ExchangeBodiesThatCarryNoUsableCode) {
  begin();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  const std::string exchange = url("/auth/exchange");
  const auto posted = [&](const std::string& body) {
    return std::vector<std::string>{"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                                    exchange};
  };
  const std::vector<Case> cases = {
      {posted(signed_body({{"code", ""}})), 400, R"({"error": "No code provided"})"},
      {posted(signed_body({{"code", nullptr}})), 400, R"({"error": "No code provided"})"},
      {posted(signed_body(nlohmann::json::object())), 400, R"({"error": "No code provided"})"},
      {posted(signed_body({{"code", 12}})), 400, R"({"error": "No code provided"})"},
      {{"-X", "POST", "-H", "Content-Type: application/json", exchange}, 400, R"({"error": "Invalid JSON"})"},
      {{"-X", "POST", "-H", "Content-Type: application/json", "-H", "Content-Length: 0", exchange}, 400,
       R"({"error": "Invalid JSON"})"},
      {posted("   "), 400, R"({"error": "Invalid JSON"})"},
      {posted("code=abc"), 400, R"({"error": "Invalid JSON"})"},
      {posted("\xEF\xBB\xBF{\"code\": \"a\"}"), 400, R"({"error": "Invalid JSON"})"},
      {posted("[\"code\"]"), 500, R"({"error": "Request body is not a JSON object"})"},
      {posted("42"), 500, R"({"error": "Request body is not a JSON object"})"},
      {posted("{\"code\": \"\xFF\"}"), 500, R"({"error": "Request body is not valid UTF-8"})"},
      // GET is handled as a post of the same body.
      {{"-H", "Content-Type: application/json", exchange}, 400, R"({"error": "Invalid JSON"})"},
      {{"-X", "GET", "-H", "Content-Type: application/json", "--data-binary", signed_body({{"code", ""}}), exchange},
       400, R"({"error": "No code provided"})"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = curl(c.args);
    EXPECT_EQ(reply.status, c.status) << c.args[c.args.size() > 1 ? c.args.size() - 2 : 0];
    EXPECT_EQ(reply.body, c.body);
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin").has_value());
  }
  EXPECT_TRUE(callback.calls().empty());
}

TEST_F(CallbackServerTest, ACodeWithoutACallbackIsNotAccepted) {
  OAuthCallbackServer bare("127.0.0.1", free_port(), test_limits());
  ASSERT_TRUE(bare.start(nullptr));
  const std::string bare_state = begin_sign_in(bare);
  const HttpReply reply = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                with_state({{"code", "c"}}, bare_state), bare.origin() + "/auth/exchange"});
  expect_json_reply(reply, 400, R"({"error": "No code provided"})");
}

TEST_F(CallbackServerTest, TokenHandOverIsAcceptedOnlyWhileASignInIsPendingAndFromTheOwnOrigin) {
  const nlohmann::json tokens = {{"access_token", "acc-1"}, {"refresh_token", "ref-1"}};

  // No sign-in pending: refused, whoever asks.
  expect_json_reply(post_json("/auth/tokens", with_state(tokens, "s")), 403, R"({"error": "No sign-in in progress"})");
  EXPECT_TRUE(callback.calls().empty());

  begin();
  const std::string pair = signed_body(tokens);
  for (const auto& r : foreign_requests(server->origin())) {
    expect_json_reply(post_json("/auth/tokens", pair, r.extra, r.content_type), r.status, r.body);
  }
  EXPECT_TRUE(callback.calls().empty());
  EXPECT_FALSE(log.contains("acc-1"));
  EXPECT_FALSE(log.contains("ref-1"));

  // Only one token: nothing to adopt, answered as the page expects.
  expect_json_reply(post_json("/auth/tokens", signed_body({{"access_token", "acc-1"}})), 200, R"({"status": "success"})");
  EXPECT_TRUE(callback.calls().empty());

  // The adoption failing keeps the sign-in pending. A GET with the body is a hand-over as well.
  callback.on_call([] { return false; });
  expect_json_reply(curl({"-X", "GET", "-H", "Content-Type: application/json", "--data-binary", pair, url("/auth/tokens")}),
                    400, R"({"error": "Token hand-over failed"})");
  EXPECT_TRUE(server->is_sign_in_pending());

  callback.on_call([] { return true; });
  expect_json_reply(
      post_json("/auth/tokens", pair, {"-H", "Origin: " + server->origin()}, "application/json; charset=utf-8"),
      200, R"({"status": "success"})");
  const auto calls = callback.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].code_or_token, "acc-1");
  EXPECT_EQ(calls[1].refresh_token.value_or(""), "ref-1");

  // An accepted hand-over ends the pending sign-in: a second one is refused.
  EXPECT_FALSE(server->is_sign_in_pending());
  expect_json_reply(post_json("/auth/tokens", pair), 403, R"({"error": "No sign-in in progress"})");
  EXPECT_EQ(callback.calls().size(), 2u);
}

// A page of another site can make the browser show the callback page with a code or tokens of
// its own; only the state that the user's own sign-in brought back lets a hand-over through.
TEST_F(CallbackServerTest, AHandOverIsTakenOnlyWithTheStateOfThePendingSignIn) {
  const std::string earlier = begin_sign_in(*server);
  begin();
  ASSERT_NE(state, earlier);
  ASSERT_EQ(state.size(), 43u);
  std::string altered = state;
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  const std::vector<std::pair<std::string, nlohmann::json>> hand_overs = {
      {"/auth/exchange", {{"code", "c"}}}, {"/auth/tokens", {{"access_token", "a"}, {"refresh_token", "r"}}}};
  const std::vector<std::optional<nlohmann::json>> wrong_states = {
      std::nullopt, "", earlier, altered, state.substr(0, 42), state + "x", nullptr, 42};
  for (const auto& [path, members] : hand_overs) {
    for (const auto& wrong : wrong_states) {
      nlohmann::json body = members;
      if (wrong) body["state"] = *wrong;
      SCOPED_TRACE(path + " " + body.dump());
      expect_json_reply(post_json(path, body.dump()), 403, R"({"error": "Unknown sign-in state"})");
    }
  }
  EXPECT_TRUE(callback.calls().empty());
  EXPECT_TRUE(server->is_sign_in_pending());
  EXPECT_EQ(log.count("refused: it does not carry the state of the pending sign-in"),
            hand_overs.size() * wrong_states.size());
  for (const std::string& secret : {state, earlier, altered}) EXPECT_FALSE(log.contains(secret));

  // The sign-in's own state, then the same again once the sign-in is complete.
  expect_json_reply(post_json("/auth/tokens", signed_body(hand_overs[1].second)), 200, R"({"status": "success"})");
  ASSERT_EQ(callback.calls().size(), 1u);
  EXPECT_FALSE(server->is_sign_in_pending());
  expect_json_reply(post_json("/auth/exchange", signed_body(hand_overs[0].second)), 403,
                    R"({"error": "No sign-in in progress"})");
  EXPECT_EQ(callback.calls().size(), 1u);
}

TEST_F(CallbackServerTest, AForeignOriginIsNeverWrittenToTheLog) {
  begin();
  const std::string body = signed_body({{"code", "c"}});
  for (const std::string& origin : {std::string("http://evil.example\x1b[2J\x1b]0;owned\x07"),
                                   std::string("http://\xff\xfe\xc3\x28.example"),
                                   "http://" + std::string(6000, 'e') + ".example"}) {
    RawConnection peer(server->port());
    ASSERT_TRUE(peer.send("POST /auth/exchange HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nOrigin: " + origin +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    const HttpReply reply = testing::parse_http_reply(peer.receive_all());
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, R"({"error": "Origin not allowed"})");
  }
  EXPECT_EQ(log.count("WARNING Code exchange refused: request from another origin"), 3u) << log.all();
  const std::string written = log.all();
  for (const std::string part : {"\x1b", "\x07", "\xff", "evil", "eeee"}) {
    EXPECT_EQ(written.find(part), std::string::npos) << written;
  }
  EXPECT_TRUE(callback.calls().empty());
}

// Browsers send bodies with a Content-Length; the library would read any other body from the
// socket on the serving thread until the body deadline.
TEST_F(CallbackServerTest, RequestsWithATransferEncodingAreRefusedAtOnce) {
  begin();
  const std::string body = signed_body({{"code", "chunked"}});
  char size[16];
  std::snprintf(size, sizeof(size), "%zx", body.size());
  const std::vector<std::string> requests = {
      "POST /auth/exchange HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
          std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n",
      "GET /auth/callback HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /auth/tokens HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\n"
      "Content-Length: 2\r\n\r\n{}",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    RawConnection peer(server->port());
    ASSERT_TRUE(peer.send(request));
    const HttpReply reply = testing::parse_http_reply(peer.receive_all());
    EXPECT_EQ(reply.status, 411);
    EXPECT_EQ(reply.body, R"({"error": "Content-Length required"})");
  }
  EXPECT_TRUE(callback.calls().empty());
  EXPECT_EQ(log.count("WARNING Request refused: its body has a Transfer-Encoding instead of a Content-Length"), 3u);
}

// Each is answered as soon as it has arrived, rather than reset or left to run into its deadline.
TEST_F(CallbackServerTest, OverlongHeadsAndBareLineFeedsGetAnAnswer) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string logged;
  };
  std::string fillers;
  for (int i = 0; i < 40; ++i) fillers += "X-Filler-" + std::to_string(i) + ": " + std::string(7600, 'k') + "\r\n";
  const std::vector<Case> cases = {
      {"header block of 300 KiB", "GET /auth/callback HTTP/1.1\r\nHost: x\r\n" + fillers + "\r\n", 431,
       "WARNING Request refused: its header block is larger than 131072 bytes"},
      {"request line of 70 KiB", "GET /auth/callback?" + std::string(70000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
       "WARNING Request refused (414): request target too long"},
      {"bare line feeds", "GET /auth/callback HTTP/1.1\nHost: x\n\n", 400,
       "WARNING Request refused: a line of its header block does not end in CR LF"},
      {"a header line ending in a bare line feed", "GET /auth/callback HTTP/1.1\r\nHost: x\n\r\n", 400,
       "WARNING Request refused: a line of its header block does not end in CR LF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    RawConnection peer(server->port());
    ASSERT_TRUE(peer.send(c.request));
    const HttpReply reply = testing::parse_http_reply(peer.receive_all());
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(log.contains(c.logged)) << log.all();
    EXPECT_FALSE(log.contains("kkkk"));
    EXPECT_FALSE(log.contains("qqqq"));
  }
  EXPECT_EQ(curl({url("/auth/callback")}).status, 200);
}

TEST_F(CallbackServerTest, TheLoopbackNameOfTheOtherSpellingIsTheSameOrigin) {
  OAuthCallbackServer named("localhost", free_port(), test_limits());
  ASSERT_TRUE(named.start(callback.function()));
  const std::string pair = with_state({{"access_token", "a"}, {"refresh_token", "r"}}, begin_sign_in(named));
  const std::string target = "http://127.0.0.1:" + std::to_string(named.port()) + "/auth/tokens";
  const HttpReply reply = curl({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                               "Origin: http://127.0.0.1:" + std::to_string(named.port()), "--data-binary", pair, target});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(named.callback_url(), "http://localhost:" + std::to_string(named.port()) + "/auth/callback");
}

TEST_F(CallbackServerTest, LocalhostIsServedOnBothLoopbackAddresses) {
  OAuthCallbackServer named("localhost", free_port(), test_limits());
  ASSERT_TRUE(named.start(callback.function()));
  const std::string port = std::to_string(named.port());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"http://127.0.0.1:" + port + "/auth/callback"},
        std::vector<std::string>{"-g", "http://[::1]:" + port + "/auth/callback"},
        std::vector<std::string>{"--ipv6", named.callback_url()}, std::vector<std::string>{"--ipv4", named.callback_url()}}) {
    const HttpReply reply = curl(args);
    EXPECT_EQ(reply.status, 200) << args.back() << " (curl exit " << reply.exit_code << ")";
  }
}

TEST(CallbackServerPorts, APortTakenOnlyOnTheIpv6LoopbackIsNotFree) {
  LogCapture log("auth.oauth_server");
  const int port = free_port();
  testing::Listener other(port, "::1");
  EXPECT_FALSE(is_port_available("localhost", port));
  EXPECT_TRUE(is_port_available("127.0.0.1", port));
  OAuthCallbackServer server("localhost", port, test_limits());
  EXPECT_FALSE(server.start(nullptr));
  EXPECT_TRUE(log.contains("Port " + std::to_string(port) + " is already in use."));
  // Nothing of the failed start stays bound.
  EXPECT_TRUE(is_port_available("127.0.0.1", port));
}

TEST_F(CallbackServerTest, BodyLimits) {
  begin();
  // Larger than the cap: 413 before the callback sees anything, whether the client sends the body
  // at once or waits to be asked for it.
  const std::string big = R"({"code": ")" + std::string(9000, 'x') + R"("})";
  expect_json_reply(post_json("/auth/exchange", big, {"-H", "Expect:"}), 413, R"({"error": "Request body too large"})");
  expect_json_reply(post_json("/auth/exchange", big, {"-H", "Expect: 100-continue"}), 413,
                    R"({"error": "Request body too large"})");
  EXPECT_TRUE(callback.calls().empty());
  // Within the cap, a client that waits to be asked is asked.
  const std::string padded = signed_body({{"code", "padded"}, {"pad", std::string(4000, 'p')}});
  expect_json_reply(post_json("/auth/exchange", padded, {"-H", "Expect: 100-continue"}), 200, R"({"status": "success"})");
  ASSERT_EQ(callback.calls().size(), 1u);
  EXPECT_EQ(callback.calls()[0].code_or_token, "padded");
  begin();
  // A body that announces more than it sends: 408 once the body deadline passes.
  {
    RawConnection peer(server->port());
    ASSERT_TRUE(peer.send("POST /auth/exchange HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 100\r\n\r\n{\"code\":"));
    const HttpReply reply = testing::parse_http_reply(peer.receive_all());
    EXPECT_EQ(reply.status, 408);
    EXPECT_EQ(reply.body, R"({"error": "Request timed out"})");
  }
  // A body dripped slower than the whole-body deadline allows.
  {
    RawConnection peer(server->port());
    ASSERT_TRUE(peer.send("POST /auth/exchange HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n"));
    std::atomic<bool> done{false};
    std::thread dripper([&] {
      for (int i = 0; i < 40 && !done; ++i) {
        peer.send(" ");
        std::this_thread::sleep_for(100ms);
      }
    });
    const HttpReply reply = testing::parse_http_reply(peer.receive_all());
    done = true;
    dripper.join();
    EXPECT_EQ(reply.status, 408);
  }
  EXPECT_EQ(callback.calls().size(), 1u);
  EXPECT_EQ(post_json("/auth/exchange", signed_body({{"code", "after"}})).status, 200);
}

TEST_F(CallbackServerTest, SlowPeersAreCutAtTheirDeadlines) {
  begin();
  // Header lines trickled in: cut at the header deadline.
  {
    RawConnection peer(server->port());
    ASSERT_TRUE(peer.send("GET /auth/callback HTTP/1.1\r\n"));
    std::atomic<bool> done{false};
    std::thread trickler([&] {
      for (int i = 0; i < 60 && !done; ++i) {
        if (!peer.send("X-Filler-" + std::to_string(i) + ": x\r\n")) break;
        std::this_thread::sleep_for(100ms);
      }
    });
    const auto started = std::chrono::steady_clock::now();
    const std::string received = peer.receive_all();
    const auto held = std::chrono::steady_clock::now() - started;
    done = true;
    trickler.join();
    EXPECT_LT(held, 4s);
    EXPECT_EQ(received.find("200 OK"), std::string::npos);
    EXPECT_TRUE(log.contains("Connection closed: its request did not arrive in time"));
  }
  // An announced body far above the cap, dripped: refused once the body deadline passes.
  {
    RawConnection peer(server->port());
    ASSERT_TRUE(peer.send("POST /auth/exchange HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
    std::atomic<bool> done{false};
    std::thread dripper([&] {
      for (int i = 0; i < 80 && !done; ++i) {
        if (!peer.send("x")) break;
        std::this_thread::sleep_for(100ms);
      }
    });
    const auto started = std::chrono::steady_clock::now();
    const HttpReply reply = testing::parse_http_reply(peer.receive_all());
    const auto held = std::chrono::steady_clock::now() - started;
    done = true;
    dripper.join();
    EXPECT_LT(held, 6s);
    EXPECT_EQ(reply.status, 413);
  }
  // A peer that connects and says nothing holds up nobody.
  {
    RawConnection silent(server->port());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(curl({url("/auth/callback")}).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  }
  EXPECT_TRUE(callback.calls().empty());
  EXPECT_EQ(post_json("/auth/exchange", signed_body({{"code", "after"}})).status, 200);
}

TEST_F(CallbackServerTest, MalformedLengthsAreRefusedAtOnce) {
  begin();
  for (const std::string length_lines : {"Content-Length: -1\r\n", "Content-Length: abc\r\n", "Content-Length: 1e3\r\n",
                                         "Content-Length: +5\r\n", "Content-Length: 0x10\r\n", "Content-Length:\r\n",
                                         "Content-Length: 5, 5\r\n", "Content-Length: 5\r\nContent-Length: 6\r\n"}) {
    SCOPED_TRACE(length_lines);
    RawConnection peer(server->port());
    ASSERT_TRUE(peer.send("POST /auth/exchange HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + length_lines +
                          "\r\n{\"code\":\"c\"}"));
    const HttpReply reply = testing::parse_http_reply(peer.receive_all());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error": "Invalid Content-Length"})");
  }
  EXPECT_TRUE(callback.calls().empty());
  EXPECT_TRUE(log.contains("Request refused: its Content-Length is not one decimal number"));

  // With the limits a user's client runs with, the refusal does not wait for a body either.
  OAuthCallbackServer plain("127.0.0.1", free_port());
  ASSERT_TRUE(plain.start(callback.function()));
  RawConnection peer(plain.port());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.send("POST /auth/exchange HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"));
  EXPECT_EQ(testing::parse_http_reply(peer.receive_all()).status, 400);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(CallbackServerTest, LongCookieLinesAreAcceptedAndLongerHeadersRefusedWithAReason) {
  begin();
  // A browser sends every localhost cookie, of every port, in one line.
  const std::string cookie_line = "Cookie: session=" + std::string(64 * 1024 - 16, 'k');
  ASSERT_EQ(cookie_line.size(), 64u * 1024);
  {
    HeaderFile headers({cookie_line});
    const HttpReply page = curl({"-H", headers.argument(), url("/auth/callback?code=c")});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, CallbackTemplate::get_callback_html());
    const HttpReply exchange = post_json("/auth/exchange", signed_body({{"code", "with-cookies"}}), {"-H", headers.argument()});
    expect_json_reply(exchange, 200, R"({"status": "success"})");
    ASSERT_EQ(callback.calls().size(), 1u);
    EXPECT_EQ(callback.calls()[0].code_or_token, "with-cookies");
  }
  begin();
  struct Case {
    std::vector<std::string> lines;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{cookie_line + "K"}, "a header line is longer than 65536 bytes"},
      {{"Cookie: a=" + std::string(60000, 'K'), "Cookie: b=" + std::string(60000, 'K'), "X-More: " + std::string(20000, 'K')},
       "its header block is larger than 131072 bytes"},
      {{"Origin: http://" + std::string(9000, 'K') + ".example"}, "its origin header line is longer than 8192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    log.clear();
    HeaderFile headers(c.lines);
    const HttpReply reply = post_json("/auth/exchange", signed_body({{"code", "refused"}}), {"-H", headers.argument()});
    expect_json_reply(reply, 431, R"({"error": "Request header fields too large"})");
    EXPECT_TRUE(log.contains("WARNING Request refused: " + c.reason)) << log.all();
    EXPECT_FALSE(log.contains("KKKK"));
  }
  EXPECT_EQ(callback.calls().size(), 1u);
}

TEST_F(CallbackServerTest, SlowPeersDelayNobodyElse) {
  OAuthCallbackServer::Limits limits = test_limits();
  limits.header_deadline = 4s;
  OAuthCallbackServer patient("127.0.0.1", free_port(), limits);
  ASSERT_TRUE(patient.start(callback.function()));
  const std::string patient_state = begin_sign_in(patient);

  // Six local peers, each sending its request one byte a second.
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<RawConnection>> peers;
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 6; ++i) {
    peers.push_back(std::make_unique<RawConnection>(patient.port()));
    tricklers.emplace_back([&, peer = peers.back().get()] {
      peer->trickle("GET /auth/callback HTTP/1.1\r\nHost: x\r\n\r\n", 1s, stop);
    });
  }
  std::this_thread::sleep_for(300ms);  // every peer has begun

  const auto started = std::chrono::steady_clock::now();
  const HttpReply page = curl({patient.callback_url() + "?code=c"});
  EXPECT_EQ(page.status, 200);
  const HttpReply exchange = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                   with_state({{"code", "c"}}, patient_state), patient.origin() + "/auth/exchange"});
  EXPECT_EQ(exchange.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // The slow ones are cut at their own deadlines, all at about the same time.
  for (auto& peer : peers) EXPECT_EQ(peer->receive_all().find("200 OK"), std::string::npos);
  stop = true;
  for (auto& trickler : tricklers) trickler.join();
  EXPECT_EQ(log.count("WARNING Connection closed: its request did not arrive in time"), 6u);
}

TEST_F(CallbackServerTest, TooManyWaitingConnectionsMakeRoomForNewOnes) {
  OAuthCallbackServer::Limits limits = test_limits();
  limits.header_deadline = 10s;
  limits.max_waiting_connections = 4;
  OAuthCallbackServer crowded("127.0.0.1", free_port(), limits);
  ASSERT_TRUE(crowded.start(callback.function()));
  // A crowd of silent connections, each one pushing out the longest waiting: the log says so a
  // few times a second and then counts the rest.
  const auto crowd_began = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(std::make_unique<RawConnection>(crowded.port()));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(curl({crowded.callback_url()}).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const std::string evicted = "WARNING Connection closed: too many connections are waiting to send their request";
  ASSERT_TRUE(eventually([&] { return log.contains(evicted + " (and "); })) << log.all();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - crowd_began).count() + 1;
  EXPECT_LE(log.count(evicted), (RefusalLog::LINES_PER_SECOND + 1) * static_cast<std::size_t>(seconds + 1));
}

TEST_F(CallbackServerTest, StopFromInsideTheRequestStillSendsTheReply) {
  begin();
  callback.on_call([this] {
    server->stop();
    return true;
  });
  expect_json_reply(post_json("/auth/exchange", signed_body({{"code", "c"}})), 200, R"({"status": "success"})");
  EXPECT_FALSE(server->is_running());
  EXPECT_TRUE(eventually([&] { return log.contains("OAuth callback server loop exited"); })) << log.all();
  EXPECT_TRUE(log.contains("OAuth callback server stopped successfully")) << log.all();
  const HttpReply after = curl({url("/auth/callback")});
  EXPECT_EQ(after.exit_code, 7) << "status " << after.status << "\n" << after.body.substr(0, 200);  // refused
}

TEST(CallbackServerLifecycle, StartStopAndRestartOnTheSamePort) {
  LogCapture log("auth.oauth_server");
  const int port = free_port();
  OAuthCallbackServer server("127.0.0.1", port, test_limits());
  const std::string url = server.callback_url();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/auth/callback");
  EXPECT_EQ(server.thread_name(), "OAuthServer-127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(log.contains("Using specified port: " + std::to_string(port)));

  server.stop();
  EXPECT_TRUE(log.contains("OAuth callback server not running or already stopped"));
  EXPECT_FALSE(server.is_running());

  RecordingCallback first;
  RecordingCallback second;
  ASSERT_TRUE(server.start(first.function()));
  EXPECT_TRUE(server.is_running());
  EXPECT_TRUE(log.contains("OAuth callback server started on " + url));
  EXPECT_TRUE(server.start(second.function()));
  EXPECT_TRUE(log.contains("OAuth callback server already running"));
  const std::string state = begin_sign_in(server);
  EXPECT_EQ(curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                  with_state({{"code", "c"}}, state), server.origin() + "/auth/exchange"})
                .status,
            200);
  EXPECT_EQ(first.calls().size(), 1u);
  EXPECT_TRUE(second.calls().empty());

  // Stop from another thread while nothing is connected: quick, and the port is free again.
  const auto started = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(server.is_running());
  EXPECT_TRUE(log.contains("OAuth callback server stopped successfully"));
  EXPECT_TRUE(is_port_available("127.0.0.1", port));
  EXPECT_EQ(server.callback_url(), url);

  ASSERT_TRUE(server.start(second.function()));
  EXPECT_EQ(curl({server.origin() + "/auth/callback"}).status, 200);
  EXPECT_EQ(server.callback_url(), url);
}

TEST(CallbackServerLifecycle, AWaitingServerSleepsUntilAPeerOrItsStop) {
  LogCapture log("auth.oauth_server");
  OAuthCallbackServer server("127.0.0.1", free_port(), test_limits());
  RecordingCallback callback;
  const std::set<pid_t> before = test::thread_ids();
  ASSERT_TRUE(server.start(callback.function()));
  const std::set<pid_t> threads = test::threads_since(before);
  ASSERT_FALSE(threads.empty());
  ASSERT_TRUE(eventually([&] { return log.contains("OAuth callback server started and listening for requests"); }));
  const long woken = test::voluntary_switches(threads);
  std::this_thread::sleep_for(3s);
  // A poll with a time-out of 500 ms would wake about 6 times.
  EXPECT_LE(test::voluntary_switches(threads) - woken, 2);
  EXPECT_EQ(curl({server.origin() + "/auth/callback"}).status, 200);
  const auto started = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(log.contains("OAuth callback server stopped successfully"));
  EXPECT_TRUE(eventually([&] { return test::threads_since(before).empty(); }));  // the thread is detached
}

TEST(CallbackServerLifecycle, StopFromAnotherThreadWaitsAtMostTwoSecondsForABusyServer) {
  LogCapture log("auth.oauth_server");
  OAuthCallbackServer server("127.0.0.1", free_port(), test_limits());
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  ASSERT_TRUE(server.start([&](const std::string&, const std::optional<std::string>&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(5ms);
    return true;
  }));
  const std::string state = begin_sign_in(server);
  std::thread peer([&] {
    curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", with_state({{"code", "c"}}, state),
          server.origin() + "/auth/exchange"});
  });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  const auto started = std::chrono::steady_clock::now();
  server.stop();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 3s);
  EXPECT_TRUE(log.contains("OAuth callback server thread did not stop gracefully within timeout"));
  EXPECT_FALSE(server.is_running());
  release = true;
  peer.join();
  // The old loop ends by itself once its request is done; wait for it before the capture goes.
  EXPECT_TRUE(eventually([&] { return log.contains("OAuth callback server loop exited"); }));
}

TEST(CallbackServerLifecycle, ALoopEndedByASocketErrorIsRestartable) {
  LogCapture log("auth.oauth_server");
  const int port = free_port();
  OAuthCallbackServer server("127.0.0.1", port, test_limits());
  RecordingCallback callback;
  ASSERT_TRUE(server.start(callback.function()));
  const int fd = testing::find_listening_socket(port);
  ASSERT_GE(fd, 0);
  // Shutting the listening socket down under the loop makes accept fail as it would on a real fault.
  ::shutdown(fd, SHUT_RD);
  ASSERT_TRUE(eventually([&] { return !server.is_running(); }));
  EXPECT_TRUE(eventually([&] { return log.contains("Socket error during server operation"); }));

  ASSERT_TRUE(server.start(callback.function()));
  EXPECT_TRUE(server.is_running());
  EXPECT_EQ(curl({server.origin() + "/auth/callback"}).status, 200);
}

TEST(CallbackServerLifecycle, AGivenPortThatIsTakenMakesStartFail) {
  LogCapture log("auth.oauth_server");
  const int port = free_port();
  testing::Listener other(port);
  OAuthCallbackServer server("127.0.0.1", port, test_limits());  // a given port is not tested
  EXPECT_FALSE(server.start(nullptr));
  EXPECT_FALSE(server.is_running());
  EXPECT_TRUE(log.contains("Port " + std::to_string(port) +
                           " is already in use. OAuth callback server may already be running."));
}

TEST(CallbackServerLifecycle, PortTestLeavesNothingBound) {
  const int port = free_port();
  EXPECT_TRUE(is_port_available("127.0.0.1", port));
  EXPECT_TRUE(is_port_available("127.0.0.1", port));
  testing::Listener other(port);
  EXPECT_FALSE(is_port_available("127.0.0.1", port));
}

}  // namespace
}  // namespace quillora

// Whole sign-ins in a real browser: the authentication service behind the callback server, the
// stand-in auth service behind it, and headless Chromium going to the authorize address and
// following the service's redirect back to the callback page, as a user's browser does; with
// other pages, local programs and other local users trying to take part.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_service.h"
#include "callback/callback_server.h"
#include "callback/loopback_requests.h"
#include "callback_support/another_user.h"
#include "callback_support/browser_visit.h"
#include "callback_support/callback_test_support.h"
#include "support/log_capture.h"
#include "support/npm_test_tools.h"
#include "support/stub_auth_service.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::free_port;
using testing::posts;
using testing::SUCCESS_TEXT;
using testing::visit;
using test::LogCapture;

class CallbackBrowserSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::npm_test_tool_installed("callback-browser", "playwright-core"));
    ::setenv("LOCALAPPDATA", (folder / "localappdata").c_str(), 1);
    AuthServiceOptions options;
    options.supabase_url = stub.url();
    options.supabase_key = "anon-key";
    options.session_file = folder / "quillora_auth_token";
    const int port = free_port();
    options.make_callback_server = [port] { return std::make_unique<OAuthCallbackServer>("localhost", port); };
    service = std::make_unique<AuthService>(std::move(options));
    const SignInResult started =
        service->sign_in_with_google([this](const std::string& code_or_token, const std::optional<std::string>& refresh) {
          ++completions;
          const auto began = std::chrono::steady_clock::now();
          const bool success = (refresh ? service->handle_auth_callback(code_or_token, *refresh)
                                        : service->exchange_code_for_session(code_or_token))
                                   .success;
          completion_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
          return success;
        });
    ASSERT_TRUE(started.success);
    authorize_address = started.url.value_or("");
  }
  void TearDown() override { service->stop_callback_server(); }

  OAuthCallbackServer& server() { return service->callback_server(); }

  // Nothing that came before has signed the client in or ended its sign-in.
  void expect_sign_in_untouched() {
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(service->is_sign_in_pending());
    EXPECT_TRUE(service->code_verifier().has_value());
    EXPECT_FALSE(service->is_authenticated());
    EXPECT_TRUE(stub.server.requests_to("GET", "/auth/v1/user").empty());
    EXPECT_TRUE(stub.server.requests_to("POST", "/auth/v1/token").empty());
  }

  // The user's own sign-in, from the authorize address on, signs the client in with the session the
  // auth service issued for the user's code.
  json expect_users_sign_in_succeeds() {
    const json result = visit({{"url", authorize_address}});
    EXPECT_EQ(result["heading"], "Authentication Complete");
    EXPECT_EQ(result["status"], SUCCESS_TEXT) << result.dump().substr(0, 3000);
    EXPECT_TRUE(service->is_authenticated());
    EXPECT_FALSE(service->is_sign_in_pending());
    EXPECT_EQ(service->get_access_token(), stub.last_access_token());
    const auto exchanges = stub.server.requests_to("POST", "/auth/v1/token");
    EXPECT_EQ(exchanges.size(), 1u);
    return result;
  }

  // How long the page and the exchange of a visit waited beyond their own work (the exchange's is
  // the code exchange with the auth service and the saving of the session). A held serving thread
  // showed as 6 to 10 s; the bound leaves room for a loaded machine under a sanitizer.
  void expect_served_without_delay(const json& result, double bound_ms = 2500.0) {
    std::size_t timed = 0;
    for (const auto& request : result.value("requests", json::array())) {
      if (request.value("url", "").rfind(server().origin(), 0) != 0) continue;
      ++timed;
      ASSERT_TRUE(request["durationMs"].is_number()) << request.dump().substr(0, 300);
      const double own_work = request.value("method", "") == "POST" ? completion_ms.load() : 0.0;
      EXPECT_LT(request["durationMs"].get<double>() - own_work, bound_ms) << own_work << " " << request.dump().substr(0, 300);
    }
    EXPECT_EQ(timed, 2u) << result.dump().substr(0, 3000);  // the page and the exchange
  }

  // Attached before the server starts: the sink list must not change while the server thread logs.
  LogCapture log{"auth.oauth_server"};
  test::TempDir folder;
  testing::StubAuthService stub;
  std::unique_ptr<AuthService> service;
  std::string authorize_address;
  std::atomic<int> completions{0};
  std::atomic<double> completion_ms{0};  // how long the last exchange or adoption itself took
};

TEST_F(CallbackBrowserSignIn, CodesPostedByOthersDoNotSpoilTheUsersSignIn) {
  // A page of another site can send a simple request without asking first.
  const testing::HttpReply foreign =
      testing::curl({"-X", "POST", "-H", "Origin: https://evil.example", "-H", "Content-Type: text/plain;charset=UTF-8",
                     "--data-binary", R"({"code": "junk-code"})", server().origin() + "/auth/exchange"});
  EXPECT_EQ(foreign.status, 415);
  // A local program may post as the page would, but does not know the sign-in's state.
  const testing::HttpReply local =
      testing::curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                     R"({"code": "other-code", "state": "guessed"})", server().origin() + "/auth/exchange"});
  EXPECT_EQ(local.status, 403);
  expect_sign_in_untouched();

  expect_users_sign_in_succeeds();
  // Only the user's code reached the auth service.
  const auto exchanges = stub.server.requests_to("POST", "/auth/v1/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(json::parse(exchanges[0].body)["auth_code"].get<std::string>().rfind("issued-code-", 0), 0u);
}

// The page of another site makes the browser show the callback page with a result of its own: in
// hidden frames and in windows it opens, with the attacker's token pair or code, without a state or
// with a guessed one. The attacker's session would be accepted by the auth service.
TEST_F(CallbackBrowserSignIn, APageOfAnotherOriginCannotSignTheClientIntoItsAccount) {
  const std::string page = server().callback_url();
  const std::string pair = "#access_token=" + testing::make_jwt(4102444800LL, "attacker") +
                           "&expires_in=3600&refresh_token=attacker-refresh&token_type=bearer";
  const std::vector<std::string> framed = {page + pair, page + "?code=framed-code",
                                           page + "?state=guessed&code=framed-code", page + "?state=guessed" + pair};
  const std::vector<std::string> opened = {page + pair, page + "?code=opened-code",
                                           page + "?state=guessed&code=opened-code", page + "?state=guessed" + pair};
  std::string markup = "<!DOCTYPE html><html><body>";
  for (const auto& address : framed) markup += "<iframe src=\"" + address + "\"></iframe>";
  markup += "<script>\n";
  for (const auto& address : opened) markup += "window.open(" + json(address).dump() + ");\n";
  markup += R"(window.addEventListener('load', function () {
  setTimeout(function () {
    const done = document.createElement('div'); done.id = 'done'; document.body.appendChild(done);
  }, 500);
});
</script></body></html>)";
  testing::StubHttpServer attacker;  // 127.0.0.1 on a port of its own: another origin
  attacker.on("GET", "/attack", testing::StubResponse(200, markup, "text/html"));

  const json result = visit({{"url", attacker.url() + "/attack"}, {"waitFor", "#done"}, {"settleAll", true}});
  std::size_t pages_served = 0;
  for (const auto& request : result.value("requests", json::array())) {
    if (request.value("method", "") == "GET" && request.value("url", "").rfind(page, 0) == 0) ++pages_served;
  }
  EXPECT_EQ(pages_served, framed.size() + opened.size()) << result.dump().substr(0, 3000);
  // Framed, the page never runs; opened without a state it posts nothing; with a guessed state its
  // posts are refused.
  const auto sent = posts(result);
  EXPECT_EQ(sent.size(), 2u) << result.dump().substr(0, 3000);
  for (const auto& post : sent) {
    const std::string body = post.value("postData", "");
    EXPECT_EQ(body.find("framed"), std::string::npos) << body;
    EXPECT_EQ(json::parse(body).value("state", ""), "guessed");
    EXPECT_EQ(post["status"], 403);
  }
  expect_sign_in_untouched();
  EXPECT_EQ(log.count("refused: it does not carry the state of the pending sign-in"), 2u) << log.all();
  EXPECT_FALSE(log.contains("guessed"));
  EXPECT_FALSE(log.contains("attacker-refresh"));

  expect_users_sign_in_succeeds();
  EXPECT_FALSE(service->code_verifier().has_value());
}

// Local peers that send a chunked request: the library would read its body on the serving thread
// until the body deadline. (A crowd of connections from the user's own processes is turned away by
// pushing out the longest waiting, tested without a browser; it may push out a starved browser's
// post too, while another user's crowd is turned away at once, as tested below.)
TEST_F(CallbackBrowserSignIn, ChunkedRequestsAreRefusedWithoutDelayingTheSignIn) {
  std::vector<std::unique_ptr<testing::RawConnection>> chunked;
  for (const std::string request :
       {"GET /auth/callback HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST /auth/exchange HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"cod",
        "POST /auth/tokens HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"}) {
    chunked.push_back(std::make_unique<testing::RawConnection>(server().port()));
    ASSERT_TRUE(chunked.back()->send(request));
  }
  const json result = expect_users_sign_in_succeeds();
  expect_served_without_delay(result);
  for (auto& peer : chunked) EXPECT_EQ(testing::parse_http_reply(peer->receive_all()).status, 411);
  EXPECT_EQ(log.count("Request refused: its body has a Transfer-Encoding instead of a Content-Length"), 3u);
}

// ---- another local user (nobody; needs root) ------------------------------------------------

// A process whose arguments hold the authorize address, as xdg-open's do while it starts the
// browser; every user may read them. Ended by the destructor.
class BrowserOpener {
 public:
  explicit BrowserOpener(const std::string& address) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int nothing = ::open("/dev/null", O_RDWR);
      for (int stream : {0, 1, 2}) ::dup2(nothing, stream);
      ::execl("/usr/bin/python3", "python3", "-c", "import time; time.sleep(60)", "xdg-open", address.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~BrowserOpener() {
    ::kill(pid_, SIGTERM);
    test::end_child(pid_, std::chrono::seconds(5));
  }
  BrowserOpener(const BrowserOpener&) = delete;
  BrowserOpener& operator=(const BrowserOpener&) = delete;

 private:
  pid_t pid_ = -1;
};

const std::string ANOTHER_USERS_CONNECTION = "Connection closed: it comes from a process of another user";

// Another user reads the pending sign-in's return address, state and all, from the opener's
// arguments and posts its own token pair, and a code issued for the user's challenge, with that
// state: neither reaches the client, and the user's own sign-in then completes.
TEST_F(CallbackBrowserSignIn, AnotherUserWithTheStateFromTheBrowsersArgumentsCannotSignIn) {
  if (const std::string why = testing::AnotherUsersPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  BrowserOpener opener(authorize_address);
  stub.issue_code("their-code", service->code_challenge().value_or(""));
  testing::AnotherUsersPeer thief({"steal", std::to_string(server().port()), testing::make_jwt(4102444800LL, "attacker"),
                                   "their-refresh", "their-code"});
  const json stolen = json::parse(thief.read_line(), nullptr, false);
  if (!stolen.is_object() || !stolen.value("found", false)) {
    GTEST_SKIP() << "the arguments of other users' processes are hidden here";
  }
  EXPECT_EQ(stolen["tokens"], "closed") << stolen.dump();
  EXPECT_EQ(stolen["exchange"], "closed") << stolen.dump();
  expect_sign_in_untouched();
  EXPECT_EQ(log.count(ANOTHER_USERS_CONNECTION), 2u) << log.all();
  EXPECT_FALSE(log.contains("their-"));

  expect_users_sign_in_succeeds();
}

// Another user floods the server with connections (on both loopback addresses) while the user's
// browser shows the page again and again and then signs in: the flood is turned away as it comes,
// every page loads and neither the page nor the hand-over waits for it. (Counted among the waiting
// connections, the flood once closed about one visit in five before its request was read.) A
// machine too busy to take the flood's connections as fast as they come drops the browser's first
// packet at times, which costs it a second: the bound leaves room for that.
TEST_F(CallbackBrowserSignIn, AnotherUsersConnectionFloodDoesNotDelayTheSignIn) {
  if (const std::string why = testing::AnotherUsersPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::AnotherUsersPeer flood({"flood", std::to_string(server().port())});
  ASSERT_EQ(flood.read_line(), "flooding");
  const auto flood_began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);  // the flood is under way
  constexpr std::size_t RELOADS = 16;
  constexpr double FLOODED_BOUND_MS = 5000.0;
  const json reloads = visit(json::array_t(RELOADS, {{"url", server().callback_url()}}));
  ASSERT_EQ(reloads.size(), RELOADS);
  for (const json& reload : reloads) {
    const json requests = reload.value("requests", json::array());
    if (reload.contains("loadError") || requests.empty()) {
      ADD_FAILURE() << "the page did not load: " << reload.dump().substr(0, 300);
      continue;
    }
    EXPECT_LT(requests[0].value("durationMs", 1e9), FLOODED_BOUND_MS) << requests[0].dump().substr(0, 300);
  }
  const json result = expect_users_sign_in_succeeds();
  flood.stop();
  const long connections = std::atol(flood.read_line().c_str());
  const auto flood_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - flood_began).count() + 1;
  expect_served_without_delay(result, FLOODED_BOUND_MS);

  const std::size_t most_lines = (RefusalLog::LINES_PER_SECOND + 1) * static_cast<std::size_t>(flood_seconds + 1);
  EXPECT_GT(static_cast<std::size_t>(connections), 10 * most_lines);
  ASSERT_TRUE(testing::eventually([&] { return log.contains(ANOTHER_USERS_CONNECTION + " (and "); })) << log.all();
  EXPECT_LE(log.count(ANOTHER_USERS_CONNECTION), most_lines) << connections << " connections in " << flood_seconds << " s";
}

}  // namespace
}  // namespace quillora

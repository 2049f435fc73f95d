// The callback page in a real browser: Debian's chromium, headless, loads the page from the running
// callback server (driven by playwright-core, or plainly with --dump-dom), and the test checks both
// what the server's callback received and what the page finally shows. The whole sign-in, with the
// authentication service and the stand-in auth service behind the server, is tested the same way.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_service.h"
#include "auth/callback_page.h"
#include "auth/callback_server.h"
#include "auth/loopback_requests.h"
#include "callback_support/callback_test_support.h"
#include "support/log_capture.h"
#include "support/npm_test_tools.h"
#include "quillora/build_config.h"
#include "support/stub_auth_service.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::free_port;
using test::LogCapture;
using testing::RecordingCallback;
using testing::shell_quote;

const std::string SUCCESS_TEXT = std::string("\u2713 Success! Please return to Quillora. You will now be redirected to ") +
                                 build_config::WEBSITE_URL + " in 5 seconds...";
const std::string FINISHED_TEXT = "Authentication finished. You can now close this window.";
const std::string FAILED_TEXT = "\u274C No authentication code received. Please try logging in again.";

std::string run_capture(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, count);
  ::pclose(pipe);
  return out;
}

// Visits by playwright-core (tests/tools/callback-browser/visit.mjs): one options object gives one
// result object, an array of them the array of results (one browser for all of them).
json visit(const json& options) {
  const fs::path tool = fs::path(QUILLORA_SOURCE_DIR) / "tests/tools/callback-browser";
  const std::string out = run_capture("cd " + shell_quote(tool.string()) + " && node visit.mjs " +
                                      shell_quote(options.dump()) + " 2>&1");
  const auto line_start = out.find_last_of('\n', out.size() > 1 ? out.size() - 2 : 0);
  const std::string last = line_start == std::string::npos ? out : out.substr(line_start + 1);
  const json parsed = json::parse(last, nullptr, false);
  if (parsed.is_discarded() || parsed.type() != options.type()) {
    ADD_FAILURE() << "the browser run gave no result:\n" << out;
    return options.is_array() ? json::array() : json::object();
  }
  return parsed;
}

// The state in an address the server gave for a sign-in.
std::string state_of(const std::string& address) { return address.substr(address.find("?state=") + 7); }

std::vector<json> posts(const json& result) {
  std::vector<json> out;
  for (const auto& request : result.value("requests", json::array())) {
    if (request.value("method", "") == "POST") out.push_back(request);
  }
  return out;
}

class CallbackBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::npm_test_tool_installed("callback-browser", "playwright-core"));
    ASSERT_TRUE(fs::exists("/usr/bin/chromium"));
    server = std::make_unique<OAuthCallbackServer>("localhost", free_port());
    ASSERT_TRUE(server->start(callback.function()));
  }
  void TearDown() override { server.reset(); }

  // The checks every completed hand-over shares: the address bar was cleaned before the post, no
  // referrer went anywhere, and nothing but the page's own server was reached.
  void expect_clean_hand_over(const json& result, const std::string& path) {
    EXPECT_EQ(result.value("addressAfterScript", ""), server->callback_url());
    const auto sent = posts(result);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["url"], server->origin() + path);
    EXPECT_FALSE(sent[0]["headers"].contains("referer")) << sent[0]["headers"].dump();
    EXPECT_EQ(sent[0]["headers"].value("content-type", ""), "application/json");
    for (const auto& request : result["requests"]) EXPECT_FALSE(request["headers"].contains("referer"));
    for (const auto& address : result["outside"]) {
      const std::string text = address.get<std::string>();
      EXPECT_EQ(text.find("code"), std::string::npos) << text;
      EXPECT_EQ(text.find("token"), std::string::npos) << text;
      EXPECT_EQ(text.find("state"), std::string::npos) << text;
    }
  }

  // Attached before the server starts: the sink list must not change while the server thread logs.
  LogCapture log{"auth.oauth_server"};
  RecordingCallback callback;
  std::unique_ptr<OAuthCallbackServer> server;
};

TEST_F(CallbackBrowserTest, ACodeInTheQueryIsExchangedAndThePageRedirectsToTheWebSite) {
  const std::string back = server->begin_pending_sign_in();
  const json result = visit({{"url", back + "&code=code%2Babc+1"}, {"redirect", true}});
  const auto calls = callback.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code_or_token, "code+abc 1");
  EXPECT_FALSE(calls[0].refresh_token.has_value());
  expect_clean_hand_over(result, "/auth/exchange");
  EXPECT_EQ(json::parse(posts(result)[0]["postData"].get<std::string>()),
            json({{"code", "code+abc 1"}, {"state", state_of(back)}}));

  EXPECT_EQ(result["heading"], "Authentication Complete");
  EXPECT_EQ(result["status"], SUCCESS_TEXT);
  EXPECT_EQ(result["statusClass"], "success");
  EXPECT_EQ(result["statusColor"], "rgb(46, 204, 113)");
  EXPECT_EQ(result["spinnerDisplay"], "none");
  EXPECT_EQ(result.value("redirectedTo", json()).is_string() ? result["redirectedTo"].get<std::string>().rfind(
                                                                    build_config::WEBSITE_URL, 0)
                                                              : std::string::npos,
            0u)
      << result.dump();
}

TEST_F(CallbackBrowserTest, AFailedExchangeShowsTheFinishedText) {
  const std::string back = server->begin_pending_sign_in();
  callback.on_call([] { return false; });
  const json result = visit({{"url", back + "&code=stale"}});
  EXPECT_EQ(callback.calls().size(), 1u);
  EXPECT_EQ(result["heading"], "Authentication Complete");
  EXPECT_EQ(result["status"], FINISHED_TEXT);
  EXPECT_EQ(result["statusClass"], "success");
  EXPECT_TRUE(server->is_running());
}

TEST_F(CallbackBrowserTest, ATokenPairInTheFragmentIsHandedOverWhileASignInIsPending) {
  const std::string back = server->begin_pending_sign_in();
  const json result =
      visit({{"url", back + "#access_token=acc%2Fx.y&expires_in=3600&refresh_token=ref-1&token_type=bearer"}});
  const auto calls = callback.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code_or_token, "acc/x.y");
  EXPECT_EQ(calls[0].refresh_token.value_or(""), "ref-1");
  expect_clean_hand_over(result, "/auth/tokens");
  // The browser names its origin; it is the server's own.
  EXPECT_EQ(posts(result)[0]["headers"].value("origin", ""), server->origin());
  EXPECT_EQ(result["heading"], "Authentication Complete");
  EXPECT_EQ(result["status"], SUCCESS_TEXT);
  EXPECT_FALSE(server->is_sign_in_pending());
}

TEST_F(CallbackBrowserTest, ATokenPairThatIsNotAdoptedShowsTheFinishedText) {
  // No sign-in pending: refused by the server.
  json result = visit({{"url", server->callback_url() + "?state=s#access_token=a&refresh_token=r"}});
  EXPECT_TRUE(callback.calls().empty());
  EXPECT_EQ(posts(result).size(), 1u);
  EXPECT_EQ(result.value("addressAfterScript", ""), server->callback_url());
  EXPECT_EQ(result["heading"], "Authentication Complete");
  EXPECT_EQ(result["status"], FINISHED_TEXT);

  // Pending, but the adoption fails.
  const std::string back = server->begin_pending_sign_in();
  callback.on_call([] { return false; });
  result = visit({{"url", back + "#access_token=a&refresh_token=r"}});
  EXPECT_EQ(callback.calls().size(), 1u);
  EXPECT_EQ(result["status"], FINISHED_TEXT);
  EXPECT_EQ(result["statusClass"], "success");
}

TEST_F(CallbackBrowserTest, APostThatFailsShowsTheFinishedTextAndStillRedirects) {
  const std::string back = server->begin_pending_sign_in();
  const std::vector<std::string> suffixes = {"&code=c", "#access_token=a&refresh_token=r"};
  json visits = json::array();
  for (const auto& suffix : suffixes) visits.push_back({{"url", back + suffix}, {"abortPosts", true}, {"redirect", true}});
  const json results = visit(visits);
  ASSERT_EQ(results.size(), suffixes.size());
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    SCOPED_TRACE(suffixes[i]);
    const json& result = results[i];
    EXPECT_EQ(result["heading"], "Authentication Complete");
    EXPECT_EQ(result["status"], FINISHED_TEXT);
    EXPECT_EQ(result["spinnerDisplay"], "none");
    EXPECT_TRUE(result.value("redirectedTo", json()).is_string()) << result.dump();
  }
  EXPECT_TRUE(callback.calls().empty());
}

TEST_F(CallbackBrowserTest, AddressesWithoutAUsableResultEndInTheFailedState) {
  struct Case {
    std::string suffix;
    std::string address_after;
  };
  const std::vector<Case> cases = {
      {"", server->callback_url()},
      {"?error=access_denied&error_description=denied", server->callback_url() + "?error=access_denied&error_description=denied"},
      {"?code=#access_token=only-access", server->callback_url()},
      // A result without the state of a sign-in was not brought by the user's own sign-in.
      {"?code=c", server->callback_url()},
      {"#access_token=a&refresh_token=r", server->callback_url()},
      {"?code=c#access_token=a&refresh_token=r&state=s", server->callback_url()},
  };
  json visits = json::array();
  for (const auto& c : cases) visits.push_back({{"url", server->callback_url() + c.suffix}});
  const json results = visit(visits);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const json& result = results[i];
    SCOPED_TRACE(c.suffix);
    EXPECT_EQ(result["heading"], "Authentication Failed");
    EXPECT_EQ(result["status"], FAILED_TEXT);
    EXPECT_EQ(result["statusClass"], "error");
    EXPECT_EQ(result["statusColor"], "rgb(231, 76, 60)");
    EXPECT_EQ(result["spinnerDisplay"], "none");
    EXPECT_TRUE(posts(result).empty());
    EXPECT_EQ(result.value("addressAfterScript", ""), c.address_after);
  }
  EXPECT_TRUE(callback.calls().empty());
}

TEST_F(CallbackBrowserTest, ACodeAndATokenPairPostOnlyTheCode) {
  const std::string back = server->begin_pending_sign_in();
  const json result = visit({{"url", back + "&code=c1#access_token=a&refresh_token=r"}});
  const auto calls = callback.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code_or_token, "c1");
  EXPECT_FALSE(calls[0].refresh_token.has_value());
  expect_clean_hand_over(result, "/auth/exchange");
}

TEST_F(CallbackBrowserTest, APageFromAnotherLocalPortCannotHandOverTokens) {
  server->begin_pending_sign_in();
  const std::string target = server->origin() + "/auth/tokens";
  const std::string page = R"(<!DOCTYPE html><html><body><p id="result"></p>
<iframe name="sink" style="display:none"></iframe>
<form id="form" method="POST" enctype="text/plain" target="sink" action=")" + target + R"(">
<input name='{"access_token": "evil-a", "refresh_token": "evil-r", "x": "' value='"}'></form>
<script>
(async function () {
  const target = )" + json(target).dump() + R"(;
  const body = JSON.stringify({access_token: 'evil-a', refresh_token: 'evil-r'});
  const results = [];
  try {
    const reply = await fetch(target, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: body});
    results.push('json:' + reply.status);
  } catch (e) { results.push('json:blocked'); }
  try {
    const reply = await fetch(target, {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body: body});
    results.push('no-cors:' + reply.type);
  } catch (e) { results.push('no-cors:blocked'); }
  const frame = document.querySelector('iframe');
  await new Promise(function (resolve) { frame.onload = resolve; document.getElementById('form').submit(); setTimeout(resolve, 3000); });
  results.push('form:sent');
  document.getElementById('result').textContent = results.join(' ');
  const done = document.createElement('div'); done.id = 'done'; document.body.appendChild(done);
})();
</script></body></html>)";
  quillora::testing::StubHttpServer foreign;
  foreign.on("GET", "/attack", quillora::testing::StubResponse(200, page, "text/html"));
  const json result = visit({{"url", foreign.url() + "/attack"}, {"waitFor", "#done"}});
  EXPECT_EQ(result.value("resultText", json()).is_string() ? result["resultText"].get<std::string>() : "",
            "json:blocked no-cors:opaque form:sent")
      << result.dump();
  EXPECT_TRUE(callback.calls().empty());
  EXPECT_TRUE(server->is_sign_in_pending());
  // The simple requests did arrive and were turned away by the server itself.
  EXPECT_TRUE(log.contains("Token hand-over refused"));
}

TEST_F(CallbackBrowserTest, ABrowserWithManyLocalhostCookiesSignsIn) {
  const std::string back = server->begin_pending_sign_in();
  // Cookies ignore the port: those of every local web app come along, here 15 of nearly 4 KiB each.
  json cookies = json::array();
  for (int i = 0; i < 15; ++i) {
    cookies.push_back({{"name", "app" + std::to_string(i)}, {"value", std::string(3990, 'c')}, {"url", server->origin()}});
  }
  const json result = visit({{"url", back + "&code=cookie-code"}, {"cookies", cookies}});
  ASSERT_EQ(callback.calls().size(), 1u) << result.dump().substr(0, 2000);
  EXPECT_EQ(callback.calls()[0].code_or_token, "cookie-code");
  EXPECT_EQ(result["status"], SUCCESS_TEXT);
  // The page request carried them all (the page's own posts leave cookies out).
  ASSERT_FALSE(result["requests"].empty());
  EXPECT_EQ(result["requests"][0].value("method", ""), "GET");
  EXPECT_GT(result["requests"][0]["headers"].value("cookie", "").size(), 50000u);
}

// The whole sign-in: the authentication service behind the callback server, the stand-in auth
// service behind it, and headless Chromium going to the authorize address and following the
// service's redirect back to the callback page, as a user's browser does.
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

// Local peers that send a chunked request (the library would read its body on the serving thread
// until the body deadline) and a flood of connections (each one pushing out the longest waiting).
TEST_F(CallbackBrowserSignIn, ChunkedRequestsAndAConnectionFloodNeitherDelayTheSignInNorFloodTheLog) {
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
  std::atomic<bool> stop{false};
  std::atomic<long> connections{0};
  const int port = server().port();
  const auto flood_began = std::chrono::steady_clock::now();
  std::thread flood([&] {
    std::deque<int> held;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (!stop) {
      // About 2000 connections a second, 200 of them held open at a time.
      for (int i = 0; i < 20; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where));
        held.push_back(fd);
        ++connections;
        if (held.size() > 200) {
          ::close(held.front());
          held.pop_front();
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    for (int fd : held) ::close(fd);
  });
  std::this_thread::sleep_for(500ms);  // the flood is under way
  const json result = expect_users_sign_in_succeeds();
  stop = true;
  flood.join();
  const auto flood_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - flood_began).count() + 1;

  // How long the page and the exchange waited beyond their own work (the exchange's is the code
  // exchange with the auth service and the saving of the session). A held serving thread showed
  // as 6 to 10 s; the bound leaves room for a loaded machine under a sanitizer.
  std::size_t timed = 0;
  for (const auto& request : result.value("requests", json::array())) {
    if (request.value("url", "").rfind(server().origin(), 0) != 0) continue;
    ++timed;
    ASSERT_TRUE(request["durationMs"].is_number()) << request.dump().substr(0, 300);
    const double own_work = request.value("method", "") == "POST" ? completion_ms.load() : 0.0;
    EXPECT_LT(request["durationMs"].get<double>() - own_work, 2500.0) << own_work << " " << request.dump().substr(0, 300);
  }
  EXPECT_EQ(timed, 2u) << result.dump().substr(0, 3000);  // the page and the exchange
  for (auto& peer : chunked) EXPECT_EQ(testing::parse_http_reply(peer->receive_all()).status, 411);

  // Each second writes a few lines and then one with the count of the rest.
  const std::string evicted = "Connection closed: too many connections are waiting to send their request";
  ASSERT_TRUE(testing::eventually([&] { return log.contains(evicted + " (and "); })) << connections << "\n" << log.all();
  const std::size_t most_lines = (RefusalLog::LINES_PER_SECOND + 1) * static_cast<std::size_t>(flood_seconds + 1);
  EXPECT_GT(static_cast<std::size_t>(connections.load()), 10 * most_lines);
  EXPECT_LE(log.count(evicted), most_lines) << connections << " connections in " << flood_seconds << " s";
  EXPECT_EQ(log.count("Request refused: its body has a Transfer-Encoding instead of a Content-Length"), 3u);
}

TEST_F(CallbackBrowserTest, PlainHeadlessChromiumDumpsTheFinalPage) {
  const fs::path profile = fs::path(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") /
                           ("quillora-chromium-" + std::to_string(::getpid()));
  const auto dump = [&](const std::string& address) {
    fs::remove_all(profile);
    const std::string command =
        "/usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
        "--disable-component-update --disable-sync --user-data-dir=" + shell_quote(profile.string()) +
        " " + shell_quote("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1") +
        " --virtual-time-budget=3000 --dump-dom " + shell_quote(address) + " 2>/dev/null";
    return run_capture(command);
  };
  const std::string back = server->begin_pending_sign_in();
  const std::string exchanged = dump(back + "&code=dumped-code");
  EXPECT_NE(exchanged.find("Authentication Complete"), std::string::npos) << exchanged;
  EXPECT_NE(exchanged.find(SUCCESS_TEXT), std::string::npos);
  ASSERT_EQ(callback.calls().size(), 1u);
  EXPECT_EQ(callback.calls()[0].code_or_token, "dumped-code");

  const std::string nothing = dump(server->callback_url());
  EXPECT_NE(nothing.find("Authentication Failed"), std::string::npos) << nothing;
  EXPECT_NE(nothing.find(FAILED_TEXT), std::string::npos);
  EXPECT_EQ(callback.calls().size(), 1u);
  fs::remove_all(profile);
}

}  // namespace
}  // namespace quillora

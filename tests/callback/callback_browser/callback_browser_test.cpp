// The callback page in a real browser: Debian's chromium, headless, loads the page from the running
// callback server (driven by playwright-core, or plainly with --dump-dom), and the test checks both
// what the server's callback received and what the page finally shows.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "callback/callback_server.h"
#include "callback_support/browser_visit.h"
#include "callback_support/callback_test_support.h"
#include "quillora/build_config.h"
#include "support/log_capture.h"
#include "support/npm_test_tools.h"
#include "support/stub_http_server.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FAILED_TEXT;
using testing::FINISHED_TEXT;
using testing::NOT_RECEIVED_TEXT;
using testing::free_port;
using testing::posts;
using testing::RecordingCallback;
using testing::shell_quote;
using testing::state_of;
using testing::SUCCESS_TEXT;
using testing::visit;
using test::LogCapture;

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

// The post never reaches the client (it has gone, or closed the connection): the sign-in is still
// open there, so the page says it failed and how to try again, and stays.
TEST_F(CallbackBrowserTest, APostThatDoesNotReachTheClientShowsTheFailureAndStays) {
  const std::string back = server->begin_pending_sign_in();
  const std::vector<std::string> suffixes = {"&code=c", "#access_token=a&refresh_token=r"};
  json visits = json::array();
  for (const auto& suffix : suffixes) visits.push_back({{"url", back + suffix}, {"abortPosts", true}, {"redirect", true}});
  const json results = visit(visits);
  ASSERT_EQ(results.size(), suffixes.size());
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    SCOPED_TRACE(suffixes[i]);
    const json& result = results[i];
    EXPECT_EQ(result["heading"], "Authentication Failed");
    EXPECT_EQ(result["status"], NOT_RECEIVED_TEXT);
    EXPECT_EQ(result["statusClass"], "error");
    EXPECT_EQ(result["spinnerDisplay"], "none");
    EXPECT_EQ(result.value("addressAfterScript", ""), server->callback_url());
    EXPECT_TRUE(result["redirectedTo"].is_null()) << result.dump();
  }
  EXPECT_TRUE(callback.calls().empty());
  EXPECT_TRUE(server->is_sign_in_pending());
}

TEST_F(CallbackBrowserTest, AddressesWithoutAUsableResultEndInTheFailedState) {
  // Whatever the address held, the state above all, it leaves the address bar and the history.
  const std::vector<std::string> suffixes = {
      "",
      "?error=access_denied&error_description=denied",
      "?state=s&error=access_denied&error_description=denied",
      "?state=s",
      "?code=#access_token=only-access",
      // A result without the state of a sign-in was not brought by the user's own sign-in.
      "?code=c",
      "#access_token=a&refresh_token=r",
      "?code=c#access_token=a&refresh_token=r&state=s",
  };
  json visits = json::array();
  for (const auto& suffix : suffixes) visits.push_back({{"url", server->callback_url() + suffix}});
  const json results = visit(visits);
  ASSERT_EQ(results.size(), suffixes.size());
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    const json& result = results[i];
    SCOPED_TRACE(suffixes[i]);
    EXPECT_EQ(result["heading"], "Authentication Failed");
    EXPECT_EQ(result["status"], FAILED_TEXT);
    EXPECT_EQ(result["statusClass"], "error");
    EXPECT_EQ(result["statusColor"], "rgb(231, 76, 60)");
    EXPECT_EQ(result["spinnerDisplay"], "none");
    EXPECT_TRUE(posts(result).empty());
    EXPECT_EQ(result.value("addressAfterScript", ""), server->callback_url());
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
    return test::run_command(command);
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

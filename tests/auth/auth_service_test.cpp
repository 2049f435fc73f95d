#include "auth/auth_service.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <httplib.h>

#include "auth/file_storage.h"
#include "auth/session_manager.h"
#include "core/logger_service.h"
#include "core/python_json.h"
#include "support/counted_worker.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/stub_auth_service.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using testing::free_port;
using testing::Latch;
using testing::StubAuthService;
using testing::StubHttpServer;
using testing::StubResponse;

constexpr double kNow = 1800000000.0;

class AuthServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "auth_service_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
      new QCoreApplication(argc, argv);
    }
  }

  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/auth-service-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // Each test has its own data folder (and so its own fallback key file and session file).
    setenv("LOCALAPPDATA", (dir / "localappdata").c_str(), 1);
    std::filesystem::create_directories(dir / "localappdata");
    callback_port = free_port();
  }

  void TearDown() override {
    service.reset();
    // Let refresh workers of this test finish before its folder goes.
    eventually([&] { return running_workers == 0; });
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  AuthServiceOptions options(const std::string& url) {
    AuthServiceOptions o;
    o.supabase_url = url;
    o.supabase_key = "anon-key";
    // Generous: a loaded machine under a sanitizer answers slowly; the stalled case sets its own.
    o.http_timeout = 4s;
    o.clock = [this] { return now.load(); };
    o.session_file = dir / "quillora_auth_token";
    const int port = callback_port;
    o.make_callback_server = [port] { return std::make_unique<OAuthCallbackServer>("localhost", port); };
    o.start_refresh_worker = [this](std::function<void()> body) {
      test::start_counted_worker(running_workers, std::move(body));
    };
    return o;
  }

  AuthService& make_service(std::optional<AuthServiceOptions> o = std::nullopt) {
    service = std::make_unique<AuthService>(o ? std::move(*o) : options(stub.url()));
    return *service;
  }

  // Writes a record into the session file, as an earlier run would have left it.
  void store_record(const nlohmann::ordered_json& record) {
    SecureFileStorage storage((dir / "quillora_auth_token").string());
    storage.set_item("session", record.dump());
  }
  void store_session(const std::string& refresh_token = "stored-refresh", double expires_in = 100) {
    store_record({{"access_token", "stored-access"},
                  {"refresh_token", refresh_token},
                  {"expires_at", static_cast<long long>(kNow + expires_in)},
                  {"token_type", "bearer"},
                  {"user", {{"id", "user-1"}, {"email", "ada@example.com"}, {"user_metadata", {{"full_name", "Ada"}}}}}});
  }
  // The next token request gets `answer` only once the returned latch is released.
  std::shared_ptr<Latch> hold_next_token_answer(StubResponse answer) {
    auto hold = std::make_shared<Latch>();
    answer.hold = hold;
    stub.server.enqueue("POST", "/auth/v1/token", std::move(answer));
    return hold;
  }
  std::optional<std::string> stored_refresh_token() {
    SecureFileStorage storage((dir / "quillora_auth_token").string());
    auto text = storage.get_item("session");
    if (!text) return std::nullopt;
    auto record = nlohmann::json::parse(*text);
    if (!record["refresh_token"].is_string()) return std::nullopt;
    return record["refresh_token"].get<std::string>();
  }

  test::LogCapture log{"auth.auth_service"};
  std::filesystem::path dir;
  std::atomic<double> now{kNow};
  std::atomic<int> running_workers{0};
  int callback_port = 0;
  StubAuthService stub;
  std::unique_ptr<AuthService> service;
};

// ---------------------------------------------------------------------------------------------

TEST_F(AuthServiceTest, ConstructionRefusesMissingSettings) {
  for (auto [url, key] : {std::pair<std::string, std::string>{"", "k"}, {stub.url(), ""}}) {
    AuthServiceOptions o = options(url);
    o.supabase_key = key;
    try {
      AuthService failing(o);
      ADD_FAILURE() << "construction must fail";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "SUPABASE_URL and SUPABASE_ANON_KEY must be configured in config");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "quillora_auth_token"));
  EXPECT_EQ(stub.server.request_count(), 0u);
}

TEST_F(AuthServiceTest, NothingStoredMeansSignedOut) {
  AuthService& s = make_service();
  const auto state = s.inspect_cached_session(240);
  EXPECT_FALSE(state.access_token());
  EXPECT_FALSE(state.refresh_token());
  EXPECT_FALSE(state.expires_at());
  EXPECT_TRUE(std::isinf(state.remaining_seconds()) && state.remaining_seconds() < 0);
  EXPECT_TRUE(state.refresh_needed());
  EXPECT_FALSE(s.is_authenticated());
  EXPECT_FALSE(s.get_current_user());
  EXPECT_FALSE(s.get_access_token());
  EXPECT_EQ(stub.server.request_count(), 0u);
}

TEST_F(AuthServiceTest, InspectCachedSessionTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    nlohmann::ordered_json access_token;
    nlohmann::ordered_json expires_at;  // null: the item is left out
    double required;
    double remaining;
    bool refresh_needed;
  } cases[] = {
      {"plenty left", "a", kNow + 300, 240, 300, false},
      {"exactly the required lifetime", "a", kNow + 240, 240, 240, true},
      {"less than required", "a", kNow + 100, 240, 100, true},
      {"expired a second ago, zero required", "a", kNow - 1, 0, -1, true},
      {"expiry missing", "a", nullptr, 0, -inf, true},
      {"expiry empty text", "a", "", 0, -inf, true},
      {"expiry text that is no number", "a", "soon", 0, -inf, true},
      {"expiry text of digits", "a", "1800000500", 240, 500, false},
      {"expiry text with a fraction", "a", "1800000500.5", 240, 500.5, false},
      {"empty access token, far expiry", "", kNow + 100000, 240, 100000, true},
      {"access token missing", nullptr, kNow + 100000, 240, 100000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::ordered_json record;
    if (!c.access_token.is_null()) record["access_token"] = c.access_token;
    record["refresh_token"] = "r";
    if (!c.expires_at.is_null()) record["expires_at"] = c.expires_at;
    store_record(record);
    AuthService& s = make_service();
    const auto state = s.inspect_cached_session(c.required);
    if (std::isinf(c.remaining)) {
      EXPECT_TRUE(std::isinf(state.remaining_seconds()) && state.remaining_seconds() < 0);
    } else {
      EXPECT_NEAR(state.remaining_seconds(), c.remaining, 1e-6);
    }
    EXPECT_EQ(state.refresh_needed(), c.refresh_needed);
    EXPECT_EQ(state.refresh_token(), "r");
    if (!c.expires_at.is_null()) {
      EXPECT_EQ(state.expires_at()->dump(), c.expires_at.dump()) << "kept as stored";
    }
    // Signed in whatever the expiry: the refresh token is what counts.
    EXPECT_TRUE(s.is_authenticated());
    EXPECT_EQ(s.get_access_token(), state.access_token());
    // No user map stored: signed in without a current user.
    EXPECT_FALSE(s.get_current_user());
    service.reset();
  }
  EXPECT_EQ(stub.server.request_count(), 0u);
}

TEST_F(AuthServiceTest, RestoresTheStoredUserWithoutNetwork) {
  store_session();
  AuthService& s = make_service();
  ASSERT_TRUE(s.get_current_user());
  EXPECT_EQ(s.get_current_user()->id, "user-1");
  EXPECT_EQ(s.get_current_user()->email, "ada@example.com");
  EXPECT_EQ(s.get_current_user()->full_name(), "Ada");
  EXPECT_EQ(stub.server.request_count(), 0u);
}

// User metadata holding what has no plain JSON text here (an integer beyond 64 bits, a lone
// surrogate, both of which Python keeps) is restored and stored again as it was.
TEST_F(AuthServiceTest, UserMetadataBeyondPlainJsonIsKeptAsItIs) {
  const std::string big = "123456789012345678901234567890";
  const std::string metadata = R"({"full_name": "Ada \ud800", "n": )" + big + "}";
  {
    SecureFileStorage storage((dir / "quillora_auth_token").string());
    storage.set_item("session", R"({"access_token": "stored-access", "refresh_token": "stored-refresh", "expires_at": )" +
                                    std::to_string(static_cast<long long>(kNow + 100)) +
                                    R"(, "token_type": "bearer", "user": {"id": "user-1", "email": "ada@example.com", )"
                                    R"("user_metadata": )" + metadata + "}}");
  }
  AuthService& s = make_service();
  ASSERT_TRUE(s.get_current_user());
  EXPECT_EQ(s.get_current_user()->full_name(), "Ada \xed\xa0\x80");
  EXPECT_EQ(python_json::big_integer_text(s.get_current_user()->user_metadata["n"]), big);

  // A refresh whose answer carries the same metadata stores it with the same digits.
  nlohmann::json answer = testing::make_session_answer("new-access", "rotated-refresh", 3600);
  answer["user"]["user_metadata"] = "METADATA";
  std::string answer_text = answer.dump();
  answer_text.replace(answer_text.find("\"METADATA\""), 10, metadata);
  stub.server.enqueue("POST", "/auth/v1/token", StubResponse(200, answer_text));
  auto outcome = s.begin_token_refresh("stored-refresh")->wait(5);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->status(), TokenRefreshStatus::SUCCESS);
  const auto stored = SecureFileStorage((dir / "quillora_auth_token").string()).get_item("session");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(R"("user_metadata": {"full_name": "Ada \ud800", "n": )" + big + "}"), std::string::npos)
      << *stored;
}

TEST_F(AuthServiceTest, InvalidateClearsAndAsksForSignInEachTime) {
  store_session();
  AuthService& s = make_service();
  QSignalSpy spy(&s, &AuthService::authentication_required);
  s.invalidate_cached_session();
  s.invalidate_cached_session();
  EXPECT_EQ(spy.count(), 2);
  EXPECT_FALSE(s.is_authenticated());
  EXPECT_FALSE(s.get_current_user());
}

// ---------------------------------------------------------------------------------------------
// Refresh

struct RefreshCase {
  const char* name;
  int status;  // 0: special, see `special`
  std::string body;
  std::string content_type;
  TokenRefreshStatus expected;
  bool cleared;
  std::string log_prefix;
  std::string error;  // empty: not checked
  const char* special = "";
};

TEST_F(AuthServiceTest, RefreshClassificationTable) {
  const RefreshCase cases[] = {
      {"400", 400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})", "application/json",
       TokenRefreshStatus::AUTHENTICATION_FAILED, true, "Token refresh rejected: ", "Invalid Refresh Token"},
      {"401", 401, R"({"msg":"expired"})", "application/json", TokenRefreshStatus::AUTHENTICATION_FAILED, true,
       "Token refresh rejected: ", "expired"},
      {"403", 403, R"({"msg":"forbidden"})", "application/json", TokenRefreshStatus::AUTHENTICATION_FAILED, true,
       "Token refresh rejected: ", "forbidden"},
      {"422", 422, R"({"msg":"unprocessable"})", "application/json", TokenRefreshStatus::AUTHENTICATION_FAILED, true,
       "Token refresh rejected: ", "unprocessable"},
      {"429 JSON", 429, R"({"msg":"rate limited"})", "application/json", TokenRefreshStatus::NETWORK_ERROR, false,
       "Token refresh service failure: ", "rate limited"},
      {"500 JSON", 500, R"({"msg":"db down"})", "application/json", TokenRefreshStatus::NETWORK_ERROR, false,
       "Token refresh service failure: ", "db down"},
      {"500 HTML", 500, "<html>oops</html>", "text/html", TokenRefreshStatus::NETWORK_ERROR, false,
       "Token refresh failed unexpectedly: ", ""},
      {"502", 502, "bad gateway", "text/plain", TokenRefreshStatus::NETWORK_ERROR, false,
       "Token refresh network failure: ", ""},
      {"503", 503, R"({"msg":"unavailable"})", "application/json", TokenRefreshStatus::NETWORK_ERROR, false,
       "Token refresh network failure: ", ""},
      {"504", 504, "", "text/plain", TokenRefreshStatus::NETWORK_ERROR, false, "Token refresh network failure: ", ""},
      {"200 without a session", 200, R"({"user":{"id":"user-1"}})", "application/json",
       TokenRefreshStatus::AUTHENTICATION_FAILED, true, "Token refresh rejected: ", "Auth session missing!"},
      {"refused port", 0, "", "", TokenRefreshStatus::NETWORK_ERROR, false, "Token refresh network failure: ", "",
       "refused"},
      {"stalled past the time-out", 0, "", "", TokenRefreshStatus::NETWORK_ERROR, false,
       "Token refresh network failure: ", "", "stalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    store_session();
    StubHttpServer server;
    std::string url = server.url();
    if (std::string(c.special) == "refused") {
      url = "http://127.0.0.1:" + std::to_string(free_port());
    } else if (std::string(c.special) == "stalled") {
      StubResponse slow(200, testing::make_session_answer("a", "r").dump());
      slow.delay = 10s;
      server.on("POST", "/auth/v1/token", slow);
    } else {
      server.on("POST", "/auth/v1/token", StubResponse(c.status, c.body, c.content_type));
    }
    AuthServiceOptions o = options(url);
    o.http_timeout = 400ms;
    AuthService& s = make_service(std::move(o));
    QObject receiver;
    std::vector<std::pair<TokenRefreshOperationPtr, TokenRefreshOutcomePtr>> received;
    QObject::connect(&s, &AuthService::refresh_completed, &receiver,
                     [&](TokenRefreshOperationPtr op, TokenRefreshOutcomePtr out) {
                       EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
                       received.emplace_back(op, out);
                     });
    const auto start = std::chrono::steady_clock::now();
    auto operation = s.begin_token_refresh("stored-refresh");
    auto outcome = operation->wait(5);
    ASSERT_TRUE(outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(outcome->status(), c.expected);
    EXPECT_FALSE(outcome->access_token());
    EXPECT_FALSE(outcome->refresh_token());
    EXPECT_FALSE(outcome->expires_at());
    ASSERT_TRUE(outcome->error());
    if (!c.error.empty()) {
      EXPECT_EQ(*outcome->error(), c.error);
    }
    EXPECT_TRUE(log.contains("WARNING " + c.log_prefix)) << "expected a warning starting with " << c.log_prefix;
    EXPECT_EQ(s.is_authenticated(), !c.cleared);
    EXPECT_EQ(s.get_current_user().has_value(), !c.cleared);
    // The signal follows, queued to this thread, with the very operation and outcome.
    for (int i = 0; i < 500 && received.empty(); ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, operation);
    EXPECT_EQ(received[0].second, outcome);
    service.reset();
  }
}

TEST_F(AuthServiceTest, SuccessfulRefreshStoresTheRotatedSessionBeforeTheOutcomeIsVisible) {
  store_session("stored-refresh");
  AuthServiceOptions o = options(stub.url());
  o.start_refresh_worker = nullptr;  // the service's own worker, with its thread name
  AuthService& s = make_service(std::move(o));
  std::optional<std::string> stored_when_signalled;
  std::thread::id signal_thread;
  std::string signal_thread_name;
  std::atomic<bool> signalled{false};  // published last, so the values above are whole when it is seen
  QObject::connect(
      &s, &AuthService::refresh_completed, &s,
      [&](TokenRefreshOperationPtr, TokenRefreshOutcomePtr) {
        stored_when_signalled = stored_refresh_token();
        signal_thread = std::this_thread::get_id();
        char name[32] = {0};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        signal_thread_name = name;
        signalled = true;
      },
      Qt::DirectConnection);
  auto hold = std::make_shared<Latch>();
  stub.server.on("POST", "/auth/v1/token", StubHttpServer::Handler([&](const testing::RecordedRequest&) {
                   StubResponse answer(200, testing::make_session_answer("new-access", "rotated-refresh", 3600).dump());
                   answer.hold = hold;
                   return answer;
                 }));
  auto operation = s.begin_token_refresh("stored-refresh");
  auto waiter = std::async(std::launch::async, [&] {
    auto outcome = operation->wait(5);
    return std::make_pair(outcome, stored_refresh_token());
  });
  ASSERT_TRUE(hold->wait_for_waiters(1));
  EXPECT_FALSE(operation->is_complete());
  hold->release();
  auto [outcome, stored_when_woken] = waiter.get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status(), TokenRefreshStatus::SUCCESS);
  EXPECT_EQ(outcome->access_token(), "new-access");
  EXPECT_EQ(outcome->refresh_token(), "rotated-refresh");
  EXPECT_EQ(outcome->expires_at(), static_cast<long long>(kNow) + 3600);
  EXPECT_FALSE(outcome->error());
  EXPECT_EQ(stored_when_woken, "rotated-refresh");
  ASSERT_TRUE(eventually([&] { return signalled.load(); })) << "no signal came";
  EXPECT_EQ(stored_when_signalled, "rotated-refresh");
  EXPECT_NE(signal_thread, std::this_thread::get_id());
  EXPECT_EQ(signal_thread_name, AuthService::REFRESH_THREAD_KERNEL_NAME);
  EXPECT_EQ(s.get_current_user()->id, "user-1");
  EXPECT_FALSE(log.contains("new-access"));
  EXPECT_FALSE(log.contains("rotated-refresh"));
}

TEST_F(AuthServiceTest, SingleFlightSharesOneRequestAndOneOutcome) {
  store_session();
  AuthService& s = make_service();
  auto hold = hold_next_token_answer(StubResponse(200, testing::make_session_answer("a1", "r1").dump()));

  auto first = s.begin_token_refresh("stored-refresh");
  auto second = s.begin_token_refresh("other-token");
  auto third = s.begin_token_refresh("third-token");
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, third);
  ASSERT_TRUE(hold->wait_for_waiters(1));
  std::vector<std::future<TokenRefreshOutcomePtr>> waiters;
  for (auto& op : {first, second, third}) {
    waiters.push_back(std::async(std::launch::async, [op] { return op->wait(5); }));
  }
  hold->release();
  std::vector<TokenRefreshOutcomePtr> outcomes;
  for (auto& w : waiters) outcomes.push_back(w.get());
  ASSERT_TRUE(outcomes[0]);
  EXPECT_EQ(outcomes[0], outcomes[1]);
  EXPECT_EQ(outcomes[0], outcomes[2]);
  auto requests = stub.server.requests_to("POST", "/auth/v1/token");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["refresh_token"], "stored-refresh");

  // After completion a call starts a new refresh, even after a success.
  auto fourth = s.begin_token_refresh("r1");
  EXPECT_NE(fourth, first);
  ASSERT_TRUE(fourth->wait(5));
  requests = stub.server.requests_to("POST", "/auth/v1/token");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["refresh_token"], "r1");
}

TEST_F(AuthServiceTest, RefreshFinishingAfterSignOutDoesNotSignTheUserBackIn) {
  store_session();
  AuthService& s = make_service();
  auto hold =
      hold_next_token_answer(StubResponse(200, testing::make_session_answer("late-access", "late-refresh").dump()));
  auto operation = s.begin_token_refresh("stored-refresh");
  ASSERT_TRUE(hold->wait_for_waiters(1));
  EXPECT_TRUE(s.sign_out().success);
  hold->release();
  auto outcome = operation->wait(5);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status(), TokenRefreshStatus::AUTHENTICATION_FAILED);
  EXPECT_FALSE(outcome->access_token());
  EXPECT_FALSE(s.is_authenticated());
  EXPECT_FALSE(s.get_current_user());
  EXPECT_FALSE(stored_refresh_token());
}

TEST_F(AuthServiceTest, RejectionAfterSignOutAndNewSignInKeepsTheNewSession) {
  store_session();
  AuthService& s = make_service();
  auto hold = hold_next_token_answer(
      StubResponse(400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})"));
  auto operation = s.begin_token_refresh("stored-refresh");
  ASSERT_TRUE(hold->wait_for_waiters(1));
  s.sign_out();
  store_session("new-sign-in-refresh");
  hold->release();
  auto outcome = operation->wait(5);
  ASSERT_TRUE(outcome);
  // The rejection was of the old session; whoever waited gets the one signed in since.
  EXPECT_EQ(outcome->status(), TokenRefreshStatus::SUCCESS);
  EXPECT_EQ(outcome->access_token(), "stored-access");
  EXPECT_EQ(stored_refresh_token(), "new-sign-in-refresh");
}

TEST_F(AuthServiceTest, ARefreshThatOutlivesASignOutAndANewSignInLeavesTheNewSessionAlone) {
  store_session();
  AuthService& s = make_service();
  QObject receiver;
  std::vector<TokenRefreshOutcomePtr> signalled;
  QObject::connect(&s, &AuthService::refresh_completed, &receiver,
                   [&](TokenRefreshOperationPtr, TokenRefreshOutcomePtr outcome) { signalled.push_back(outcome); });

  auto hold = std::make_shared<Latch>();
  stub.refresh_hold = hold;
  auto operation = s.begin_token_refresh("stored-refresh");
  ASSERT_TRUE(hold->wait_for_waiters(1));
  stub.refresh_hold.reset();
  const std::string late_access = stub.last_access_token();  // what the held answer carries

  // Meanwhile the user signs out and signs in again, here as someone else.
  ASSERT_TRUE(s.sign_out().success);
  stub.user_object = testing::make_user("user-2", "bo@example.com", "Bo");
  ASSERT_TRUE(s.sign_in_with_google([](const std::string&, const std::optional<std::string>&) { return true; }).success);
  stub.issue_code("code-2", *s.code_challenge());
  ASSERT_TRUE(s.exchange_code_for_session("code-2").success);
  const std::string new_access = stub.last_access_token();
  const std::string new_refresh = stub.last_refresh_token();

  hold->release();
  auto outcome = operation->wait(5);
  ASSERT_TRUE(outcome);
  // Whoever waited goes on with the session signed in since.
  EXPECT_EQ(outcome->status(), TokenRefreshStatus::SUCCESS);
  EXPECT_EQ(outcome->access_token(), new_access);
  for (int i = 0; i < 500 && signalled.empty(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(signalled.size(), 1u);
  EXPECT_EQ(signalled[0], outcome);

  // The late session is nobody's: not held, not sent, not stored.
  ASSERT_TRUE(s.supabase().held_session());
  EXPECT_EQ(s.supabase().held_session()->access_token, new_access);
  EXPECT_EQ(stored_refresh_token(), new_refresh);
  EXPECT_EQ(s.get_current_user()->id, "user-2");
  stub.server.clear_requests();
  s.update_app_activity(s.get_current_user(), "0.2.1");
  const auto activity = stub.server.requests_to("POST", "/rest/v1/rpc/update_user_app_activity");
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].header("Authorization"), "Bearer " + new_access);

  // The next sign-out ends the new session at the service.
  ASSERT_TRUE(s.sign_out().success);
  const auto logout = stub.server.requests_to("POST", "/auth/v1/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].header("Authorization"), "Bearer " + new_access);
  EXPECT_TRUE(stub.is_revoked(new_refresh));
}

TEST_F(AuthServiceTest, WorkerThatCannotStartCompletesItsOperation) {
  store_session();
  AuthServiceOptions o = options(stub.url());
  int starts = 0;
  o.start_refresh_worker = [&starts](std::function<void()>) {
    ++starts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  AuthService& s = make_service(std::move(o));
  QSignalSpy spy(&s, &AuthService::refresh_completed);
  auto operation = s.begin_token_refresh("stored-refresh");
  ASSERT_TRUE(operation->is_complete());
  EXPECT_EQ(operation->outcome()->status(), TokenRefreshStatus::NETWORK_ERROR);
  EXPECT_TRUE(operation->outcome()->error());
  // Reported after the caller holds the operation, not from inside the call.
  EXPECT_EQ(spy.count(), 0);
  ASSERT_TRUE(spy.wait(30000));
  EXPECT_EQ(spy.at(0).at(0).value<TokenRefreshOperationPtr>(), operation);
  // The slot is not stuck: the next call tries again.
  auto next = s.begin_token_refresh("stored-refresh");
  EXPECT_NE(next, operation);
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(s.is_authenticated()) << "a network failure keeps the stored session";
  EXPECT_EQ(stub.server.request_count(), 0u);
}

TEST_F(AuthServiceTest, ServiceDestroyedDuringRefreshIsNotTouchedByTheWorker) {
  store_session();
  AuthService& s = make_service();
  auto hold = hold_next_token_answer(StubResponse(200, testing::make_session_answer("a1", "r1").dump()));
  auto operation = s.begin_token_refresh("stored-refresh");
  ASSERT_TRUE(hold->wait_for_waiters(1));
  service.reset();
  hold->release();
  auto outcome = operation->wait(5);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status(), TokenRefreshStatus::SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Sign-in

// The sign-in's state in an authorize address: the value of "state" in its return address.
std::string state_in(const std::optional<std::string>& address) {
  const std::string text = address.value_or("");
  const auto at = text.find("%3Fstate%3D");
  if (at == std::string::npos) return {};
  const auto begin = at + 11;
  return text.substr(begin, text.find('&', begin) - begin);
}

// The authorize address: the return address is the callback address with the sign-in's state.
std::string expected_address(const std::string& base, int port, const std::string& state, const std::string& challenge) {
  return base + "/auth/v1/authorize?provider=google&redirect_to=http%3A//localhost%3A" + std::to_string(port) +
         "/auth/callback%3Fstate%3D" + state + "&code_challenge=" + challenge + "&code_challenge_method=S256";
}

TEST_F(AuthServiceTest, SignInWithoutCallbackBuildsTheAddressAndStartsNothing) {
  AuthService& s = make_service();
  SignInResult result = s.sign_in_with_google();
  ASSERT_TRUE(result.success);
  ASSERT_TRUE(s.code_verifier() && s.code_challenge());
  EXPECT_EQ(*s.code_challenge(), testing::s256(*s.code_verifier()));
  EXPECT_EQ(result.url, expected_address(stub.url(), callback_port, state_in(result.url), *s.code_challenge()));
  EXPECT_EQ(state_in(result.url).size(), 43u);
  EXPECT_FALSE(result.user);
  EXPECT_FALSE(result.error);
  EXPECT_FALSE(s.callback_server().is_running());
  EXPECT_EQ(stub.server.request_count(), 0u);
  EXPECT_TRUE(log.contains("Generated PKCE pair for enhanced security"));
}

TEST_F(AuthServiceTest, SecondSignInKeepsTheServerAndReplacesTheChallengeAndTheState) {
  AuthService& s = make_service();
  int first_calls = 0;
  SignInResult first = s.sign_in_with_google([&](const std::string&, const std::optional<std::string>&) {
    ++first_calls;
    return true;
  });
  ASSERT_TRUE(first.success);
  EXPECT_TRUE(s.callback_server().is_running());
  const std::string first_challenge = *s.code_challenge();
  SignInResult second = s.sign_in_with_google([](const std::string&, const std::optional<std::string>&) { return true; });
  ASSERT_TRUE(second.success);
  EXPECT_NE(*s.code_challenge(), first_challenge);
  EXPECT_EQ(second.url, expected_address(stub.url(), callback_port, state_in(second.url), *s.code_challenge()));
  EXPECT_EQ(first.url, expected_address(stub.url(), callback_port, state_in(first.url), first_challenge));
  // Each sign-in has a state of its own.
  EXPECT_EQ(state_in(second.url).size(), 43u);
  EXPECT_NE(state_in(second.url), state_in(first.url));

  // A code issued for the first address no longer matches the stored verifier.
  stub.issue_code("old-code", first_challenge);
  const auto verifier = s.code_verifier();
  SignInResult exchange = s.exchange_code_for_session("old-code");
  EXPECT_FALSE(exchange.success);
  EXPECT_EQ(exchange.error, "code challenge does not match previously saved code verifier");
  EXPECT_TRUE(s.callback_server().is_running()) << "a failed exchange keeps listening";
  EXPECT_FALSE(s.is_authenticated());
  // ... and the sign-in stays pending with its verifier, so the code of the second address works.
  EXPECT_EQ(s.code_verifier(), verifier);
  EXPECT_TRUE(s.is_sign_in_pending());
  EXPECT_TRUE(s.callback_server().is_sign_in_pending());
  stub.issue_code("new-code", *s.code_challenge());
  SignInResult second_exchange = s.exchange_code_for_session("new-code");
  EXPECT_TRUE(second_exchange.success) << second_exchange.error.value_or("");
  EXPECT_FALSE(s.code_verifier());
  EXPECT_FALSE(s.is_sign_in_pending());
  EXPECT_TRUE(s.is_authenticated());
}

TEST_F(AuthServiceTest, RejectedCodesLeaveTheSignInPendingUntilTheRealCodeComes) {
  AuthService& s = make_service();
  ASSERT_TRUE(s.sign_in_with_google([](const std::string&, const std::optional<std::string>&) { return true; }).success);
  const auto verifier = s.code_verifier();
  // A code the service never issued, and one issued for another sign-in's challenge.
  stub.issue_code("foreign-code", testing::s256("someone-elses-verifier"));
  for (const std::string code : {"junk-code", "foreign-code"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(s.exchange_code_for_session(code).success);
    EXPECT_EQ(s.code_verifier(), verifier);
    EXPECT_TRUE(s.is_sign_in_pending());
    EXPECT_FALSE(s.is_authenticated());
  }
  stub.issue_code("real-code", *s.code_challenge());
  SignInResult result = s.exchange_code_for_session("real-code");
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(stored_refresh_token(), stub.last_refresh_token());
  EXPECT_EQ(nlohmann::json::parse(stub.server.requests_to("POST", "/auth/v1/token").back().body)["code_verifier"],
            *verifier);
}

TEST_F(AuthServiceTest, CodeExchangeCompletesTheSignIn) {
  AuthService& s = make_service();
  ASSERT_TRUE(s.sign_in_with_google([](const std::string&, const std::optional<std::string>&) { return true; }).success);
  stub.issue_code("code-1", *s.code_challenge());
  SignInResult result = s.exchange_code_for_session("code-1");
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.user->email, "ada@example.com");
  EXPECT_EQ(s.get_current_user()->id, "user-1");
  EXPECT_EQ(stored_refresh_token(), stub.last_refresh_token());
  EXPECT_TRUE(s.is_authenticated());
  EXPECT_FALSE(s.code_verifier());
  EXPECT_FALSE(s.is_sign_in_pending());
  EXPECT_FALSE(s.callback_server().is_running());
  EXPECT_TRUE(log.contains("Using PKCE code_verifier for secure token exchange"));
  EXPECT_TRUE(log.contains("User confirmed in database: ada@example.com"));
  const auto rows = stub.server.requests_to("GET", "/rest/v1/users");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].query, "select=id&id=eq.user-1");
  EXPECT_EQ(rows[0].header("Authorization"), "Bearer " + stub.last_access_token());
}

TEST_F(AuthServiceTest, ExchangeWithoutStoredVerifierIsRejectedByTheService) {
  AuthService& s = make_service();
  stub.issue_code("code-1", testing::s256("someone-elses-verifier"));
  SignInResult result = s.exchange_code_for_session("code-1");
  EXPECT_FALSE(result.success);
  EXPECT_FALSE(log.contains("Using PKCE code_verifier"));
  EXPECT_EQ(nlohmann::json::parse(stub.server.requests().at(0).body)["code_verifier"], nullptr);
}

TEST_F(AuthServiceTest, ExchangeAnswerWithoutSessionIsAFailure) {
  store_session();
  AuthService& s = make_service();
  ASSERT_TRUE(s.sign_in_with_google().success);
  stub.server.enqueue("POST", "/auth/v1/token", StubResponse(200, R"({"user":{"id":"intruder"}})"));
  SignInResult result = s.exchange_code_for_session("code-1");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Auth session missing!");
  EXPECT_EQ(s.get_current_user()->id, "user-1") << "the user stays as it was";
  EXPECT_EQ(stored_refresh_token(), "stored-refresh");
  EXPECT_TRUE(s.code_verifier()) << "the sign-in stays pending";
}

TEST_F(AuthServiceTest, TokenHandOverNeedsASignInStartedHere) {
  AuthService& s = make_service();
  const std::string token = testing::make_jwt(static_cast<long long>(kNow) + 3600);
  SignInResult refused = s.handle_auth_callback(token, "handed-refresh");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "No sign-in in progress");
  EXPECT_EQ(stub.server.request_count(), 0u);
  EXPECT_FALSE(s.is_authenticated());

  ASSERT_TRUE(s.sign_in_with_google([](const std::string&, const std::optional<std::string>&) { return true; }).success);
  ASSERT_TRUE(s.code_verifier());
  SignInResult adopted = s.handle_auth_callback(token, "handed-refresh");
  ASSERT_TRUE(adopted.success) << adopted.error.value_or("");
  EXPECT_EQ(adopted.user->id, "user-1");
  EXPECT_EQ(stored_refresh_token(), "handed-refresh");
  EXPECT_FALSE(s.code_verifier()) << "a completed sign-in forgets its PKCE pair";
  EXPECT_FALSE(s.code_challenge());
  EXPECT_FALSE(s.callback_server().is_running());
  EXPECT_EQ(stub.server.requests_to("GET", "/auth/v1/user").size(), 1u);
  EXPECT_TRUE(stub.server.requests_to("GET", "/rest/v1/users").empty());

  // The sign-in is complete: a second pair is refused.
  SignInResult again = s.handle_auth_callback(token, "another-refresh");
  EXPECT_FALSE(again.success);
  EXPECT_EQ(stored_refresh_token(), "handed-refresh");
}

TEST_F(AuthServiceTest, HandOverWhoseRefreshYieldsNoSessionIsAFailure) {
  AuthService& s = make_service();
  ASSERT_TRUE(s.sign_in_with_google([](const std::string&, const std::optional<std::string>&) { return true; }).success);
  stub.server.enqueue("POST", "/auth/v1/token", StubResponse(200, R"({"user":{"id":"x"}})"));
  SignInResult result = s.handle_auth_callback(testing::make_jwt(static_cast<long long>(kNow) - 10), "r");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Auth session missing!");
  EXPECT_TRUE(s.callback_server().is_running());
  EXPECT_TRUE(s.is_sign_in_pending());
  s.stop_callback_server();
}

TEST_F(AuthServiceTest, CodeThroughTheRealCallbackServer) {
  AuthService& s = make_service();
  std::promise<SignInResult> delivered;
  SignInResult start = s.sign_in_with_google([&](const std::string& code, const std::optional<std::string>& refresh) {
    SignInResult result = refresh ? s.handle_auth_callback(code, *refresh) : s.exchange_code_for_session(code);
    delivered.set_value(result);
    return result.success;
  });
  ASSERT_TRUE(start.success);
  // The auth service sends the browser back to the sign-in's return address, the code added to its query.
  httplib::Client auth(stub.url());
  auto redirect = auth.Get(start.url->substr(stub.url().size()));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  const std::string location = redirect->get_header_value("Location");
  const std::string state = state_in(start.url);
  const std::string page = "http://localhost:" + std::to_string(callback_port) + "/auth/callback?code=";
  ASSERT_EQ(location.rfind(page, 0), 0u) << location;
  const auto state_at = location.find("&state=");
  ASSERT_NE(state_at, std::string::npos) << location;
  EXPECT_EQ(location.substr(state_at), "&state=" + state);
  const std::string code = location.substr(page.size(), state_at - page.size());

  httplib::Client browser("localhost", callback_port);
  browser.set_read_timeout(5, 0);
  auto answer =
      browser.Post("/auth/exchange", nlohmann::json{{"code", code}, {"state", state}}.dump(), "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  auto future = delivered.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(future.get().success);
  EXPECT_EQ(stored_refresh_token(), stub.last_refresh_token());
  EXPECT_TRUE(eventually([&] { return !s.callback_server().is_running(); })) << "the callback server still runs";
}

TEST_F(AuthServiceTest, NoFreePortFailsTheSignInUntilOneIsFree) {
  AuthServiceOptions o = options(stub.url());
  int attempts = 0;
  const int port = callback_port;
  o.make_callback_server = [&attempts, port]() -> std::unique_ptr<OAuthCallbackServer> {
    if (++attempts == 1) throw std::runtime_error("Port not available. All preferred ports are in use");
    return std::make_unique<OAuthCallbackServer>("localhost", port);
  };
  AuthService& s = make_service(std::move(o));
  auto callback = [](const std::string&, const std::optional<std::string>&) { return true; };
  SignInResult failed = s.sign_in_with_google(callback);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error,
            "Unable to start authentication server. All preferred ports are in use. Please close applications "
            "using ports 8088, 7070, 5555, or 9090.");
  EXPECT_FALSE(s.code_verifier());
  EXPECT_TRUE(log.contains("Failed to initialize OAuth callback server: Port not available"));
  SignInResult second = s.sign_in_with_google(callback);
  EXPECT_TRUE(second.success);
  EXPECT_EQ(attempts, 2);
  s.stop_callback_server();
}

TEST_F(AuthServiceTest, ServerThatCannotStartFailsTheSignInAndLeavesThePair) {
  StubHttpServer occupant;  // holds the chosen port
  AuthServiceOptions o = options(stub.url());
  const int port = occupant.port();
  o.make_callback_server = [port] { return std::make_unique<OAuthCallbackServer>("127.0.0.1", port); };
  AuthService& s = make_service(std::move(o));
  ASSERT_TRUE(s.sign_in_with_google().success);
  const auto verifier = s.code_verifier();
  SignInResult result = s.sign_in_with_google([](const std::string&, const std::optional<std::string>&) { return true; });
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Failed to start callback server");
  EXPECT_EQ(s.code_verifier(), verifier);
}

TEST_F(AuthServiceTest, StopBeforeAnyServerMakesNone) {
  AuthServiceOptions o = options(stub.url());
  int made = 0;
  o.make_callback_server = [&made] {
    ++made;
    return std::make_unique<OAuthCallbackServer>("localhost", free_port());
  };
  AuthService& s = make_service(std::move(o));
  s.stop_callback_server();
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(log.contains("OAuth callback server already stopped or not running"));
}

// ---------------------------------------------------------------------------------------------
// Sign-out and database records

TEST_F(AuthServiceTest, SignOutVariants) {
  {
    SCOPED_TRACE("after a plain start with a stored session: its token is signed out, everything cleared");
    store_session();
    AuthService& s = make_service();
    ASSERT_TRUE(s.sign_in_with_google().success);
    SignInResult result = s.sign_out();
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.url || result.user || result.error);
    ASSERT_EQ(stub.server.request_count(), 1u);
    EXPECT_EQ(stub.server.requests()[0].path, "/auth/v1/logout");
    EXPECT_EQ(stub.server.requests()[0].header("Authorization"), "Bearer stored-access");
    EXPECT_FALSE(s.is_authenticated());
    EXPECT_FALSE(s.get_current_user());
    EXPECT_FALSE(s.code_verifier());
    EXPECT_FALSE(s.is_sign_in_pending());
    EXPECT_TRUE(log.contains("Session and PKCE state cleared"));
    service.reset();
  }
  {
    SCOPED_TRACE("already signed out: nothing sent, still success");
    log.clear();
    stub.server.clear_requests();
    AuthService& s = make_service();
    EXPECT_TRUE(s.sign_out().success);
    EXPECT_EQ(stub.server.request_count(), 0u);
    EXPECT_TRUE(log.contains("Session and PKCE state cleared"));
    service.reset();
  }
  {
    SCOPED_TRACE("after a refresh in this run: the logout request carries the held token");
    store_session();
    AuthService& s = make_service();
    ASSERT_TRUE(s.begin_token_refresh("stored-refresh")->wait(5));
    stub.server.clear_requests();
    EXPECT_TRUE(s.sign_out().success);
    const auto logout = stub.server.requests_to("POST", "/auth/v1/logout");
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0].header("Authorization"), "Bearer " + stub.last_access_token());
    EXPECT_FALSE(s.is_authenticated());
    service.reset();
  }
  {
    SCOPED_TRACE("service unreachable after a refresh: warning, cleared, success");
    log.clear();
    store_session();
    auto other = std::make_unique<StubAuthService>();
    AuthService& s = make_service(options(other->url()));
    ASSERT_TRUE(s.begin_token_refresh("stored-refresh")->wait(5));
    ASSERT_TRUE(s.is_authenticated());
    other.reset();
    EXPECT_TRUE(s.sign_out().success);
    EXPECT_TRUE(log.contains("WARNING Remote sign-out failed; clearing local session: "));
    EXPECT_FALSE(s.is_authenticated());
    EXPECT_FALSE(s.get_current_user());
  }
}

TEST_F(AuthServiceTest, SignOutAfterARestartEndsTheSessionAtTheService) {
  // Signed in in an earlier run.
  make_service();
  ASSERT_TRUE(service->sign_in_with_google().success);
  stub.issue_code("code-1", *service->code_challenge());
  ASSERT_TRUE(service->exchange_code_for_session("code-1").success);
  const std::string access = stub.last_access_token();
  const std::string refresh = stub.last_refresh_token();
  service.reset();
  const auto copy = dir / "copied_auth_token";
  std::filesystem::copy_file(dir / "quillora_auth_token", copy);

  // This run: the session lives only in the store.
  AuthService& s = make_service();
  ASSERT_FALSE(s.supabase().held_session());
  stub.server.clear_requests();
  ASSERT_TRUE(s.sign_out().success);
  const auto logout = stub.server.requests_to("POST", "/auth/v1/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].query, "scope=global");
  EXPECT_EQ(logout[0].header("Authorization"), "Bearer " + access);
  EXPECT_TRUE(stub.server.requests_to("POST", "/auth/v1/token").empty()) << "the stored token was still good";
  EXPECT_FALSE(s.is_authenticated());
  EXPECT_FALSE(log.contains("Remote sign-out failed"));
  service.reset();

  // A copy of the session file no longer signs anybody in.
  AuthServiceOptions o = options(stub.url());
  o.session_file = copy;
  AuthService& from_copy = make_service(std::move(o));
  auto outcome = from_copy.begin_token_refresh(refresh)->wait(5);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status(), TokenRefreshStatus::AUTHENTICATION_FAILED);
}

TEST_F(AuthServiceTest, AnExpiredStoredSessionIsRefreshedForTheSignOutOnly) {
  store_session("stored-refresh", -60);
  AuthService& s = make_service();
  auto hold = std::make_shared<Latch>();
  StubResponse held_logout(204, "", "text/plain");
  held_logout.hold = hold;
  stub.server.enqueue("POST", "/auth/v1/logout", held_logout);
  auto signing_out = std::async(std::launch::async, [&] { return s.sign_out(); });
  ASSERT_TRUE(hold->wait_for_waiters(1));
  // The refreshed session serves the sign-out request and is never stored.
  const auto refresh = stub.server.requests_to("POST", "/auth/v1/token");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(refresh[0].body)["refresh_token"], "stored-refresh");
  EXPECT_EQ(stored_refresh_token(), "stored-refresh");
  const auto logout = stub.server.requests_to("POST", "/auth/v1/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].header("Authorization"), "Bearer " + stub.last_access_token());
  hold->release();
  EXPECT_TRUE(signing_out.get().success);
  EXPECT_FALSE(stored_refresh_token());
}

TEST_F(AuthServiceTest, AFailedRemoteSignOutOfAStoredSessionIsLoggedAndClearsLocally) {
  struct Case {
    const char* name;
    std::function<void(StubAuthService&)> script;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"logout refused", [](StubAuthService& stub) {
         stub.server.enqueue("POST", "/auth/v1/logout", StubResponse(500, R"({"msg":"database unavailable"})"));
       }, "WARNING Remote sign-out failed; clearing local session: database unavailable"},
      {"service unreachable", [](StubAuthService& stub) { stub.server.shutdown(); },
       "WARNING Remote sign-out failed; clearing local session: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    StubAuthService other;
    store_session();
    AuthService& s = make_service(options(other.url()));
    c.script(other);
    EXPECT_TRUE(s.sign_out().success);
    EXPECT_TRUE(log.contains(c.logged)) << log.all();
    EXPECT_FALSE(log.contains("stored-access"));
    EXPECT_FALSE(s.is_authenticated());
    EXPECT_FALSE(s.get_current_user());
    service.reset();
  }
}

TEST_F(AuthServiceTest, ActivityRecordCarriesTheBearerOfThisRun) {
  store_session();
  AuthService& s = make_service();
  s.update_app_activity(std::nullopt, "0.2.1");
  EXPECT_EQ(stub.server.request_count(), 0u);
  EXPECT_FALSE(log.contains("app activity"));

  s.update_app_activity(s.get_current_user(), "0.2.1");
  auto calls = stub.server.requests_to("POST", "/rest/v1/rpc/update_user_app_activity");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer anon-key");
  EXPECT_EQ(nlohmann::json::parse(calls[0].body), (nlohmann::json{{"user_uuid", "user-1"}, {"app_version", "0.2.1"}}));
  EXPECT_TRUE(log.contains("Updated app activity for ada@example.com - version 0.2.1"));

  ASSERT_TRUE(s.begin_token_refresh("stored-refresh")->wait(5));
  s.update_app_activity(s.get_current_user(), "0.2.1");
  calls = stub.server.requests_to("POST", "/rest/v1/rpc/update_user_app_activity");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer " + stub.last_access_token());

  stub.server.enqueue("POST", "/rest/v1/rpc/update_user_app_activity",
                      StubResponse(404, R"({"message":"function not found","code":"PGRST202"})"));
  EXPECT_NO_THROW(s.update_app_activity(s.get_current_user(), "0.2.1"));
  EXPECT_TRUE(log.contains("ERROR Failed to update app activity: function not found"));
}

TEST_F(AuthServiceTest, UserRowCheckOutcomes) {
  AuthService& s = make_service();
  AuthUser user = AuthUser::from_json(testing::make_user("id&select=*", "eve@example.com"));
  stub.server.enqueue("GET", "/rest/v1/users", StubResponse(200, "[]"));
  s.ensure_user_exists(user);
  EXPECT_TRUE(log.contains("WARNING User not yet in database (trigger may be processing): eve@example.com"));
  const auto rows = stub.server.requests_to("GET", "/rest/v1/users");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].query, "select=id&id=eq.id%26select%3D%2A");
  EXPECT_EQ(rows[0].params.count("select"), 1u);

  stub.server.enqueue("GET", "/rest/v1/users", StubResponse(401, R"({"message":"JWT expired","code":"PGRST301"})"));
  EXPECT_NO_THROW(s.ensure_user_exists(user));
  EXPECT_TRUE(log.contains("ERROR Failed to verify user exists: JWT expired"));

  AuthUser without_id;
  EXPECT_NO_THROW(s.ensure_user_exists(without_id));
  EXPECT_NO_THROW(s.update_app_activity(without_id, "0.2.1"));
  EXPECT_EQ(stub.server.requests_to("GET", "/rest/v1/users").size(), 2u);
}

}  // namespace
}  // namespace quillora

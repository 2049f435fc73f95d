#include "auth/token_refresh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

namespace quillora {
namespace {

using namespace std::chrono_literals;

TokenRefreshOutcomePtr success_outcome() {
  return std::make_shared<const TokenRefreshOutcome>(TokenRefreshStatus::SUCCESS, "access", "refresh", 1234);
}

TEST(TokenRefreshRecordsTest, OutcomeWithStatusAloneHasNoOtherFields) {
  const TokenRefreshOutcome outcome(TokenRefreshStatus::AUTHENTICATION_FAILED);
  EXPECT_EQ(outcome.status(), TokenRefreshStatus::AUTHENTICATION_FAILED);
  EXPECT_FALSE(outcome.access_token());
  EXPECT_FALSE(outcome.refresh_token());
  EXPECT_FALSE(outcome.expires_at());
  EXPECT_FALSE(outcome.error());
  const auto failure = TokenRefreshOutcome::failure(TokenRefreshStatus::NETWORK_ERROR, "Token refresh timed out");
  EXPECT_EQ(failure.error(), "Token refresh timed out");
  EXPECT_FALSE(failure.access_token());
}

TEST(TokenRefreshRecordsTest, NothingStoredState) {
  const auto state = CachedSessionState::empty();
  EXPECT_FALSE(state.access_token());
  EXPECT_FALSE(state.refresh_token());
  EXPECT_FALSE(state.expires_at());
  EXPECT_TRUE(std::isinf(state.remaining_seconds()) && state.remaining_seconds() < 0);
  EXPECT_TRUE(state.refresh_needed());
}

TEST(TokenRefreshOperationTest, PendingOperationNeverBlocksOnNonPositiveWait) {
  TokenRefreshOperation operation;
  EXPECT_FALSE(operation.is_complete());
  EXPECT_EQ(operation.outcome(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(operation.wait(0), nullptr);
  EXPECT_EQ(operation.wait(-5), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(TokenRefreshOperationTest, CompletedOperationAnswersAtOnceWithTheSameRecord) {
  TokenRefreshOperation operation;
  const auto outcome = success_outcome();
  operation._set_outcome(outcome);
  EXPECT_TRUE(operation.is_complete());
  EXPECT_EQ(operation.wait(0), outcome);
  EXPECT_EQ(operation.wait(100), outcome);
  EXPECT_EQ(operation.outcome(), outcome);
  // The outcome never changes once stored.
  operation._set_outcome(std::make_shared<const TokenRefreshOutcome>(TokenRefreshStatus::NETWORK_ERROR));
  EXPECT_EQ(operation.outcome(), outcome);
}

TEST(TokenRefreshOperationTest, OneCompletionReleasesEveryWaiterWithOneRecord) {
  TokenRefreshOperation operation;
  auto waiter = [&] { return operation.wait(30); };
  auto first = std::async(std::launch::async, waiter);
  auto second = std::async(std::launch::async, waiter);
  auto third = std::async(std::launch::async, waiter);
  std::this_thread::sleep_for(50ms);
  const auto outcome = success_outcome();
  operation._set_outcome(outcome);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(third.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get(), outcome);
  EXPECT_EQ(second.get(), outcome);
  EXPECT_EQ(third.get(), outcome);
}

TEST(TokenRefreshOperationTest, TimedOutWaitLeavesTheOperationToCompleteLater) {
  TokenRefreshOperation operation;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(operation.wait(0.05), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_FALSE(operation.is_complete());
  const auto outcome = success_outcome();
  operation._set_outcome(outcome);
  EXPECT_TRUE(operation.is_complete());
  EXPECT_EQ(operation.outcome(), outcome);
}

}  // namespace
}  // namespace quillora

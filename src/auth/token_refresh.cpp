#include "auth/token_refresh.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace quillora {

const char* to_string(TokenRefreshStatus status) {
  switch (status) {
    case TokenRefreshStatus::SUCCESS:
      return "SUCCESS";
    case TokenRefreshStatus::AUTHENTICATION_FAILED:
      return "AUTHENTICATION_FAILED";
    case TokenRefreshStatus::NETWORK_ERROR:
      return "NETWORK_ERROR";
  }
  return "UNKNOWN";
}

TokenRefreshOutcome::TokenRefreshOutcome(TokenRefreshStatus status, std::optional<std::string> access_token,
                                         std::optional<std::string> refresh_token,
                                         std::optional<std::int64_t> expires_at, std::optional<std::string> error)
    : status_(status),
      access_token_(std::move(access_token)),
      refresh_token_(std::move(refresh_token)),
      expires_at_(expires_at),
      error_(std::move(error)) {}

TokenRefreshOutcome TokenRefreshOutcome::failure(TokenRefreshStatus status, std::string error) {
  return TokenRefreshOutcome(status, std::nullopt, std::nullopt, std::nullopt, std::move(error));
}

CachedSessionState::CachedSessionState(std::optional<std::string> access_token,
                                       std::optional<std::string> refresh_token,
                                       std::optional<nlohmann::json> expires_at, double remaining_seconds,
                                       bool refresh_needed)
    : access_token_(std::move(access_token)),
      refresh_token_(std::move(refresh_token)),
      expires_at_(std::move(expires_at)),
      remaining_seconds_(remaining_seconds),
      refresh_needed_(refresh_needed) {}

CachedSessionState CachedSessionState::empty() {
  return CachedSessionState(std::nullopt, std::nullopt, std::nullopt, -std::numeric_limits<double>::infinity(),
                            true);
}

TokenRefreshOutcomePtr TokenRefreshOperation::outcome() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _outcome;
}

TokenRefreshOutcomePtr TokenRefreshOperation::wait(double timeout) const {
  if (!is_complete()) {
    if (!(timeout > 0.0)) {
      return nullptr;
    }
    // Bound absurd time-outs so the deadline arithmetic cannot overflow.
    const double bounded = std::min(timeout, 365.0 * 24 * 3600);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(bounded));
    std::unique_lock<std::mutex> lock(_event_mutex);
    if (!_event.wait_until(lock, deadline, [this] { return is_complete(); })) {
      return nullptr;
    }
  }
  return outcome();
}

void TokenRefreshOperation::_set_outcome(TokenRefreshOutcomePtr outcome) {
  {
    std::lock_guard<std::mutex> guard(_lock);
    if (_outcome_stored) {
      return;  // an outcome, once stored, never changes
    }
    _outcome_stored = true;
    _outcome = std::move(outcome);
  }
  {
    // Set under the event mutex so a waiter cannot miss the notification between test and sleep.
    std::lock_guard<std::mutex> guard(_event_mutex);
    _completed.store(true, std::memory_order_release);
  }
  _event.notify_all();
}

}  // namespace quillora

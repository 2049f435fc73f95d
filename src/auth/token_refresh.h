#pragma once

// Token state shared between the authentication service and the dictation pipeline: the refresh
// status, the immutable result records and the handle of the one refresh in flight.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QMetaType>
#include <nlohmann/json.hpp>

namespace quillora {

// Time-out of each phase of every request to the auth service; a refresh waiter adds one second.
inline constexpr int TOKEN_REFRESH_TIMEOUT_SECONDS = 10;

enum class TokenRefreshStatus {
  SUCCESS = 1,
  AUTHENTICATION_FAILED = 2,
  NETWORK_ERROR = 3,
};

const char* to_string(TokenRefreshStatus status);

// Result of one refresh (or of a failed dictation step). Built once, then only read, so it is
// shared across threads without a lock.
class TokenRefreshOutcome {
 public:
  explicit TokenRefreshOutcome(TokenRefreshStatus status,
                               std::optional<std::string> access_token = std::nullopt,
                               std::optional<std::string> refresh_token = std::nullopt,
                               std::optional<std::int64_t> expires_at = std::nullopt,
                               std::optional<std::string> error = std::nullopt);

  static TokenRefreshOutcome failure(TokenRefreshStatus status, std::string error);

  TokenRefreshStatus status() const { return status_; }
  const std::optional<std::string>& access_token() const { return access_token_; }
  const std::optional<std::string>& refresh_token() const { return refresh_token_; }
  const std::optional<std::int64_t>& expires_at() const { return expires_at_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  TokenRefreshStatus status_;
  std::optional<std::string> access_token_;
  std::optional<std::string> refresh_token_;
  std::optional<std::int64_t> expires_at_;
  std::optional<std::string> error_;
};

using TokenRefreshOutcomePtr = std::shared_ptr<const TokenRefreshOutcome>;

// The stored session measured against one required token lifetime.
class CachedSessionState {
 public:
  CachedSessionState(std::optional<std::string> access_token, std::optional<std::string> refresh_token,
                     std::optional<nlohmann::json> expires_at, double remaining_seconds, bool refresh_needed);

  // Nothing stored: no tokens, minus infinity left, refresh needed.
  static CachedSessionState empty();

  const std::optional<std::string>& access_token() const { return access_token_; }
  const std::optional<std::string>& refresh_token() const { return refresh_token_; }
  // As stored (a number, or the text it was stored as).
  const std::optional<nlohmann::json>& expires_at() const { return expires_at_; }
  double remaining_seconds() const { return remaining_seconds_; }
  bool refresh_needed() const { return refresh_needed_; }

 private:
  std::optional<std::string> access_token_;
  std::optional<std::string> refresh_token_;
  std::optional<nlohmann::json> expires_at_;
  double remaining_seconds_;
  bool refresh_needed_;
};

// Handle of one token refresh. Any number of threads may wait on it; the single completion
// releases them all and each reads the same outcome record.
class TokenRefreshOperation {
 public:
  TokenRefreshOperation() = default;
  TokenRefreshOperation(const TokenRefreshOperation&) = delete;
  TokenRefreshOperation& operator=(const TokenRefreshOperation&) = delete;

  bool is_complete() const { return _completed.load(std::memory_order_acquire); }
  TokenRefreshOutcomePtr outcome() const;
  // Blocks until complete or until `timeout` seconds have passed; null when the time ran out.
  // A wait that runs out leaves the operation as it is.
  TokenRefreshOutcomePtr wait(double timeout) const;

  // Called once per operation, by the refresh worker: stores the outcome, then releases waiters.
  void _set_outcome(TokenRefreshOutcomePtr outcome);

 private:
  std::atomic<bool> _completed{false};
  mutable std::mutex _event_mutex;
  mutable std::condition_variable _event;
  mutable std::mutex _lock;  // guards _outcome only
  TokenRefreshOutcomePtr _outcome;
  bool _outcome_stored = false;
};

using TokenRefreshOperationPtr = std::shared_ptr<TokenRefreshOperation>;

}  // namespace quillora

Q_DECLARE_METATYPE(quillora::TokenRefreshOperationPtr)
Q_DECLARE_METATYPE(quillora::TokenRefreshOutcomePtr)
Q_DECLARE_METATYPE(quillora::TokenRefreshOutcome)

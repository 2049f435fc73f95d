#pragma once

// The client's one gateway to the hosted auth service: PKCE sign-in, session restore from the
// encrypted store, single-flight token refresh, sign-out and the user-activity record.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "auth/auth_client.h"
#include "callback/callback_server.h"
#include "auth/pkce.h"
#include "auth/token_refresh.h"

namespace quillora {

class SessionManager;

// Result of a sign-in operation (and of sign-out, which sets only `success`).
struct SignInResult {
  bool success = false;
  std::optional<std::string> url;
  std::optional<AuthUser> user;
  std::optional<std::string> error;

  static SignInResult failure(std::string message) {
    SignInResult result;
    result.error = std::move(message);
    return result;
  }
};

// Construction settings. The defaults are the build's configuration; tests shorten the time-outs,
// move the clock, give the store its own file and stand in for the callback server.
struct AuthServiceOptions {
  std::string supabase_url;
  std::string supabase_key;
  std::chrono::milliseconds http_timeout{std::chrono::seconds(TOKEN_REFRESH_TIMEOUT_SECONDS)};
  WallClock clock;                                  // seconds since the epoch; system clock when empty
  std::optional<std::filesystem::path> session_file;  // the store's default file when absent
  std::function<std::unique_ptr<OAuthCallbackServer>()> make_callback_server;  // default constructor
  // Starts the refresh worker running the given body; throws when no thread can be started.
  std::function<void(std::function<void()>)> start_refresh_worker;

  static AuthServiceOptions from_build_config();
};

class AuthService : public QObject {
  Q_OBJECT

 public:
  // Kernel thread name of the refresh worker (at most 15 characters); logs use the full name.
  static constexpr const char* REFRESH_THREAD_NAME = "quillora-token-refresh";
  static constexpr const char* REFRESH_THREAD_KERNEL_NAME = "quillora-token-";

  // Throws std::invalid_argument("SUPABASE_URL and SUPABASE_ANON_KEY must be configured in config")
  // when either setting is empty; failures of the auth client or the store pass through.
  AuthService();
  explicit AuthService(AuthServiceOptions options);
  ~AuthService() override;

  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // --- stored session (no network)
  CachedSessionState inspect_cached_session(double required_token_lifetime_seconds) const;
  bool is_authenticated() const;
  std::optional<AuthUser> get_current_user() const;
  std::optional<std::string> get_access_token() const;
  void clear_cached_session();
  void invalidate_cached_session();

  // --- single-flight refresh
  TokenRefreshOperationPtr begin_token_refresh(const std::string& refresh_token);

  // --- sign-in
  SignInResult sign_in_with_google(AuthCallback callback_func = nullptr);
  SignInResult exchange_code_for_session(const std::string& code);
  SignInResult handle_auth_callback(const std::string& access_token, const std::string& refresh_token);
  // Made on first use; throws std::runtime_error when no preferred port is free.
  OAuthCallbackServer& callback_server();
  bool start_callback_server(AuthCallback callback_func);
  void stop_callback_server();
  PkcePair _generate_pkce_pair() const;

  // --- sign-out and database records
  SignInResult sign_out();
  void ensure_user_exists(const AuthUser& user);
  void update_app_activity(const std::optional<AuthUser>& user, const std::string& app_version);

  // --- fields
  const std::string& supabase_url() const;
  const std::string& supabase_key() const;
  AuthClient& supabase();
  SessionManager& session_manager();
  std::optional<std::string> code_verifier() const;
  std::optional<std::string> code_challenge() const;
  TokenRefreshOperationPtr refresh_operation() const;
  bool is_sign_in_pending() const;

 signals:
  void refresh_completed(quillora::TokenRefreshOperationPtr operation, quillora::TokenRefreshOutcomePtr outcome);
  void authentication_required();

 public:
  struct State;  // shared with the refresh worker, which may outlive a call

 private:
  std::shared_ptr<State> _state;
};

}  // namespace quillora

#include "auth/auth_service.h"

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <QMetaObject>

#include "auth/session_manager.h"
#include "core/config.h"
#include "core/logger_service.h"

namespace quillora {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("auth.auth_service");
  return instance;
}

void register_meta_types() {
  static std::once_flag once;
  std::call_once(once, [] {
    qRegisterMetaType<TokenRefreshOperationPtr>("quillora::TokenRefreshOperationPtr");
    qRegisterMetaType<TokenRefreshOutcomePtr>("quillora::TokenRefreshOutcomePtr");
  });
}

void start_detached_refresh_worker(std::function<void()> body) {
  std::thread worker([body = std::move(body)] {
    pthread_setname_np(pthread_self(), AuthService::REFRESH_THREAD_KERNEL_NAME);
    body();
  });
  worker.detach();
}

// Seconds since the epoch from a stored expiry: a number, or a text holding a decimal number.
std::optional<double> expiry_as_number(const nlohmann::json& value) {
  if (value.is_number()) {
    const double number = value.get<double>();
    return std::isnan(number) ? std::nullopt : std::optional<double>(number);
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r') ++begin;
    if (*begin == '\0') {
      return std::nullopt;
    }
    char* end = nullptr;
    const double number = std::strtod(begin, &end);
    while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
    if (end == begin || (end && *end != '\0') || std::isnan(number)) {
      return std::nullopt;
    }
    return number;
  }
  return std::nullopt;
}

std::optional<std::string> text_item(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Converted value by value, so what has no plain JSON text (an integer beyond 64 bits) stays as it is.
nlohmann::json to_plain_json(const nlohmann::ordered_json& value) { return nlohmann::json(value); }

// The session record that the store keeps, from a session of the auth client.
nlohmann::ordered_json session_record(const AuthSession& session) {
  nlohmann::ordered_json record;
  record["access_token"] = session.access_token;
  record["refresh_token"] = session.refresh_token;
  record["expires_at"] = session.expires_at;
  record["token_type"] = session.token_type;
  if (session.user) {
    nlohmann::ordered_json user;
    user["id"] = session.user->id ? nlohmann::ordered_json(*session.user->id) : nlohmann::ordered_json();
    user["email"] = session.user->email ? nlohmann::ordered_json(*session.user->email) : nlohmann::ordered_json();
    user["user_metadata"] = nlohmann::ordered_json(session.user->user_metadata);
    record["user"] = std::move(user);
  } else {
    record["user"] = nullptr;
  }
  return record;
}

bool is_rejection_status(std::optional<int> status) {
  return status && (*status == 400 || *status == 401 || *status == 403 || *status == 422);
}

}  // namespace

struct AuthService::State {
  std::string supabase_url;
  std::string supabase_key;
  WallClock clock;
  std::shared_ptr<HttpClient> http_client;
  std::shared_ptr<AuthClient> supabase;
  std::shared_ptr<FileStorage> storage;
  std::unique_ptr<SessionManager> session_manager;
  std::function<std::unique_ptr<OAuthCallbackServer>()> make_callback_server;
  std::function<void(std::function<void()>)> start_refresh_worker;

  // Sign-in state shared by the Qt thread, the callback server's thread and the refresh worker.
  mutable std::mutex data_mutex;
  std::optional<AuthUser> current_user;
  std::optional<std::string> code_verifier;
  std::optional<std::string> code_challenge;
  bool sign_in_pending = false;

  // Serialises writes of the stored session. Held only around store calls (local file work),
  // never around a request or a signal.
  std::mutex store_mutex;

  // Counts sign-outs. A refresh adopts its session only under this lock and only while the count is
  // the one it began with, so a session that outlived a sign-out never becomes the client's again.
  // Taken before store_mutex where both are held.
  std::mutex generation_mutex;
  std::uint64_t session_generation = 0;

  std::mutex server_mutex;
  std::unique_ptr<OAuthCallbackServer> callback_server;

  std::mutex _refresh_lock;  // guards _refresh_operation only
  TokenRefreshOperationPtr _refresh_operation;

  // Lets a refresh worker emit on the service while it exists, and the destructor wait for an
  // emission in progress.
  std::mutex owner_mutex;
  std::condition_variable owner_cv;
  AuthService* owner = nullptr;
  int emitting = 0;

  void set_current_user(std::optional<AuthUser> user) {
    std::lock_guard<std::mutex> guard(data_mutex);
    current_user = std::move(user);
  }

  void save_session(const AuthSession& session) { session_manager->save_session(session_record(session)); }

  // Removes the stored session and forgets the user; with a generation, only when no sign-out
  // happened since that generation was taken.
  bool clear_store(std::optional<std::uint64_t> generation = std::nullopt) {
    std::lock_guard<std::mutex> generation_guard(generation_mutex);
    if (generation && *generation != session_generation) {
      return false;
    }
    std::lock_guard<std::mutex> guard(store_mutex);
    session_manager->clear_session();
    set_current_user(std::nullopt);
    return true;
  }

  std::uint64_t current_generation() {
    std::lock_guard<std::mutex> guard(generation_mutex);
    return session_generation;
  }

  CachedSessionState inspect_cached_session(double required_token_lifetime_seconds) const;
  std::optional<AuthSession> stored_session() const;

  void _on_auth_change(const std::string& event, const std::optional<AuthSession>& session) {
    if (event == "SIGNED_IN") {
      logger()->info("Auth event: SIGNED_IN. Session updated (login).");
      if (!session) {
        logger()->warn("SIGNED_IN event received but session is None.");
        return;
      }
      logger()->info("Persisting new session to secure storage.");
      std::lock_guard<std::mutex> guard(store_mutex);
      save_session(*session);
      set_current_user(session->user);
    } else if (event == "TOKEN_REFRESHED") {
      if (!session) {
        logger()->warn("TOKEN_REFRESHED event received but session is None.");
        return;
      }
      logger()->info("Auth event: TOKEN_REFRESHED. Session refreshed, new expiry: {}",
                     format_expiration_timestamp(session->expires_at));
      std::lock_guard<std::mutex> guard(store_mutex);
      logger()->info("Persisting refreshed session to secure storage.");
      save_session(*session);
      set_current_user(session->user);
    } else if (event == "SIGNED_OUT") {
      logger()->info("Auth event: SIGNED_OUT. Clearing persisted session.");
      std::lock_guard<std::mutex> guard(store_mutex);
      session_manager->clear_session();
      set_current_user(std::nullopt);
    }
  }

  void emit_refresh_completed(const TokenRefreshOperationPtr& operation, const TokenRefreshOutcomePtr& outcome) {
    AuthService* service = nullptr;
    {
      std::lock_guard<std::mutex> guard(owner_mutex);
      service = owner;
      if (!service) {
        return;
      }
      ++emitting;
    }
    try {
      emit service->refresh_completed(operation, outcome);
    } catch (...) {
      logger()->error("A receiver of refresh_completed failed");
    }
    {
      std::lock_guard<std::mutex> guard(owner_mutex);
      --emitting;
    }
    owner_cv.notify_all();
  }
};

namespace {

TokenRefreshOutcomePtr classify_refresh_failure(AuthService::State& state, std::uint64_t generation) {
  auto failure = [](TokenRefreshStatus status, const std::string& text) {
    return std::make_shared<const TokenRefreshOutcome>(TokenRefreshOutcome::failure(status, text));
  };
  auto rejected = [&](const std::string& text) {
    logger()->warn("Token refresh rejected: {}", text);
    if (!state.clear_store(generation)) {
      logger()->info("Stored session left as it is: it changed since this refresh began");
    }
    return failure(TokenRefreshStatus::AUTHENTICATION_FAILED, text);
  };
  try {
    throw;
  } catch (const AuthApiError& error) {
    if (is_rejection_status(error.status())) {
      return rejected(error.what());
    }
    logger()->warn("Token refresh service failure: {}", error.what());
    return failure(TokenRefreshStatus::NETWORK_ERROR, error.what());
  } catch (const AuthInvalidCredentialsError& error) {
    return rejected(error.what());
  } catch (const AuthSessionMissingError& error) {
    return rejected(error.what());
  } catch (const AuthRetryableError& error) {
    logger()->warn("Token refresh network failure: {}", error.what());
    return failure(TokenRefreshStatus::NETWORK_ERROR, error.what());
  } catch (const HttpRequestError& error) {
    logger()->warn("Token refresh network failure: {}", error.what());
    return failure(TokenRefreshStatus::NETWORK_ERROR, error.what());
  } catch (const AuthUnknownError& error) {
    logger()->warn("Token refresh failed unexpectedly: {}", error.what());
    return failure(TokenRefreshStatus::NETWORK_ERROR, error.what());
  } catch (const std::exception& error) {
    logger()->error("Unexpected token refresh failure: {} ({})", error.what(), typeid(error).name());
    return failure(TokenRefreshStatus::NETWORK_ERROR, error.what());
  } catch (...) {
    logger()->error("Unexpected token refresh failure: a non-standard error");
    return failure(TokenRefreshStatus::NETWORK_ERROR, "Unexpected token refresh failure");
  }
}

// What the waiters of a refresh that outlived a sign-out get: its result belongs to nobody any
// more, so they are given the session signed in since, or told to sign in.
TokenRefreshOutcomePtr outcome_after_sign_out(const AuthService::State& state) {
  logger()->warn("Token refresh finished after a sign-out; its result is dropped.");
  const CachedSessionState current = state.inspect_cached_session(0);
  if (current.access_token() && !current.access_token()->empty() && current.refresh_token()) {
    std::optional<std::int64_t> expires_at;
    if (auto number = current.expires_at() ? expiry_as_number(*current.expires_at()) : std::nullopt) {
      expires_at = static_cast<std::int64_t>(std::llround(*number));
    }
    return std::make_shared<const TokenRefreshOutcome>(TokenRefreshStatus::SUCCESS, current.access_token(),
                                                       current.refresh_token(), expires_at);
  }
  return std::make_shared<const TokenRefreshOutcome>(TokenRefreshOutcome::failure(
      TokenRefreshStatus::AUTHENTICATION_FAILED, "Signed out while the token was being refreshed"));
}

void _run_token_refresh(const std::shared_ptr<AuthService::State>& state, const TokenRefreshOperationPtr& operation,
                       const std::string& refresh_token, std::uint64_t generation) {
  TokenRefreshOutcomePtr outcome;
  try {
    logger()->debug("Token refresh running on thread {}", AuthService::REFRESH_THREAD_NAME);
    try {
      const AuthSession session = state->supabase->fetch_refreshed_session(refresh_token);
      if (session.access_token.empty()) {
        throw AuthSessionMissingError();
      }
      bool adopted = false;
      {
        std::lock_guard<std::mutex> guard(state->generation_mutex);
        if (generation == state->session_generation) {
          // The auth-state listener stores it before this returns.
          state->supabase->adopt_refreshed_session(session);
          adopted = true;
        }
      }
      outcome = adopted ? std::make_shared<const TokenRefreshOutcome>(TokenRefreshStatus::SUCCESS, session.access_token,
                                                                     session.refresh_token, session.expires_at)
                        : outcome_after_sign_out(*state);
    } catch (...) {
      outcome = classify_refresh_failure(*state, generation);
      // A sign-out meanwhile may well be why it failed; either way the failure was not the
      // current session's.
      if (state->current_generation() != generation) {
        outcome = outcome_after_sign_out(*state);
      }
    }
  } catch (...) {
    // Logging itself failed; the operation must still complete.
    outcome = std::make_shared<const TokenRefreshOutcome>(
        TokenRefreshOutcome::failure(TokenRefreshStatus::NETWORK_ERROR, "Unexpected token refresh failure"));
  }
  operation->_set_outcome(outcome);
  state->emit_refresh_completed(operation, outcome);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

AuthServiceOptions AuthServiceOptions::from_build_config() {
  AuthServiceOptions options;
  options.supabase_url = SUPABASE_URL;
  options.supabase_key = SUPABASE_ANON_KEY;
  return options;
}

AuthService::AuthService() : AuthService(AuthServiceOptions::from_build_config()) {}

AuthService::AuthService(AuthServiceOptions options) : QObject(nullptr), _state(std::make_shared<State>()) {
  register_meta_types();
  State& s = *_state;
  s.supabase_url = options.supabase_url;
  s.supabase_key = options.supabase_key;
  if (s.supabase_url.empty() || s.supabase_key.empty()) {
    throw std::invalid_argument("SUPABASE_URL and SUPABASE_ANON_KEY must be configured in config");
  }
  s.clock = options.clock ? options.clock : WallClock(system_wall_clock);
  s.http_client = std::make_shared<HttpClient>(HttpTimeouts::uniform(options.http_timeout));

  AuthClientOptions client_options;
  client_options.auto_refresh_token = false;
  client_options.persist_session = true;
  client_options.http_client = s.http_client;
  client_options.clock = s.clock;
  s.supabase = std::make_shared<AuthClient>(s.supabase_url, s.supabase_key, client_options);

  s.storage = options.session_file ? std::make_shared<FileStorage>(options.session_file->string())
                                   : std::make_shared<FileStorage>();
  s.session_manager = std::make_unique<SessionManager>(s.storage, s.supabase);

  s.make_callback_server = options.make_callback_server
                               ? std::move(options.make_callback_server)
                               : [] { return std::make_unique<OAuthCallbackServer>(); };
  s.start_refresh_worker =
      options.start_refresh_worker ? std::move(options.start_refresh_worker) : start_detached_refresh_worker;

  {
    std::lock_guard<std::mutex> guard(s.owner_mutex);
    s.owner = this;
  }

  logger()->info("Registering auth state change listener");
  State* raw = _state.get();
  s.supabase->on_auth_state_change(
      [raw](const std::string& event, const std::optional<AuthSession>& session) { raw->_on_auth_change(event, session); });

  logger()->debug("Attempting to restore session from storage");
  if (auto user = s.session_manager->restore_session()) {
    s.set_current_user(AuthUser::from_json(to_plain_json(*user)));
  }
}

AuthService::~AuthService() {
  // A refresh worker may still run; it keeps the shared state alive but must no longer emit on
  // this object. Wait for an emission already under way.
  std::unique_lock<std::mutex> lock(_state->owner_mutex);
  _state->owner = nullptr;
  _state->owner_cv.wait(lock, [this] { return _state->emitting == 0; });
}

// ---------------------------------------------------------------------------------------------
// Stored session

CachedSessionState AuthService::inspect_cached_session(double required_token_lifetime_seconds) const {
  return _state->inspect_cached_session(required_token_lifetime_seconds);
}

CachedSessionState AuthService::State::inspect_cached_session(double required_token_lifetime_seconds) const {
  const std::optional<nlohmann::ordered_json> stored = session_manager->get_cached_session();
  if (!stored || !stored->is_object()) {
    return CachedSessionState::empty();
  }
  const nlohmann::json record_value = to_plain_json(*stored);
  const nlohmann::json* record = &record_value;
  std::optional<nlohmann::json> expires_at;
  double remaining = -std::numeric_limits<double>::infinity();
  if (auto it = record->find("expires_at"); it != record->end()) {
    expires_at = *it;
    if (auto number = expiry_as_number(*it)) {
      remaining = *number - clock();
    }
  }
  const std::optional<std::string> access_token = text_item(*record, "access_token");
  const bool refresh_needed =
      !access_token || access_token->empty() || remaining <= required_token_lifetime_seconds;
  return CachedSessionState(access_token, text_item(*record, "refresh_token"), expires_at, remaining,
                            refresh_needed);
}

// The stored session in the auth client's form, for signing it out; an unreadable expiry counts as
// expired, so the token is refreshed before it is used.
std::optional<AuthSession> AuthService::State::stored_session() const {
  const CachedSessionState stored = inspect_cached_session(0);
  if (!stored.refresh_token() || stored.refresh_token()->empty()) {
    return std::nullopt;
  }
  AuthSession session;
  session.access_token = stored.access_token().value_or("");
  session.refresh_token = *stored.refresh_token();
  if (auto number = stored.expires_at() ? expiry_as_number(*stored.expires_at()) : std::nullopt) {
    session.expires_at = static_cast<std::int64_t>(std::llround(*number));
  }
  return session;
}

bool AuthService::is_authenticated() const {
  const auto state = inspect_cached_session(0);
  return state.refresh_token() && !state.refresh_token()->empty();
}

std::optional<AuthUser> AuthService::get_current_user() const {
  std::lock_guard<std::mutex> guard(_state->data_mutex);
  return _state->current_user;
}

std::optional<std::string> AuthService::get_access_token() const {
  return inspect_cached_session(0).access_token();
}

void AuthService::clear_cached_session() { _state->clear_store(); }

void AuthService::invalidate_cached_session() {
  clear_cached_session();
  emit authentication_required();
}

// ---------------------------------------------------------------------------------------------
// Single-flight refresh

TokenRefreshOperationPtr AuthService::begin_token_refresh(const std::string& refresh_token) {
  State& s = *_state;
  TokenRefreshOperationPtr operation;
  {
    std::lock_guard<std::mutex> guard(s._refresh_lock);
    if (s._refresh_operation && !s._refresh_operation->is_complete()) {
      return s._refresh_operation;
    }
    operation = std::make_shared<TokenRefreshOperation>();
    s._refresh_operation = operation;
  }
  const std::uint64_t generation = s.current_generation();
  try {
    std::shared_ptr<State> state = _state;
    s.start_refresh_worker([state, operation, refresh_token, generation] {
      _run_token_refresh(state, operation, refresh_token, generation);
    });
  } catch (const std::exception& error) {
    // Without a worker the operation would stay in flight for good and every later call would
    // share it: complete it here, and report it after the caller has the operation in hand.
    logger()->error("Could not start the token refresh worker {}: {}", REFRESH_THREAD_NAME, error.what());
    auto outcome = std::make_shared<const TokenRefreshOutcome>(TokenRefreshOutcome::failure(
        TokenRefreshStatus::NETWORK_ERROR, std::string("Token refresh could not start: ") + error.what()));
    operation->_set_outcome(outcome);
    QMetaObject::invokeMethod(
        this, [this, operation, outcome] { emit refresh_completed(operation, outcome); }, Qt::QueuedConnection);
  }
  return operation;
}

// ---------------------------------------------------------------------------------------------
// Sign-in

PkcePair AuthService::_generate_pkce_pair() const {
  PkcePair pair = generate_pkce_pair();
  logger()->info("Generated PKCE pair for enhanced security");
  return pair;
}

OAuthCallbackServer& AuthService::callback_server() {
  std::lock_guard<std::mutex> guard(_state->server_mutex);
  if (_state->callback_server) {
    return *_state->callback_server;
  }
  logger()->info("Initializing OAuth callback server for login attempt");
  try {
    _state->callback_server = _state->make_callback_server();
  } catch (const std::runtime_error& error) {
    logger()->error("Failed to initialize OAuth callback server: {}", error.what());
    std::throw_with_nested(std::runtime_error(
        "Unable to start authentication server. All preferred ports are in use. Please close applications "
        "using ports 8088, 7070, 5555, or 9090."));
  }
  return *_state->callback_server;
}

bool AuthService::start_callback_server(AuthCallback callback_func) {
  return callback_server().start(std::move(callback_func));
}

void AuthService::stop_callback_server() {
  OAuthCallbackServer* server = nullptr;
  {
    std::lock_guard<std::mutex> guard(_state->server_mutex);
    server = _state->callback_server.get();
  }
  if (server && server->is_running()) {
    logger()->debug("Stopping OAuth callback server from auth service");
    server->stop();
  } else {
    logger()->debug("OAuth callback server already stopped or not running");
  }
}

SignInResult AuthService::sign_in_with_google(AuthCallback callback_func) {
  State& s = *_state;
  try {
    if (callback_func) {
      OAuthCallbackServer& server = callback_server();
      if (!server.is_running() && !start_callback_server(callback_func)) {
        return SignInResult::failure("Failed to start callback server");
      }
    }
    const PkcePair pair = _generate_pkce_pair();
    {
      std::lock_guard<std::mutex> guard(s.data_mutex);
      s.code_verifier = pair.verifier;
      s.code_challenge = pair.challenge;
    }
    // Only a sign-in started here may be completed, and only by what the auth service sends back
    // to the address of this sign-in: it carries a random state of its own.
    const std::string return_address = callback_server().begin_pending_sign_in();
    {
      std::lock_guard<std::mutex> guard(s.data_mutex);
      s.sign_in_pending = true;
    }
    SignInResult result;
    result.success = true;
    result.url = s.supabase_url + "/auth/v1/authorize?provider=google&redirect_to=" +
                 percent_encode_path(return_address) + "&code_challenge=" + pair.challenge +
                 "&code_challenge_method=S256";
    return result;
  } catch (const std::exception& error) {
    {
      std::lock_guard<std::mutex> guard(s.data_mutex);
      s.code_verifier.reset();
      s.code_challenge.reset();
      s.sign_in_pending = false;
    }
    return SignInResult::failure(error.what());
  }
}

namespace {

// A verifier serves one sign-in: once that sign-in is complete, the pair is dropped.
void forget_pkce_pair(AuthService::State& s) {
  std::lock_guard<std::mutex> guard(s.data_mutex);
  s.code_verifier.reset();
  s.code_challenge.reset();
}

SignInResult signed_in(std::optional<AuthUser> user) {
  SignInResult result;
  result.success = true;
  result.user = std::move(user);
  return result;
}

void end_pending_sign_in(AuthService::State& s) {
  OAuthCallbackServer* server = nullptr;
  {
    std::lock_guard<std::mutex> guard(s.data_mutex);
    s.sign_in_pending = false;
  }
  {
    std::lock_guard<std::mutex> guard(s.server_mutex);
    server = s.callback_server.get();
  }
  if (server) {
    server->end_pending_sign_in();
  }
}

}  // namespace

SignInResult AuthService::exchange_code_for_session(const std::string& code) {
  State& s = *_state;
  std::optional<std::string> verifier;
  {
    std::lock_guard<std::mutex> guard(s.data_mutex);
    verifier = s.code_verifier;
  }
  try {
    if (verifier) {
      logger()->info("Using PKCE code_verifier for secure token exchange");
    }
    AuthResponse response = s.supabase->exchange_code_for_session(CodeExchangeParams{code, verifier});
    // An answer without a session signs nobody in.
    if (!response.session) {
      throw AuthSessionMissingError();
    }
    s.set_current_user(response.user);
    {
      std::lock_guard<std::mutex> guard(s.store_mutex);
      s.save_session(*response.session);
    }
    if (response.user) {
      ensure_user_exists(*response.user);
    }
    forget_pkce_pair(s);
    end_pending_sign_in(s);
    logger()->debug("Authentication successful, stopping callback server");
    stop_callback_server();
    return signed_in(response.user);
  } catch (const std::exception& error) {
    // The sign-in stays pending with its verifier: a rejected code may have come from anywhere (a
    // stale tab, a page that posted a code of its own), and the user's own code may still follow.
    return SignInResult::failure(error.what());
  }
}

SignInResult AuthService::handle_auth_callback(const std::string& access_token, const std::string& refresh_token) {
  State& s = *_state;
  bool pending = false;
  {
    std::lock_guard<std::mutex> guard(s.data_mutex);
    pending = s.sign_in_pending;
  }
  if (!pending) {
    // A token pair that no sign-in of this client asked for would sign it into any account.
    logger()->warn("Token hand-over refused: no sign-in is in progress");
    return SignInResult::failure("No sign-in in progress");
  }
  try {
    AuthResponse response = s.supabase->set_session(access_token, refresh_token);
    if (!response.session) {
      throw AuthSessionMissingError();
    }
    s.set_current_user(response.user);
    // The sign-in is complete, so its verifier has nothing left to prove.
    forget_pkce_pair(s);
    end_pending_sign_in(s);
    logger()->debug("Authentication successful (direct tokens), stopping callback server");
    stop_callback_server();
    return signed_in(response.user);
  } catch (const std::exception& error) {
    return SignInResult::failure(error.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Sign-out and database records

SignInResult AuthService::sign_out() {
  State& s = *_state;
  {
    // From here on a refresh already in flight may no longer adopt its session.
    std::lock_guard<std::mutex> guard(s.generation_mutex);
    ++s.session_generation;
  }
  // After a restart the session lives only in the store; it is signed out at the service all the
  // same, or a copy of the session file would stay usable.
  const std::optional<AuthSession> restored =
      s.supabase->held_session() ? std::nullopt : s.stored_session();
  try {
    if (const auto refused = s.supabase->sign_out(restored)) {
      logger()->warn("Remote sign-out failed; clearing local session: {}", *refused);
    }
  } catch (const std::exception& error) {
    logger()->warn("Remote sign-out failed; clearing local session: {}", error.what());
  }
  clear_cached_session();
  forget_pkce_pair(s);
  end_pending_sign_in(s);
  logger()->info("Session and PKCE state cleared");
  SignInResult result;
  result.success = true;
  return result;
}

void AuthService::ensure_user_exists(const AuthUser& user) {
  const std::string email = user.email.value_or("None");
  try {
    if (!user.id) {
      throw std::runtime_error("the user has no id");
    }
    DatabaseResponse response = _state->supabase->table("users").select("id").eq("id", *user.id).execute();
    if (response.data.is_array() && !response.data.empty()) {
      logger()->debug("User confirmed in database: {}", email);
    } else {
      logger()->warn("User not yet in database (trigger may be processing): {}", email);
    }
  } catch (const std::exception& error) {
    logger()->error("Failed to verify user exists: {}", error.what());
  }
}

void AuthService::update_app_activity(const std::optional<AuthUser>& user, const std::string& app_version) {
  if (!user) {
    return;
  }
  try {
    if (!user->id) {
      throw std::runtime_error("the user has no id");
    }
    _state->supabase->rpc("update_user_app_activity", {{"user_uuid", *user->id}, {"app_version", app_version}})
        .execute();
    logger()->info("Updated app activity for {} - version {}", user->email.value_or("None"), app_version);
  } catch (const std::exception& error) {
    logger()->error("Failed to update app activity: {}", error.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Fields

const std::string& AuthService::supabase_url() const { return _state->supabase_url; }
const std::string& AuthService::supabase_key() const { return _state->supabase_key; }
AuthClient& AuthService::supabase() { return *_state->supabase; }
SessionManager& AuthService::session_manager() { return *_state->session_manager; }

std::optional<std::string> AuthService::code_verifier() const {
  std::lock_guard<std::mutex> guard(_state->data_mutex);
  return _state->code_verifier;
}

std::optional<std::string> AuthService::code_challenge() const {
  std::lock_guard<std::mutex> guard(_state->data_mutex);
  return _state->code_challenge;
}

TokenRefreshOperationPtr AuthService::refresh_operation() const {
  std::lock_guard<std::mutex> guard(_state->_refresh_lock);
  return _state->_refresh_operation;
}

bool AuthService::is_sign_in_pending() const {
  std::lock_guard<std::mutex> guard(_state->data_mutex);
  return _state->sign_in_pending;
}

}  // namespace quillora

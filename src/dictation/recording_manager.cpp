#include "dictation/recording_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <QMetaObject>
#include <spdlog/fmt/fmt.h>

#include "auth/auth_service.h"
#include "core/config_manager.h"
#include "core/logger_service.h"
#include "dictation/flac_encoder.h"
#include "dictation/transcription_request.h"
#include "dictation/unicode_text.h"
#include "input/transcription_utils.h"

namespace quillora {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = get_logger("utils.recording_manager");
  return instance;
}

// The streaming recorder behind the manager's narrow recorder interface.
class StreamingRecorderAdapter final : public DictationRecorder {
 public:
  // Past the time limit nothing is kept, even from a device that delivers faster than the clock.
  explicit StreamingRecorderAdapter(std::optional<int> device)
      : _recorder(16000, 1, device, MAXIMUM_RECORDING_TIME_SECONDS) {}
  bool start_recording() override { return _recorder.start_recording(); }
  std::optional<AudioBuffer> get_audio_data() override { return _recorder.get_audio_data(); }
  bool is_active() const override { return _recorder.is_active(); }
  void cleanup() noexcept override { _recorder.cleanup(); }
  std::optional<int> device() const override { return _recorder.device; }

 private:
  StreamingRecorder _recorder;
};

RecordingManager::FormFields transcription_params(const ConfigManager* config) {
  if (config == nullptr) return {{"model", "default"}};
  RecordingManager::FormFields fields{{"model", config->get_transcription_model()}};
  const std::string glossary = config->get_glossary();
  if (!glossary.empty()) {
    const std::string stripped = strip_unicode_whitespace(glossary);
    if (!stripped.empty()) fields.emplace_back("glossary", first_code_points(stripped, 250));
  }
  return fields;
}

std::string device_text(std::optional<int> device) {
  return device ? std::to_string(*device) : std::string("None");
}

// Seconds as the log lines show the limit: "180", or "0.25" for a shortened test limit.
std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{:g}", static_cast<double>(duration.count()) / 1000.0);
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int required_token_lifetime_seconds() { return MAXIMUM_RECORDING_TIME_SECONDS + TOKEN_EXPIRY_MARGIN_SECONDS; }

double normalized_rms(std::span<const std::uint8_t> pcm) {
  const std::size_t count = pcm.size() / 2;
  if (count == 0) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i]) |
                                                  (static_cast<std::uint16_t>(pcm[2 * i + 1]) << 8));
    const double value = sample;
    sum += value * value;
  }
  return std::sqrt(sum / static_cast<double>(count)) / 32768.0;
}

RecorderFactory streaming_recorder_factory() {
  return [](std::optional<int> device) -> std::unique_ptr<DictationRecorder> {
    return std::make_unique<StreamingRecorderAdapter>(device);
  };
}

// ---------------------------------------------------------------------------------------------
// Shared state

struct RecordingManager::Shared {
  // Guards the stop's test-and-clear, the once-per-dictation failure handling, the worker's
  // final clearing, and every read or write of the token, the operation and the dictation number.
  std::recursive_mutex state_lock;
  std::atomic<bool> is_recording{false};
  std::atomic<bool> is_transcribing{false};
  std::optional<std::string> recording_access_token;
  TokenRefreshOperationPtr refresh_operation;
  bool refresh_failure_handled = false;
  std::uint64_t dictation = 0;  // counts successful recording starts

  // The objects a worker or a key listener reports to. They belong to others, so they are only
  // reached under this lock, and cleanup() or the destructor clears them.
  std::mutex report_mutex;
  RecordingManager* manager = nullptr;
  OverlayWindow* overlay = nullptr;
  AuthService* auth_service = nullptr;
  TranscriptionCallback transcription_callback;
  TypingMethodCallback typing_method_callback;

  // Fixed at construction.
  std::string transcribe_url;
  std::string app_version;
  std::shared_ptr<ConfigManager> config_manager;
  std::function<bool(const std::string&)> paste_text;
  std::function<bool(const std::string&)> type_text;
  std::chrono::milliseconds refresh_wait{0};
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds read_timeout{0};

  void detach() {
    std::lock_guard lock(report_mutex);
    manager = nullptr;
    overlay = nullptr;
    auth_service = nullptr;
    transcription_callback = nullptr;
    typing_method_callback = nullptr;
  }

  void notify(const QString& message, bool include_elapsed_time = false) {
    std::lock_guard lock(report_mutex);
    if (overlay != nullptr) overlay->notify_transcription_complete(message, include_elapsed_time);
  }

  void invalidate_session() {
    std::lock_guard lock(report_mutex);
    if (auth_service != nullptr) auth_service->invalidate_cached_session();
  }

  void report_failure(const TokenRefreshOutcome& outcome) {
    std::lock_guard lock(report_mutex);
    if (manager != nullptr) emit manager->workflow_failed(outcome);
  }

  void report_escape() {
    std::lock_guard lock(report_mutex);
    if (overlay != nullptr) emit overlay->escape_pressed();
  }

  std::string typing_method() {
    std::lock_guard lock(report_mutex);
    return typing_method_callback ? typing_method_callback() : std::string("clipboard");
  }

  void hand_over_text(const std::string& text) {
    std::lock_guard lock(report_mutex);
    if (transcription_callback) transcription_callback(text);
  }

  static void transcribe(const std::shared_ptr<Shared>& shared, std::uint64_t dictation,
                         std::shared_ptr<const std::vector<std::uint8_t>> audio, double duration_seconds);
};

// The Escape listener of one recording. The key source's thread holds `ended` and the shared
// state, never the manager.
struct RecordingManager::EscapeListener {
  std::unique_ptr<KeyEventSource> source;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

void RecordingManager::TimerDeleter::operator()(QTimer* timer) const {
  timer->stop();
  // The timer may be in the middle of its own timeout when it is dropped.
  timer->deleteLater();
}

// ---------------------------------------------------------------------------------------------
// Construction

RecordingManager::RecordingManager(OverlayWindow* overlay_window, AuthService* auth_service_,
                                   DictationMainWindow* main_window_, std::string app_version_,
                                   std::string backend_url_, TranscriptionCallback transcription_callback_,
                                   std::optional<int> device_id, TypingMethodCallback typing_method_callback_,
                                   std::shared_ptr<ConfigManager> config_manager_, RecordingManagerOptions options)
    : QObject(nullptr),
      overlay(overlay_window),
      auth_service(auth_service_),
      main_window(main_window_),
      transcription_callback(std::move(transcription_callback_)),
      typing_method_callback(std::move(typing_method_callback_)),
      config_manager(std::move(config_manager_)),
      app_version(std::move(app_version_)),
      recorder((options.make_recorder ? options.make_recorder : streaming_recorder_factory())(device_id)),
      backend_url([&] {
        std::string url = std::move(backend_url_);
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
      }()),
      transcribe_url(make_transcribe_url(backend_url)),
      _options(std::move(options)) {
  if (!_options.make_recorder) _options.make_recorder = streaming_recorder_factory();
  if (!_options.make_key_source) _options.make_key_source = make_x11_key_event_source;
  if (!_options.paste_text) _options.paste_text = [](const std::string& text) { return paste_text(text); };
  if (!_options.type_text) _options.type_text = [](const std::string& text) { return type_text(text, 0.0, true); };
  if (!_options.start_worker) {
    _options.start_worker = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  }

  connect(overlay, &OverlayWindow::hotkey_pressed, this, &RecordingManager::_handle_hotkey_press);

  _shared = std::make_shared<Shared>();
  _shared->manager = this;
  _shared->overlay = overlay;
  _shared->auth_service = auth_service;
  _shared->transcription_callback = transcription_callback;
  _shared->typing_method_callback = typing_method_callback;
  _shared->transcribe_url = transcribe_url;
  _shared->app_version = app_version;
  _shared->config_manager = config_manager;
  _shared->paste_text = _options.paste_text;
  _shared->type_text = _options.type_text;
  _shared->refresh_wait = _options.refresh_wait;
  _shared->connect_timeout = _options.connect_timeout;
  _shared->read_timeout = _options.read_timeout;

  connect(overlay, &OverlayWindow::escape_pressed, this, &RecordingManager::cancel_recording);
  if (auth_service != nullptr) {
    connect(auth_service, &AuthService::refresh_completed, this, &RecordingManager::_handle_refresh_completed);
    connect(auth_service, &AuthService::authentication_required, this,
            &RecordingManager::_handle_authentication_required);
  }
  connect(this, &RecordingManager::workflow_failed, this, [this](const TokenRefreshOutcome& outcome) {
    _handle_workflow_failure(std::make_shared<const TokenRefreshOutcome>(outcome));
  });
}

RecordingManager::~RecordingManager() {
  _shared->detach();
  _stop_escape_listener();
  _max_recording_timer.reset();
}

// ---------------------------------------------------------------------------------------------
// Queries

RecordingManager::FormFields RecordingManager::_get_transcription_params() const {
  return transcription_params(config_manager.get());
}

OverlayState RecordingManager::_overlay_state(std::string_view name) {
  static constexpr std::pair<std::string_view, OverlayState> kStates[] = {
      {"READY", OverlayState::READY},
      {"RECORDING", OverlayState::RECORDING},
      {"TRANSCRIBING", OverlayState::TRANSCRIBING},
      {"ON_COOLDOWN", OverlayState::ON_COOLDOWN},
      {"CANCELLED", OverlayState::CANCELLED},
  };
  for (const auto& [state_name, state] : kStates) {
    if (state_name == name) return state;
  }
  throw std::invalid_argument("no overlay state named " + std::string(name));
}

bool RecordingManager::is_busy() const {
  return _shared->is_recording.load() || _shared->is_transcribing.load();
}

bool RecordingManager::is_recording() const { return _shared->is_recording.load(); }
bool RecordingManager::is_transcribing() const { return _shared->is_transcribing.load(); }

TokenRefreshOperationPtr RecordingManager::refresh_operation() const {
  std::lock_guard lock(_shared->state_lock);
  return _shared->refresh_operation;
}

std::optional<std::string> RecordingManager::recording_access_token() const {
  std::lock_guard lock(_shared->state_lock);
  return _shared->recording_access_token;
}

std::shared_ptr<const std::vector<std::uint8_t>> RecordingManager::get_last_audio_data() const {
  return _current_audio_data;
}

std::optional<int> RecordingManager::get_current_device_id() const {
  return recorder ? recorder->device() : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Hotkey and recording start

void RecordingManager::_handle_hotkey_press() {
  try {
    const OverlayState state = overlay->current_state();
    const bool recording = _shared->is_recording.load();
    logger()->debug("🎯 RecordingManager: F9 pressed");
    logger()->debug("➡️ Overlay state: {}, Recording manager state: {}", to_string(state),
                    recording ? "True" : "False");

    if (state == OverlayState::RECORDING && recording) {
      overlay->set_state(OverlayState::TRANSCRIBING);
      logger()->info("🔴 Stopping recording...");
      _stop_recording_and_transcribe();
      return;
    }
    if (state != OverlayState::READY || recording || _shared->is_transcribing.load()) {
      logger()->debug("⏸️ Ignoring F9 press during transcription/cooldown");
      return;
    }

    const CachedSessionState cached_session =
        auth_service->inspect_cached_session(required_token_lifetime_seconds());
    if (!cached_session.refresh_token() || cached_session.refresh_token()->empty()) {
      logger()->warn("🔒 No cached refresh token - showing login window");
      _show_authentication_required();
      return;
    }
    logger()->info("🟢 Starting recording...");
    _start_recording(cached_session);
  } catch (const std::exception& error) {
    logger()->error("Error handling the F9 press: {}", error.what());
  }
}

void RecordingManager::_start_recording(const CachedSessionState& cached_session) {
  if (!recorder->start_recording()) {
    logger()->error("❌ Failed to start recording");
    overlay->set_state(_overlay_state("READY"));
    overlay->set_text(QStringLiteral("Unable to record"));
    return;
  }

  // Kept so that a failure after the recorder started leaves the manager as it was.
  std::optional<std::string> previous_token;
  TokenRefreshOperationPtr previous_operation;
  bool previous_handled = false;
  std::uint64_t previous_dictation = 0;
  {
    std::lock_guard lock(_shared->state_lock);
    previous_token = _shared->recording_access_token;
    previous_operation = _shared->refresh_operation;
    previous_handled = _shared->refresh_failure_handled;
    previous_dictation = _shared->dictation;
  }

  try {
    _shared->is_recording = true;
    {
      std::lock_guard lock(_shared->state_lock);
      _shared->recording_access_token = cached_session.access_token();
      _shared->refresh_operation = nullptr;
      _shared->refresh_failure_handled = false;
      ++_shared->dictation;
    }
    overlay->set_state(_overlay_state("RECORDING"));
    logger()->info("✅ Recording started by RecordingManager");
    _start_escape_listener();

    _max_recording_timer.reset(new QTimer());
    connect(_max_recording_timer.get(), &QTimer::timeout, this, &RecordingManager::_handle_max_recording_timeout);
    _max_recording_timer->setSingleShot(true);
    _max_recording_timer->start(_options.maximum_recording_time);
    logger()->debug("⏱️ Maximum recording timer started: {}s", seconds_text(_options.maximum_recording_time));

    if (cached_session.refresh_needed()) {
      TokenRefreshOperationPtr operation =
          auth_service->begin_token_refresh(cached_session.refresh_token().value_or(std::string()));
      std::lock_guard lock(_shared->state_lock);
      _shared->refresh_operation = std::move(operation);
    }
  } catch (const std::exception& error) {
    logger()->error("❌ Failed to start recording: {}", error.what());
    {
      std::lock_guard lock(_shared->state_lock);
      _shared->is_recording = false;
      _shared->recording_access_token = previous_token;
      _shared->refresh_operation = previous_operation;
      _shared->refresh_failure_handled = previous_handled;
      _shared->dictation = previous_dictation;
    }
    _stop_escape_listener();
    _stop_max_recording_timer();
    recorder->cleanup();
    overlay->set_state(_overlay_state("READY"));
    overlay->set_text(QStringLiteral("Unable to record"));
  }
}

// ---------------------------------------------------------------------------------------------
// Stop, limit, Escape and cancel

void RecordingManager::_stop_recording_and_transcribe() {
  {
    std::lock_guard lock(_shared->state_lock);
    if (!_shared->is_recording) {
      logger()->debug("Recording was already stopped");
      return;
    }
    _shared->is_recording = false;
  }

  bool worker_pending = false;
  try {
    _stop_escape_listener();
    _stop_max_recording_timer();
    logger()->debug("⏱️ Maximum recording timer cancelled");

    std::optional<AudioBuffer> audio = recorder->get_audio_data();
    if (!audio) {
      logger()->warn("❌ No audio data recorded");
      overlay->notify_transcription_complete(QStringLiteral("No audio recorded"));
      return;
    }
    const double duration = audio->duration;
    logger()->info("✅ Recording stopped, got {:.2f} MB of audio data (duration: {:.2f}s)",
                   static_cast<double>(audio->audio_bytes.size()) / 1048576.0, duration);
    auto pcm = std::make_shared<const std::vector<std::uint8_t>>(std::move(audio->audio_bytes));
    _current_audio_data = pcm;

    if (duration < MINIMUM_RECORDING_TIME_SECONDS) {
      logger()->info("⏭️ Recording duration ({:.2f}s) is below minimum ({}s) - skipping transcription", duration,
                     format_shortest_decimal(MINIMUM_RECORDING_TIME_SECONDS));
      overlay->notify_transcription_complete(QStringLiteral("Recording too short"));
      return;
    }

    const double rms = normalized_rms(*pcm);
    logger()->debug("🔊 Audio RMS: {:.4f} (threshold={})", rms, format_shortest_decimal(SILENCE_THRESHOLD));
    if (rms < SILENCE_THRESHOLD) {
      logger()->info("🔇 Audio is silent (normalized RMS={:.4f}) - skipping transcription", rms);
      overlay->notify_transcription_complete(QStringLiteral("No speech detected"));
      return;
    }

    std::uint64_t dictation = 0;
    {
      std::lock_guard lock(_shared->state_lock);
      dictation = _shared->dictation;
    }
    _shared->is_transcribing = true;
    worker_pending = true;
    std::shared_ptr<Shared> shared = _shared;
    _options.start_worker([shared, dictation, pcm, duration]() mutable {
      Shared::transcribe(shared, dictation, std::move(pcm), duration);
    });
  } catch (const std::exception& error) {
    // The overlay shows TRANSCRIBING; without a report it would stay there and ignore every press.
    logger()->error("❌ Failed to stop recording: {}", error.what());
    if (worker_pending) _shared->is_transcribing = false;
    _stop_escape_listener();
    _stop_max_recording_timer();
    recorder->cleanup();  // a stream that failed to stop is closed and dropped
    overlay->notify_transcription_complete(QStringLiteral("Transcription failed"));
  }
}

void RecordingManager::_handle_max_recording_timeout() {
  logger()->info("⏰ Maximum recording time ({}s) reached - automatically stopping",
                 seconds_text(_options.maximum_recording_time));
  overlay->set_state(OverlayState::TRANSCRIBING);
  _stop_recording_and_transcribe();
}

void RecordingManager::_stop_max_recording_timer() {
  if (_max_recording_timer && _max_recording_timer->isActive()) _max_recording_timer->stop();
  _max_recording_timer.reset();
}

void RecordingManager::_start_escape_listener() {
  if (_escape_listener) return;
  _escape_listener = std::make_unique<EscapeListener>();
  _escape_listener->source = _options.make_key_source();
  std::shared_ptr<Shared> shared = _shared;
  std::shared_ptr<std::atomic<bool>> ended = _escape_listener->ended;
  // The key callback: any other key lets the listener go on; Escape ends it, whether or not it
  // cancelled anything. Keys are only observed, so the focused application gets Escape as well.
  auto on_press = [shared](const KeyEvent& key) {
    if (!key.is_escape()) return true;
    logger()->debug("⎋ Escape key detected!");
    if (shared->is_recording.load()) shared->report_escape();
    return false;
  };
  // Set up on the listener's own thread: the recording start does not wait for the X server.
  _escape_listener->source->start_in_background([on_press, ended](const KeyEvent& key) {
    if (!key.press || ended->load()) return;
    if (!on_press(key)) ended->store(true);
  });
  logger()->debug("⎋ Escape listener started");
}

void RecordingManager::_stop_escape_listener() {
  if (!_escape_listener) return;
  std::unique_ptr<EscapeListener> listener = std::move(_escape_listener);
  listener->ended->store(true);
  if (listener->source) listener->source->stop();
  logger()->debug("⎋ Escape listener stopped");
}

void RecordingManager::cancel_recording() {
  if (!_shared->is_recording.load()) {
    logger()->debug("No recording in progress to cancel");
    return;
  }
  logger()->info("⛔ Recording cancelled by user (Escape pressed)");
  _shared->is_recording = false;
  _stop_escape_listener();
  _stop_max_recording_timer();
  recorder->cleanup();
  overlay->set_state(OverlayState::CANCELLED);
}

// ---------------------------------------------------------------------------------------------
// Transcription worker

void RecordingManager::Shared::transcribe(const std::shared_ptr<Shared>& shared, std::uint64_t dictation,
                                          std::shared_ptr<const std::vector<std::uint8_t>> audio,
                                          double duration_seconds) {
  const auto& log = logger();
  std::optional<std::string> token;
  TokenRefreshOperationPtr operation;
  {
    std::lock_guard lock(shared->state_lock);
    token = shared->recording_access_token;
    operation = shared->refresh_operation;
  }

  // One attempt; every way out is reported once below or by the failure handling.
  auto run = [&] {
    log->info("Starting transcription...");
    if (operation) {
      TokenRefreshOutcomePtr outcome =
          operation->wait(std::chrono::duration<double>(shared->refresh_wait).count());
      if (!outcome) {
        outcome = std::make_shared<const TokenRefreshOutcome>(
            TokenRefreshOutcome::failure(TokenRefreshStatus::NETWORK_ERROR, "Token refresh timed out"));
      }
      if (outcome->status() != TokenRefreshStatus::SUCCESS) {
        shared->report_failure(*outcome);
        return;
      }
      token = outcome->access_token();
    }
    if (!token || token->empty()) {
      log->error("❌ Authentication token unavailable");
      shared->invalidate_session();
      return;
    }

    const auto encode_start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> flac = encode_flac(*audio, 16000);
    const double encode_ms = milliseconds_since(encode_start);
    const double audio_kb = static_cast<double>(audio->size()) / 1024.0;
    const double flac_kb = static_cast<double>(flac.size()) / 1024.0;
    const double saving = audio_kb > 0.0 ? (1.0 - flac_kb / audio_kb) * 100.0 : 0.0;
    log->info("🗜️ FLAC compress: {:.1f} ms - from {:.1f} KB to {:.1f} KB ({:.1f}% compression)", encode_ms,
              audio_kb, flac_kb, saving);

    TranscriptionRequest request;
    request.url = shared->transcribe_url;
    request.access_token = *token;
    request.app_version = shared->app_version;
    request.fields = {{"temperature", "0.0"}, {"duration_seconds", format_shortest_decimal(duration_seconds)}};
    for (auto& field : transcription_params(shared->config_manager.get())) {
      auto same = std::find_if(request.fields.begin(), request.fields.end(),
                               [&](const auto& existing) { return existing.first == field.first; });
      if (same != request.fields.end()) {
        same->second = std::move(field.second);
      } else {
        request.fields.push_back(std::move(field));
      }
    }
    request.flac = flac;
    request.connect_timeout = shared->connect_timeout;
    request.read_timeout = shared->read_timeout;

    const auto sent = std::chrono::steady_clock::now();
    const TranscriptionAnswer answer = send_transcription_request(request);
    const double total_ms = milliseconds_since(sent);
    const auto one_decimal = [](std::optional<double> value) {
      return value ? fmt::format("{:.1f}", *value) : std::string("?");
    };
    const std::optional<double> network_ms =
        answer.backend_latency_ms ? std::optional<double>(total_ms - *answer.backend_latency_ms) : std::nullopt;
    log->info("🕐 Total latency: {:.1f}ms (network: {}ms, backend: {}ms, provider: {}ms)", total_ms,
              one_decimal(network_ms), one_decimal(answer.backend_latency_ms),
              one_decimal(answer.provider_latency_ms));

    const std::string& text = answer.transcription;
    if (text.empty()) {
      shared->notify(QStringLiteral("No text detected"));
      return;
    }
    const std::string method = shared->typing_method();
    const bool inserted = method == "typewriter" ? shared->type_text(text) : shared->paste_text(text);
    if (inserted) {
      log->info("✅ Successfully inserted transcription");
    } else {
      log->error("❌ Failed to insert transcription");
    }
    shared->notify(QStringLiteral("Done"), true);
    shared->hand_over_text(text);
  };

  // A failure while reporting a failure ends the worker without a further report.
  const auto react = [&](const std::function<void()>& reaction) {
    try {
      reaction();
    } catch (const std::exception& error) {
      log->error("Transcription failure could not be reported: {}", error.what());
    } catch (...) {
      log->error("Transcription failure could not be reported");
    }
  };

  try {
    run();
  } catch (const TranscriptionHttpError& error) {
    log->error("Transcription API error: {}", error.what());
    const int status = error.status();
    react([&] {
      if (status == 401) {
        shared->invalidate_session();
      } else {
        shared->notify(QStringLiteral("Transcription failed"));
      }
    });
  } catch (const TranscriptionConnectionError& error) {
    log->error("Transcription API error: {}", error.what());
    const std::string text = error.what();
    react([&] {
      shared->report_failure(TokenRefreshOutcome::failure(TokenRefreshStatus::NETWORK_ERROR, text));
    });
  } catch (const TranscriptionRequestError& error) {
    log->error("Transcription API error: {}", error.what());
    react([&] { shared->notify(QStringLiteral("Transcription failed")); });
  } catch (const std::exception& error) {
    log->error("Transcription failed: {}", error.what());
    react([&] { shared->notify(QStringLiteral("Transcription failed")); });
  } catch (...) {
    log->error("Transcription failed: unknown error");
    react([&] { shared->notify(QStringLiteral("Transcription failed")); });
  }

  // Clears only what still belongs to this dictation: a failure may already have ended it on the
  // Qt thread and a new one may have started since.
  std::lock_guard lock(shared->state_lock);
  if (shared->dictation == dictation) shared->is_transcribing = false;
  if (shared->refresh_operation == operation) shared->refresh_operation = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Refresh results and workflow failures

void RecordingManager::_handle_refresh_completed(const TokenRefreshOperationPtr& operation,
                                                 const TokenRefreshOutcomePtr& /*the operation's own*/) {
  TokenRefreshOutcomePtr outcome;
  {
    std::lock_guard lock(_shared->state_lock);
    if (!operation || operation != _shared->refresh_operation) return;
    // The worker stores the outcome in the operation before it reports it.
    outcome = operation->outcome();
    if (outcome && outcome->status() == TokenRefreshStatus::SUCCESS) {
      _shared->recording_access_token = outcome->access_token();
      return;
    }
  }
  _handle_workflow_failure(std::move(outcome));
}

void RecordingManager::_handle_authentication_required() {
  _handle_workflow_failure(std::make_shared<const TokenRefreshOutcome>(TokenRefreshStatus::AUTHENTICATION_FAILED));
}

void RecordingManager::_handle_workflow_failure(TokenRefreshOutcomePtr outcome) {
  bool was_recording = false;
  {
    std::lock_guard lock(_shared->state_lock);
    if (_shared->refresh_failure_handled) return;
    _shared->refresh_failure_handled = true;
    was_recording = _shared->is_recording.exchange(false);
    _shared->is_transcribing = false;
    _current_audio_data.reset();
  }
  _stop_escape_listener();
  _stop_max_recording_timer();
  if (was_recording || recorder->is_active()) recorder->cleanup();

  if (outcome && outcome->status() == TokenRefreshStatus::AUTHENTICATION_FAILED) {
    _show_authentication_required();
    return;
  }
  overlay->set_state(_overlay_state("READY"));
  overlay->set_text(QStringLiteral("Unable to connect"));
}

void RecordingManager::_show_authentication_required() {
  overlay->set_state(OverlayState::READY);
  overlay->set_text(QStringLiteral("Please log in"));
  if (main_window != nullptr) {
    main_window->update_ui_for_auth_state(false);
    main_window->show_window();
  }
}

// ---------------------------------------------------------------------------------------------
// Device and hotkey changes, clean-up

void RecordingManager::update_device_selection(std::optional<int> device_id) {
  if (_shared->is_recording.load()) {
    logger()->warn("Device change requested during recording - stopping current recording");
    _shared->is_recording = false;
    _stop_escape_listener();
    _stop_max_recording_timer();
    recorder->cleanup();
    // The recording is gone: leave RECORDING the way a cancel does, so the next press works.
    overlay->set_state(OverlayState::CANCELLED);
  }
  recorder = _options.make_recorder(device_id);
  logger()->info("Updated recording device to: {}", device_text(device_id));
}

bool RecordingManager::update_hotkey(const std::string& hotkey) {
  try {
    const bool updated = overlay->update_hotkey(QString::fromStdString(hotkey));
    if (updated) {
      logger()->info("Updated recording hotkey to: {}", hotkey);
    } else {
      logger()->error("Failed to update recording hotkey to: {}", hotkey);
    }
    return updated;
  } catch (const std::exception& error) {
    logger()->error("Error updating recording hotkey: {}", error.what());
    return false;
  }
}

void RecordingManager::cleanup() {
  if (recorder) recorder->cleanup();
  _stop_escape_listener();
  if (_max_recording_timer && _max_recording_timer->isActive()) _max_recording_timer->stop();
  _max_recording_timer.reset();
  _current_audio_data.reset();
  // A worker still running must not reach the overlay, the auth service or the main window once
  // their owner starts tearing them down.
  _shared->detach();
}

}  // namespace quillora

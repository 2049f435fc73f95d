// The recording manager with a fake recorder, fake insertion and a key source the test drives,
// against the real overlay, the real auth service (talking to a stand-in auth service) and a
// stand-in transcription backend.

#include <X11/keysym.h>
#include <gmock/gmock.h>

#include "recording_manager_support.h"

namespace quillora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Latch;
using testing::StubResponse;

class RecordingManagerTest : public DictationFixture {};

// ---------------------------------------------------------------------------------------------
// Helpers

TEST(RecordingManagerHelpers, ConstantsAndLifetime) {
  EXPECT_EQ(required_token_lifetime_seconds(), 240);
  EXPECT_EQ(RecordingManager::_overlay_state("READY"), OverlayState::READY);
  EXPECT_EQ(RecordingManager::_overlay_state("RECORDING"), OverlayState::RECORDING);
  EXPECT_THROW(RecordingManager::_overlay_state("Ready"), std::invalid_argument);
}

TEST(RecordingManagerHelpers, NormalisedRmsAtTheThreshold) {
  EXPECT_DOUBLE_EQ(normalized_rms(constant_pcm(16000, 32)), 0.0009765625);
  EXPECT_LT(normalized_rms(constant_pcm(16000, 32)), SILENCE_THRESHOLD);
  EXPECT_GE(normalized_rms(constant_pcm(16000, 33)), SILENCE_THRESHOLD);
  EXPECT_GE(normalized_rms(constant_pcm(16000, -33)), SILENCE_THRESHOLD);
  EXPECT_DOUBLE_EQ(normalized_rms(constant_pcm(10, -32768)), 1.0);
  EXPECT_DOUBLE_EQ(normalized_rms({}), 0.0);
}

// ---------------------------------------------------------------------------------------------
// Construction and the hotkey decision

TEST_F(RecordingManagerTest, ConstructionStartsNothing) {
  backend_base = "http://127.0.0.1:9/api///";
  RecordingManager& m = make();
  EXPECT_EQ(m.backend_url, "http://127.0.0.1:9/api");
  EXPECT_EQ(m.transcribe_url, "http://127.0.0.1:9/api/v1/transcribe");
  EXPECT_THAT(recorder_state->devices_made, ElementsAre(std::nullopt));
  EXPECT_EQ(recorder_state->starts, 0);
  EXPECT_EQ(keys.started, 0);
  EXPECT_FALSE(m.max_recording_timer());
  EXPECT_FALSE(m.is_busy());
}

TEST_F(RecordingManagerTest, PressWhileIdleStartsARecordingWithoutRefresh) {
  store_session(3600);
  RecordingManager& m = make([](RecordingManagerOptions& o) { o.maximum_recording_time = 180000ms; });
  press_hotkey_from_listener();
  ASSERT_TRUE(spin_until([&] { return m.is_recording(); }));
  EXPECT_EQ(overlay_state(), OverlayState::RECORDING);
  EXPECT_TRUE(m.is_busy());
  EXPECT_EQ(recorder_state->starts, 1);
  EXPECT_EQ(keys.active(), 1);
  ASSERT_TRUE(m.max_recording_timer());
  EXPECT_TRUE(m.max_recording_timer()->isActive());
  EXPECT_TRUE(m.max_recording_timer()->isSingleShot());
  EXPECT_EQ(m.max_recording_timer()->interval(), 180000);
  EXPECT_FALSE(m.refresh_operation());
  EXPECT_EQ(m.recording_access_token(), "stored-access-token");
  EXPECT_TRUE(log_lines().contains("DEBUG ⏱️ Maximum recording timer started: 180s"));
  EXPECT_TRUE(log_lines().contains("INFO 🟢 Starting recording..."));
  EXPECT_EQ(auth_stub.server.request_count(), 0u);
}

TEST_F(RecordingManagerTest, PressWithoutStoredSessionAsksForSignIn) {
  RecordingManager& m = make();
  press_hotkey();
  EXPECT_EQ(overlay_state(), OverlayState::READY);
  EXPECT_EQ(overlay_text(), "Please log in");
  EXPECT_THAT(main_window.calls, ElementsAre("update_ui_for_auth_state(false)", "show_window"));
  EXPECT_EQ(recorder_state->starts, 0);
  EXPECT_FALSE(m.is_busy());
  EXPECT_TRUE(log_lines().contains("WARNING 🔒 No cached refresh token - showing login window"));

  // A window without the signed-out controls is still brought forward.
  BareMainWindow bare;
  manager.reset();
  make({}, nullptr, true, &bare);
  press_hotkey();
  EXPECT_EQ(bare.shown, 1);
}

TEST_F(RecordingManagerTest, PressesOutsideReadyAreIgnored) {
  store_session();
  make();
  for (OverlayState state : {OverlayState::RECORDING, OverlayState::TRANSCRIBING, OverlayState::ON_COOLDOWN,
                             OverlayState::CANCELLED}) {
    SCOPED_TRACE(std::string(to_string(state)));
    overlay->set_state(state);
    press_hotkey();
    EXPECT_EQ(recorder_state->starts, 0);
    EXPECT_EQ(overlay_state(), state);
    EXPECT_FALSE(manager->is_busy());
  }
  EXPECT_TRUE(log_lines().contains("DEBUG ⏸️ Ignoring F9 press during transcription/cooldown"));
  EXPECT_TRUE(log_lines().contains("DEBUG ➡️ Overlay state: OverlayState.CANCELLED, Recording manager state: False"));
}

TEST_F(RecordingManagerTest, PressInReadyWhileTranscribingIsIgnored) {
  store_session();
  auto hold = std::make_shared<Latch>();
  StubResponse held(200, R"({"transcription": "later"})");
  held.hold = hold;
  backend.on("POST", "/v1/transcribe", held);
  RecordingManager& m = make();
  dictate();
  ASSERT_TRUE(hold->wait_for_waiters(1));
  overlay->set_state(OverlayState::READY);  // as if its own timer had run
  press_hotkey();
  EXPECT_EQ(recorder_state->starts, 1);
  EXPECT_TRUE(m.is_transcribing());
  hold->release();
  ASSERT_TRUE(wait_idle());
}

TEST_F(RecordingManagerTest, SecondPressStopsAndSendsAndTheTextIsPasted) {
  store_session();
  RecordingManager& m = make();
  press_hotkey();
  press_hotkey_from_listener();
  EXPECT_EQ(overlay_state(), OverlayState::TRANSCRIBING);
  EXPECT_FALSE(m.is_recording());
  EXPECT_EQ(keys.active(), 0);
  EXPECT_FALSE(m.max_recording_timer());
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(spin_until([&] { return overlay_state() == OverlayState::ON_COOLDOWN; }));
  EXPECT_THAT(overlay_text().toStdString(), ::testing::MatchesRegex("Done in [0-9]+\\.[0-9]s"));
  EXPECT_THAT(insertions_seen(), ElementsAre("paste:hello world"));
  EXPECT_THAT(handed_over_seen(), ElementsAre("hello world"));
  // Inserted, then "Done", then the hand-over to the tray.
  EXPECT_THAT(events_seen(), ElementsAre("insert", "report:Done", "callback"));
  EXPECT_THAT(reports_seen(), ElementsAre("Done +time"));
  ASSERT_EQ(backend.request_count(), 1u);
  const auto request = backend.requests().at(0);
  EXPECT_EQ(request.path, "/v1/transcribe");
  EXPECT_EQ(request.header("Authorization"), "Bearer stored-access-token");
  EXPECT_EQ(request.header("User-Agent"), "Quillora-Client/0.2.1");
  EXPECT_EQ(m.get_last_audio_data()->size(), 96000u);
  ASSERT_TRUE(spin_until([&] { return overlay_state() == OverlayState::READY; }));
  EXPECT_TRUE(log_lines().contains("INFO ✅ Successfully inserted transcription"));
  EXPECT_TRUE(log_lines().contains("INFO 🗜️ FLAC compress: "));
  EXPECT_TRUE(log_lines().contains("INFO 🕐 Total latency: "));
}

// ---------------------------------------------------------------------------------------------
// The stop path's checks

TEST_F(RecordingManagerTest, RecordingsThatAreNotSent) {
  struct Case {
    const char* name;
    std::optional<AudioBuffer> audio;
    std::string report;  // empty: the recording is sent
    std::string log;
  };
  const std::vector<Case> cases = {
      {"no block at all", std::nullopt, "No audio recorded", "WARNING ❌ No audio data recorded"},
      {"zero samples", audio_of({}), "Recording too short",
       "INFO ⏭️ Recording duration (0.00s) is below minimum (2.0s) - skipping transcription"},
      {"1.99 s", audio_of(constant_pcm(31840, 5000)), "Recording too short",
       "INFO ⏭️ Recording duration (1.99s) is below minimum (2.0s) - skipping transcription"},
      {"2.0 s exactly", audio_of(constant_pcm(32000, 5000)), "", "INFO Starting transcription..."},
      {"constant 32", audio_of(constant_pcm(48000, 32)), "No speech detected",
       "INFO 🔇 Audio is silent (normalized RMS=0.0010) - skipping transcription"},
      {"constant 33", audio_of(constant_pcm(48000, 33)), "", "DEBUG 🔊 Audio RMS: 0.0010 (threshold=0.001)"},
      {"all zero", audio_of(constant_pcm(48000, 0)), "No speech detected",
       "INFO 🔇 Audio is silent (normalized RMS=0.0000) - skipping transcription"},
  };
  store_session();
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_lines().clear();
    backend.clear_requests();
    {
      std::lock_guard lock(insert_mutex);
      reports.clear();
    }
    recorder_state->audio = c.audio;
    const auto before = manager->get_last_audio_data();
    dictate();
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(spin_until([&] { return !reports_seen().empty(); }));
    if (c.report.empty()) {
      EXPECT_EQ(backend.request_count(), 1u);
      EXPECT_THAT(reports_seen(), ElementsAre("Done +time"));
    } else {
      EXPECT_EQ(backend.request_count(), 0u);
      EXPECT_THAT(reports_seen(), ElementsAre(c.report));
      EXPECT_EQ(overlay_text().toStdString(), c.report);  // no elapsed time
      EXPECT_FALSE(manager->is_busy());
    }
    if (c.audio) {
      EXPECT_EQ(manager->get_last_audio_data()->size(), c.audio->audio_bytes.size());
    } else {
      EXPECT_EQ(manager->get_last_audio_data(), before);
    }
    EXPECT_TRUE(log_lines().contains(c.log)) << c.log;
    ASSERT_TRUE(spin_until([&] { return overlay_state() == OverlayState::READY; }));
  }
}

TEST_F(RecordingManagerTest, SizeAndDurationAreLogged) {
  store_session();
  recorder_state->audio = audio_of(constant_pcm(524288, 0));  // 1048576 bytes, 32.768 s
  make();
  dictate();
  EXPECT_TRUE(log_lines().contains("INFO ✅ Recording stopped, got 1.00 MB of audio data (duration: 32.77s)"));
}

TEST_F(RecordingManagerTest, TheTimeLimitStopsTheRecordingLikeAPress) {
  store_session();
  RecordingManager& m = make([](RecordingManagerOptions& o) { o.maximum_recording_time = 150ms; });
  press_hotkey();
  ASSERT_TRUE(spin_until([&] { return !m.is_recording(); }, 30s));
  EXPECT_TRUE(log_lines().contains("INFO ⏰ Maximum recording time (0.15s) reached - automatically stopping"));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(backend.request_count(), 1u);
  EXPECT_EQ(keys.active(), 0);
  ASSERT_TRUE(spin_until([&] { return !reports_seen().empty(); }));
  EXPECT_THAT(reports_seen(), ElementsAre("Done +time"));
}

TEST_F(RecordingManagerTest, ASilentRecordingAtTheLimitIsNotSent) {
  store_session();
  recorder_state->audio = audio_of(constant_pcm(16000 * 180, 0));
  RecordingManager& m = make([](RecordingManagerOptions& o) { o.maximum_recording_time = 100ms; });
  press_hotkey();
  ASSERT_TRUE(spin_until([&] { return !reports_seen().empty(); }, 30s));
  EXPECT_THAT(reports_seen(), ElementsAre("No speech detected"));
  EXPECT_FALSE(m.is_busy());
  EXPECT_EQ(backend.request_count(), 0u);
}

TEST_F(RecordingManagerTest, AStoppedTimerNeverFires) {
  store_session();
  recorder_state->audio = audio_of({});
  RecordingManager& m = make([](RecordingManagerOptions& o) { o.maximum_recording_time = 100ms; });
  dictate();
  spin_for(300ms);
  EXPECT_FALSE(log_lines().contains("Maximum recording time (0.1s) reached"));
  EXPECT_FALSE(m.is_busy());
}

// ---------------------------------------------------------------------------------------------
// Escape

TEST_F(RecordingManagerTest, EscapeCancelsTheRecording) {
  store_session();
  RecordingManager& m = make();
  press_hotkey();
  keys.press_from_thread(XK_a);
  QCoreApplication::processEvents();
  EXPECT_TRUE(m.is_recording());
  keys.press_from_thread(XK_Escape);
  ASSERT_TRUE(spin_until([&] { return overlay_state() == OverlayState::CANCELLED; }));
  EXPECT_FALSE(m.is_busy());
  EXPECT_EQ(recorder_state->cleanups, 1);
  EXPECT_EQ(recorder_state->gets, 0);
  EXPECT_EQ(keys.active(), 0);
  EXPECT_FALSE(m.max_recording_timer());
  EXPECT_TRUE(log_lines().contains("INFO ⛔ Recording cancelled by user (Escape pressed)"));
  EXPECT_TRUE(log_lines().contains("DEBUG ⎋ Escape key detected!"));
  // The cancelled display returns to READY by itself, and the next press records again.
  ASSERT_TRUE(spin_until([&] { return overlay_state() == OverlayState::READY; }));
  press_hotkey();
  EXPECT_TRUE(m.is_recording());
  EXPECT_EQ(backend.request_count(), 0u);
}

TEST_F(RecordingManagerTest, TheListenerEndsAfterTheFirstEscape) {
  store_session();
  RecordingManager& m = make();
  press_hotkey();
  // Two Escape presses reach the listener before the queued cancel runs: one signal only.
  int escape_signals = 0;
  QObject::connect(overlay.get(), &OverlayWindow::escape_pressed, overlay.get(), [&] { ++escape_signals; });
  keys.press_from_thread(XK_Escape);
  keys.press_from_thread(XK_Escape);
  ASSERT_TRUE(spin_until([&] { return !m.is_recording(); }));
  spin_for(50ms);
  EXPECT_EQ(escape_signals, 1);
}

TEST_F(RecordingManagerTest, EscapeAfterAHotkeyStopChangesNothing) {
  store_session();
  RecordingManager& m = make();
  dictate();
  // An Escape signal that was already on its way when the stop ran.
  emit overlay->escape_pressed();
  EXPECT_TRUE(log_lines().contains("DEBUG No recording in progress to cancel"));
  EXPECT_EQ(overlay_state(), OverlayState::TRANSCRIBING);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(backend.request_count(), 1u);
  EXPECT_FALSE(m.is_busy());
}

// ---------------------------------------------------------------------------------------------
// Start failures and the mended stop failures

TEST_F(RecordingManagerTest, RecorderThatCannotStart) {
  store_session(100);  // a refresh would be needed
  recorder_state->start_result = false;
  RecordingManager& m = make();
  press_hotkey();
  EXPECT_EQ(overlay_state(), OverlayState::READY);
  EXPECT_EQ(overlay_text(), "Unable to record");
  EXPECT_FALSE(m.is_busy());
  EXPECT_EQ(keys.started, 0);
  EXPECT_FALSE(m.max_recording_timer());
  EXPECT_FALSE(m.refresh_operation());
  EXPECT_EQ(auth_stub.server.request_count(), 0u);
  EXPECT_TRUE(log_lines().contains("ERROR ❌ Failed to start recording"));
  recorder_state->start_result = true;
  press_hotkey();
  EXPECT_TRUE(m.is_recording());
}

TEST_F(RecordingManagerTest, AFailureAfterTheRecorderStartedRollsBack) {
  store_session();
  RecordingManager& m = make();
  dictate();
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(spin_until([&] { return overlay_state() == OverlayState::READY; }));
  const auto token_before = m.recording_access_token();

  keys.fail_start = true;
  store_session(100, "other-access-token");
  press_hotkey();
  EXPECT_EQ(overlay_state(), OverlayState::READY);
  EXPECT_EQ(overlay_text(), "Unable to record");
  EXPECT_FALSE(m.is_busy());
  EXPECT_FALSE(recorder_state->active);
  EXPECT_GE(recorder_state->cleanups, 1);
  EXPECT_FALSE(m.max_recording_timer());
  EXPECT_FALSE(m.has_escape_listener());
  EXPECT_EQ(m.recording_access_token(), token_before);
  EXPECT_FALSE(m.refresh_operation());
  EXPECT_TRUE(log_lines().contains("ERROR ❌ Failed to start recording: the X server has no RECORD extension"));
  EXPECT_EQ(auth_stub.server.request_count(), 0u);

  keys.fail_start = false;
  press_hotkey();
  EXPECT_TRUE(m.is_recording());
}

TEST_F(RecordingManagerTest, AFailureInsideTheStopEndsInTranscriptionFailed) {
  store_session();
  for (const bool worker_fails : {false, true}) {
    SCOPED_TRACE(worker_fails ? "the worker cannot start" : "the recorder cannot stop");
    recorder_state->throw_on_get = !worker_fails;
    fail_worker_start = worker_fails;
    {
      std::lock_guard lock(insert_mutex);
      reports.clear();
    }
    manager.reset();
    RecordingManager& m = make();
    dictate();
    EXPECT_FALSE(m.is_busy());
    ASSERT_TRUE(spin_until([&] { return !reports_seen().empty(); }));
    EXPECT_THAT(reports_seen(), ElementsAre("Transcription failed"));
    EXPECT_EQ(overlay_state(), OverlayState::ON_COOLDOWN);
    ASSERT_TRUE(spin_until([&] { return overlay_state() == OverlayState::READY; }));
    // Not stuck: the next press records again.
    recorder_state->throw_on_get = false;
    fail_worker_start = false;
    press_hotkey();
    EXPECT_TRUE(m.is_recording());
    m.cancel_recording();
    ASSERT_TRUE(spin_until([&] { return overlay_state() == OverlayState::READY; }));
  }
  EXPECT_EQ(backend.request_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The backend's answers

TEST_F(RecordingManagerTest, AnswersOfTheBackend) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string report;      // what the worker reports on the overlay; empty for none
    std::string final_text;  // overlay text once the failure handling ran (READY), if any
    bool inserted;
  };
  const std::vector<Case> cases = {
      {"text", 200, R"({"transcription": "  hello world \n"})", "Done +time", "", true},
      {"white space only", 200, R"({"transcription": " \t\n"})", "No text detected", "", false},
      {"missing", 200, R"({"other": 1})", "No text detected", "", false},
      {"null", 200, R"({"transcription": null})", "Transcription failed", "", false},
      {"not JSON", 200, "<html>busy</html>", "Transcription failed", "", false},
      {"not an object", 200, R"(["hello"])", "Transcription failed", "", false},
      {"403", 403, R"({"detail": "forbidden"})", "Transcription failed", "", false},
      {"500", 500, R"({"detail": "boom"})", "Transcription failed", "", false},
      {"401", 401, "not even JSON", "", "Please log in", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_session();
    backend.on("POST", "/v1/transcribe", StubResponse(c.status, c.body));
    {
      std::lock_guard lock(insert_mutex);
      reports.clear();
      insertions.clear();
      handed_over.clear();
    }
    main_window.calls.clear();
    manager.reset();
    RecordingManager& m = make();
    dictate();
    ASSERT_TRUE(wait_idle());
    if (!c.report.empty()) {
      ASSERT_TRUE(spin_until([&] { return !reports_seen().empty(); }));
      EXPECT_THAT(reports_seen(), ElementsAre(c.report));
    } else {
      ASSERT_TRUE(spin_until([&] { return overlay_text().toStdString() == c.final_text; }));
      EXPECT_EQ(overlay_state(), OverlayState::READY);
      EXPECT_THAT(main_window.calls, ElementsAre("update_ui_for_auth_state(false)", "show_window"));
      EXPECT_FALSE(session_stored());  // the 401 invalidated the session
      spin_for(50ms);
      EXPECT_TRUE(reports_seen().empty());
    }
    EXPECT_EQ(insertions_seen(), c.inserted ? std::vector<std::string>{"paste:hello world"}
                                            : std::vector<std::string>{});
    EXPECT_EQ(handed_over_seen(), c.inserted ? std::vector<std::string>{"hello world"} : std::vector<std::string>{});
    EXPECT_FALSE(m.is_busy());
    EXPECT_EQ(backend.request_count(), 1u);
    backend.clear_requests();
  }
  EXPECT_TRUE(log_lines().contains("ERROR Transcription API error: 500 Server Error for url: "));
}

TEST_F(RecordingManagerTest, UnreachableOrSilentBackendGivesUnableToConnect) {
  for (const bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "no data within the read time-out" : "refused port");
    store_session();
    if (stall) {
      backend_base.clear();
      StubResponse slow(200, R"({"transcription": "too late"})");
      slow.delay = 3s;
      backend.on("POST", "/v1/transcribe", slow);
    } else {
      backend_base = "http://127.0.0.1:" + std::to_string(testing::StubHttpServer::refused_port());
    }
    main_window.calls.clear();
    {
      std::lock_guard lock(insert_mutex);
      reports.clear();
    }
    manager.reset();
    make([](RecordingManagerOptions& o) { o.read_timeout = 300ms; });
    dictate();
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(spin_until([&] { return overlay_text() == "Unable to connect"; }));
    EXPECT_EQ(overlay_state(), OverlayState::READY);
    EXPECT_TRUE(main_window.calls.empty());
    EXPECT_TRUE(reports_seen().empty());
    EXPECT_TRUE(insertions_seen().empty());
    EXPECT_TRUE(session_stored());
    EXPECT_TRUE(log_lines().contains("ERROR Transcription API error: "));
  }
}

TEST_F(RecordingManagerTest, InsertionMethods) {
  struct Case {
    bool with_callback;
    std::string method;
    std::string expected;
  };
  const std::vector<Case> cases = {{false, "", "paste:line one\nline two"},
                                   {true, "clipboard", "paste:line one\nline two"},
                                   {true, "typewriter", "type:line one\nline two"},
                                   {true, "Typewriter", "paste:line one\nline two"}};
  backend.on("POST", "/v1/transcribe", StubResponse(200, R"({"transcription": "line one\nline two"})"));
  store_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    {
      std::lock_guard lock(insert_mutex);
      insertions.clear();
      typing_method = c.method;
    }
    manager.reset();
    make({}, nullptr, c.with_callback);
    dictate();
    ASSERT_TRUE(wait_idle());
    EXPECT_THAT(insertions_seen(), ElementsAre(c.expected));
  }
}

TEST_F(RecordingManagerTest, FailedInsertionStillReportsDoneAndHandsTheTextOver) {
  store_session();
  insert_result = false;
  make();
  dictate();
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(spin_until([&] { return !reports_seen().empty(); }));
  EXPECT_THAT(reports_seen(), ElementsAre("Done +time"));
  EXPECT_THAT(handed_over_seen(), ElementsAre("hello world"));
  EXPECT_TRUE(log_lines().contains("ERROR ❌ Failed to insert transcription"));
}

TEST_F(RecordingManagerTest, ACallbackErrorAfterDoneIsReportedAndBusyIsCleared) {
  store_session();
  callback_throws = true;
  RecordingManager& m = make();
  dictate();
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(spin_until([&] { return reports_seen().size() == 2; }));
  EXPECT_THAT(reports_seen(), ElementsAre("Done +time", "Transcription failed"));
  EXPECT_FALSE(m.is_busy());
  EXPECT_TRUE(log_lines().contains("ERROR Transcription failed: the tray is gone"));
}

// ---------------------------------------------------------------------------------------------
// The request's fields

TEST_F(RecordingManagerTest, FormFieldsFromTheSettings) {
  auto config = std::make_shared<ConfigManager>();
  RecordingManager& m = make({}, config);
  EXPECT_EQ(m._get_transcription_params(),
            (RecordingManager::FormFields{{"model", "gemini-3-flash-enhanced"}}));

  ASSERT_TRUE(config->set_transcription_model("whisper-literal"));
  for (const std::string& empty : {std::string(), std::string(" \t\n"), std::string("\u3000\u00a0")}) {
    ASSERT_TRUE(config->set_glossary(empty));
    EXPECT_EQ(m._get_transcription_params(), (RecordingManager::FormFields{{"model", "whisper-literal"}}));
  }

  // 300 characters of two-byte text after a space: the first 250 characters, never half of one.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += (i == 249 ? " " : "ü");
  ASSERT_TRUE(config->set_glossary("  " + long_text + "  "));
  const auto fields = m._get_transcription_params();
  ASSERT_EQ(fields.size(), 2u);
  std::string expected;
  for (int i = 0; i < 250; ++i) expected += (i == 249 ? " " : "ü");
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"glossary", expected}));

  manager.reset();
  RecordingManager& bare = make();
  EXPECT_EQ(bare._get_transcription_params(), (RecordingManager::FormFields{{"model", "default"}}));
}

TEST_F(RecordingManagerTest, TheRequestCarriesTheFieldsInOrder) {
  store_session();
  MultipartBackend multipart;
  backend_base = multipart.url();
  auto config = std::make_shared<ConfigManager>();
  ASSERT_TRUE(config->set_transcription_model("gemini-3-flash-literal"));
  ASSERT_TRUE(config->set_glossary("  Kubernetes, Grüße 👋  "));
  recorder_state->audio = audio_of(constant_pcm(81234, 3000));
  make({}, config);
  dictate();
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(multipart.requests(), 1);
  EXPECT_EQ(multipart.header("Authorization"), "Bearer stored-access-token");
  EXPECT_EQ(multipart.header("User-Agent"), "Quillora-Client/0.2.1");
  const auto parts = multipart.parts();
  ASSERT_EQ(parts.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> fields = {{"temperature", "0.0"},
                                                                   {"duration_seconds", "5.077125"},
                                                                   {"model", "gemini-3-flash-literal"},
                                                                   {"glossary", "Kubernetes, Grüße 👋"}};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(parts[i].name, fields[i].first);
    EXPECT_EQ(parts[i].body, fields[i].second);
    EXPECT_EQ(parts[i].filename, "");
  }
  EXPECT_EQ(parts[4].name, "file");
  EXPECT_EQ(parts[4].filename, "recording.flac");
  EXPECT_EQ(parts[4].content_type, "audio/flac");
  EXPECT_EQ(parts[4].body.substr(0, 4), "fLaC");
}

// ---------------------------------------------------------------------------------------------
// Token refresh and workflow failures

TEST_F(RecordingManagerTest, ARefreshDuringTheRecordingSuppliesTheToken) {
  store_session(100);
  RecordingManager& m = make();
  press_hotkey();
  ASSERT_TRUE(m.refresh_operation());
  ASSERT_TRUE(spin_until([&] { return m.recording_access_token() != "stored-access-token"; }));
  const std::string fresh = auth_stub.last_access_token();
  EXPECT_EQ(m.recording_access_token(), fresh);
  EXPECT_TRUE(m.is_recording());
  press_hotkey();
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(backend.request_count(), 1u);
  EXPECT_EQ(backend.requests().at(0).header("Authorization"), "Bearer " + fresh);
  EXPECT_FALSE(m.refresh_operation());  // the worker let go of it
  // No token, and no part of one, in any log line.
  for (const auto& line : log_lines().formatted()) {
    EXPECT_EQ(line.find(fresh.substr(0, 12)), std::string::npos) << line;
    EXPECT_EQ(line.find("stored-access"), std::string::npos) << line;
    EXPECT_EQ(line.find("refresh-1"), std::string::npos) << line;
  }
}

TEST_F(RecordingManagerTest, ARefreshThatEndsWhileTheWorkerWaitsIsUsed) {
  store_session(100);
  auto hold = std::make_shared<Latch>();
  auth_stub.server.on("POST", "/auth/v1/token", testing::StubHttpServer::Handler([&](const testing::RecordedRequest&) {
                        hold->wait(10s);
                        return StubResponse(200, testing::make_session_answer("late-but-fine", "refresh-2").dump());
                      }));
  RecordingManager& m = make([](RecordingManagerOptions& o) { o.refresh_wait = 3s; });
  dictate();
  EXPECT_TRUE(m.is_transcribing());
  spin_for(100ms);
  hold->release();
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(backend.request_count(), 1u);
  EXPECT_EQ(backend.requests().at(0).header("Authorization"), "Bearer late-but-fine");
}

TEST_F(RecordingManagerTest, RefreshFailuresWhileRecording) {
  struct Case {
    const char* name;
    int status;
    std::string text;
    bool window_shown;
  };
  const std::vector<Case> cases = {
      {"rejected", 400, "Please log in", true},
      {"auth service failing", 500, "Unable to connect", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_session(100);
    auth_stub.server.on("POST", "/auth/v1/token", StubResponse(c.status, R"({"error":"invalid_grant"})"));
    main_window.calls.clear();
    recorder_state->cleanups = 0;
    manager.reset();
    RecordingManager& m = make();
    press_hotkey();
    ASSERT_TRUE(spin_until([&] { return !m.is_recording(); }, 8s));
    EXPECT_EQ(overlay_state(), OverlayState::READY);
    EXPECT_EQ(overlay_text().toStdString(), c.text);
    EXPECT_EQ(recorder_state->cleanups, 1);
    EXPECT_EQ(keys.active(), 0);
    EXPECT_FALSE(m.max_recording_timer());
    EXPECT_EQ(!main_window.calls.empty(), c.window_shown);
    // The next press may start a new dictation; the stopped one is never sent.
    EXPECT_FALSE(m.is_busy());
    press_hotkey();
    EXPECT_EQ(backend.request_count(), 0u);
    m.cancel_recording();
    ASSERT_TRUE(spin_until([&] { return overlay_state() == OverlayState::READY; }));
  }
}

TEST_F(RecordingManagerTest, ARefreshThatOutlastsTheWaitGivesUnableToConnectOnce) {
  store_session(100);
  auto hold = std::make_shared<Latch>();
  auth_stub.server.on("POST", "/auth/v1/token", testing::StubHttpServer::Handler([&](const testing::RecordedRequest&) {
                        hold->wait(10s);
                        return StubResponse(400, R"({"error":"invalid_grant"})");
                      }));
  RecordingManager& m = make([](RecordingManagerOptions& o) { o.refresh_wait = 200ms; });
  dictate();
  ASSERT_TRUE(spin_until([&] { return overlay_text() == "Unable to connect"; }));
  EXPECT_EQ(overlay_state(), OverlayState::READY);
  EXPECT_FALSE(m.is_busy());
  EXPECT_EQ(backend.request_count(), 0u);
  // The refresh is rejected later: that result belongs to the ended dictation.
  hold->release();
  ASSERT_TRUE(spin_until([&] { return auth->refresh_operation() && auth->refresh_operation()->is_complete(); }));
  spin_for(100ms);
  EXPECT_EQ(overlay_text(), "Unable to connect");
  EXPECT_TRUE(main_window.calls.empty());
}

TEST_F(RecordingManagerTest, ARefreshFailureAfterEscapeIsStillHandled) {
  store_session(100);
  auto hold = std::make_shared<Latch>();
  StubResponse rejected(400, R"({"error":"invalid_grant"})");
  rejected.hold = hold;
  auth_stub.server.on("POST", "/auth/v1/token", rejected);
  RecordingManager& m = make();
  press_hotkey();
  keys.press_from_thread(XK_Escape);
  ASSERT_TRUE(spin_until([&] { return overlay_state() == OverlayState::CANCELLED; }));
  hold->release();
  ASSERT_TRUE(spin_until([&] { return overlay_text() == "Please log in"; }));
  spin_for(300ms);  // longer than the cancellation is shown
  EXPECT_EQ(overlay_text(), "Please log in") << "the end of the cancellation replaced the failure";
  EXPECT_EQ(overlay_state(), OverlayState::READY);
  EXPECT_THAT(main_window.calls, ElementsAre("update_ui_for_auth_state(false)", "show_window"));
  EXPECT_FALSE(m.is_busy());
}

TEST_F(RecordingManagerTest, OnlyTheFirstFailureOfADictationIsShown) {
  store_session();
  RecordingManager& m = make();
  press_hotkey();
  emit m.workflow_failed(TokenRefreshOutcome::failure(TokenRefreshStatus::NETWORK_ERROR, "x"));
  EXPECT_EQ(overlay_text(), "Unable to connect");
  emit auth->authentication_required();
  EXPECT_EQ(overlay_text(), "Unable to connect");
  EXPECT_TRUE(main_window.calls.empty());
  // A result of an operation that is not the current one changes nothing either.
  press_hotkey();
  auto stranger = std::make_shared<TokenRefreshOperation>();
  m._handle_refresh_completed(stranger, std::make_shared<const TokenRefreshOutcome>(
                                            TokenRefreshOutcome::failure(TokenRefreshStatus::AUTHENTICATION_FAILED, "x")));
  EXPECT_TRUE(m.is_recording());
  EXPECT_EQ(overlay_state(), OverlayState::RECORDING);
}

TEST_F(RecordingManagerTest, AStaleWorkerLeavesTheNextDictationAlone) {
  // Dictation A waits for a refresh; its failure is handled meanwhile, and dictation B starts and
  // reaches its own worker before A's worker ends.
  store_session(100);
  auto refresh_hold = std::make_shared<Latch>();
  auth_stub.server.on("POST", "/auth/v1/token",
                      testing::StubHttpServer::Handler([&](const testing::RecordedRequest&) {
                        refresh_hold->wait(10s);
                        return StubResponse(200, testing::make_session_answer("token-a", "refresh-a").dump());
                      }));
  auto b_hold = std::make_shared<Latch>();
  backend.on("POST", "/v1/transcribe", testing::StubHttpServer::Handler([&](const testing::RecordedRequest& r) {
               StubResponse answer(200, R"({"transcription": "text"})");
               if (r.header("Authorization") == "Bearer token-b") answer.hold = b_hold;
               return answer;
             }));
  RecordingManager& m = make([](RecordingManagerOptions& o) { o.refresh_wait = 8s; });
  dictate();
  ASSERT_TRUE(m.is_transcribing());
  emit auth->authentication_required();  // handled: the overlay is READY, A no longer busy
  ASSERT_FALSE(m.is_busy());
  store_session(3600, "token-b", "refresh-b");
  press_hotkey();
  press_hotkey();
  ASSERT_TRUE(b_hold->wait_for_waiters(1));
  ASSERT_TRUE(m.is_transcribing());
  refresh_hold->release();  // A's worker sends with token-a and ends
  ASSERT_TRUE(spin_until([&] { return backend.request_count() == 2; }));
  spin_for(200ms);
  EXPECT_TRUE(m.is_busy()) << "A's worker cleared B's busy state";
  b_hold->release();
  ASSERT_TRUE(wait_idle());
}

// ---------------------------------------------------------------------------------------------
// Device and hotkey changes, clean-up

TEST_F(RecordingManagerTest, DeviceChanges) {
  store_session();
  RecordingManager& m = make();
  m.update_device_selection(3);
  EXPECT_EQ(m.get_current_device_id(), 3);
  EXPECT_FALSE(log_lines().contains("Device change requested during recording"));
  EXPECT_TRUE(log_lines().contains("INFO Updated recording device to: 3"));
  EXPECT_EQ(recorder_state->cleanups, 0);

  press_hotkey();
  m.update_device_selection(3);  // the same device: handled like any other
  EXPECT_TRUE(log_lines().contains("WARNING Device change requested during recording - stopping current recording"));
  EXPECT_EQ(recorder_state->cleanups, 1);
  EXPECT_FALSE(m.is_busy());
  EXPECT_FALSE(m.max_recording_timer());
  EXPECT_EQ(keys.active(), 0);
  EXPECT_EQ(overlay_state(), OverlayState::CANCELLED);
  ASSERT_TRUE(spin_until([&] { return overlay_state() == OverlayState::READY; }));
  EXPECT_THAT(recorder_state->devices_made, ElementsAre(std::nullopt, 3, 3));
  m.update_device_selection(std::nullopt);
  EXPECT_TRUE(log_lines().contains("INFO Updated recording device to: None"));
  EXPECT_EQ(m.get_current_device_id(), std::nullopt);
  press_hotkey();
  EXPECT_TRUE(m.is_recording());
  EXPECT_EQ(backend.request_count(), 0u);
}

TEST_F(RecordingManagerTest, DeviceChangeWhileTranscribingLetsTheTranscriptionFinish) {
  store_session();
  RecordingManager& m = make();
  dictate();
  m.update_device_selection(1);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(backend.request_count(), 1u);
  EXPECT_THAT(insertions_seen(), ElementsAre("paste:hello world"));
}

TEST_F(RecordingManagerTest, HotkeyUpdates) {
  RecordingManager& m = make();
  hotkey_update_result = true;
  EXPECT_TRUE(m.update_hotkey("Ctrl+R"));
  EXPECT_TRUE(log_lines().contains("INFO Updated recording hotkey to: Ctrl+R"));
  hotkey_update_result = false;
  EXPECT_FALSE(m.update_hotkey("Alt+Q"));
  EXPECT_TRUE(log_lines().contains("ERROR Failed to update recording hotkey to: Alt+Q"));
  hotkey_update_throws = true;
  EXPECT_FALSE(m.update_hotkey("F8"));
  EXPECT_TRUE(log_lines().contains("ERROR Error updating recording hotkey: the keyboard hook is gone"));
  EXPECT_THAT(hotkey_updates, ElementsAre("Ctrl+R", "Alt+Q", "F8"));

  with_hotkey_listener = false;
  manager.reset();
  RecordingManager& without = make();
  EXPECT_FALSE(without.update_hotkey("F7"));
  EXPECT_TRUE(log_lines().contains("ERROR Failed to update recording hotkey to: F7"));
}

TEST_F(RecordingManagerTest, CleanupDuringARecording) {
  store_session();
  RecordingManager& m = make();
  m.cleanup();  // nothing in progress: no error
  press_hotkey();
  m.cleanup();
  EXPECT_EQ(recorder_state->cleanups, 2);
  EXPECT_EQ(keys.active(), 0);
  EXPECT_FALSE(m.max_recording_timer());
  EXPECT_FALSE(m.get_last_audio_data());
  EXPECT_EQ(overlay_state(), OverlayState::RECORDING);  // left to the main window
}

TEST_F(RecordingManagerTest, AWorkerOutlivesTheManagerAndTheOverlay) {
  store_session();
  auto hold = std::make_shared<Latch>();
  StubResponse held(200, R"({"transcription": "late"})");
  held.hold = hold;
  backend.on("POST", "/v1/transcribe", held);
  make();
  dictate();
  ASSERT_TRUE(hold->wait_for_waiters(1));
  manager->cleanup();
  manager.reset();
  overlay.reset();
  hold->release();
  ASSERT_TRUE(spin_until([&] { return running_workers == 0; }));
  EXPECT_TRUE(reports_seen().empty());
  EXPECT_TRUE(handed_over_seen().empty());
}

}  // namespace
}  // namespace quillora::test

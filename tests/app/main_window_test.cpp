// The main window offscreen, with fake audio, hotkey listener, recorder and update service and a
// stand-in auth service on 127.0.0.1: layout, construction order, settings roads, glossary limit,
// sign-in looks, visibility and shutdown.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QThread>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_icon.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "audio/fake_audio_backend.h"
#include "core/app_paths.h"
#include "core/config_manager.h"
#include "core/logger_service.h"
#include "support/log_capture.h"
#include "support/stub_auth_service.h"
#include "ui/hotkey_widget.h"
#include "ui/system_tray.h"
#include "updater/client.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

int code_point_count(const QString& text) { return static_cast<int>(text.toUcs4().size()); }
using namespace std::chrono_literals;

QApplication& app() {
  static int argc = 1;
  static char name[] = "app_main_window_test";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct FakeListener final : OverlayHotkeyListener {
  explicit FakeListener(std::vector<std::string>* updates) : updates(updates) {}
  void start() override {}
  void stop() override {}
  bool update_hotkey(const QString& hotkey) override {
    updates->push_back(hotkey.toStdString());
    return true;
  }
  std::vector<std::string>* updates;
};

struct FakeRecorder final : DictationRecorder {
  bool start_recording() override { return false; }
  std::optional<AudioBuffer> get_audio_data() override { return std::nullopt; }
  bool is_active() const override { return false; }
  void cleanup() noexcept override {}
  std::optional<int> device() const override { return std::nullopt; }
};

struct FakeUpdateService final : UpdateService {
  bool runtime_ready() const override { return false; }
  bool managed_install() const override { return false; }
  UpdateCheckResult check_for_update(bool) override { return UpdateCheckResult(false); }
  void download_and_prepare_install(const ProgressCallback&, const CanInstall&) override {}
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillora-app-window-XXXXXX";
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillora-app-window-XXXXXX";
    (void)pattern;
    ASSERT_NE(::mkdtemp(path.data()), nullptr);
    dir = path;
    ::setenv("LOCALAPPDATA", (dir / "localappdata").c_str(), 1);
    detail::reset_app_data_dir_cache();
    app();
    backend->devices = {{"USB Microphone"}, {"Built-in Audio Analog Stereo"}, {"Headset Mic"}};
    backend->default_input = 1;
  }
  void TearDown() override {
    window.reset();
    std::error_code error;
    fs::remove_all(dir, error);
  }

  fs::path settings_file() const { return dir / "localappdata/Quillora/config/quillora_config.json"; }
  void write_settings(const nlohmann::json& document) {
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << document.dump(2);
  }
  nlohmann::json settings() const {
    std::ifstream in(settings_file());
    return nlohmann::json::parse(in, nullptr, false);
  }
  // Every later write of the settings document fails: its path is a folder.
  void make_settings_unwritable() {
    fs::remove(settings_file());
    fs::create_directories(settings_file() / "blocker");
  }

  MainWindowOptions options() {
    MainWindowOptions o;
    o.make_auth_service = [this] {
      AuthServiceOptions a;
      a.supabase_url = auth_stub.url();
      a.supabase_key = "test-anon-key";
      a.http_timeout = 2000ms;
      a.session_file = dir / "session";
      const int port = callback_port;
      a.make_callback_server = [port] { return std::make_unique<OAuthCallbackServer>("127.0.0.1", port); };
      return std::make_unique<AuthService>(std::move(a));
    };
    o.audio_backend_loader = [this] { return backend; };
    o.hotkey_listener_factory = [this](std::function<void()>, const QString& hotkey) {
      listener_starts.push_back(hotkey.toStdString());
      return std::make_unique<FakeListener>(&hotkey_updates);
    };
    o.recording_options.make_recorder = [this](std::optional<int> device) {
      recorders_made.push_back(device);
      return std::make_unique<FakeRecorder>();
    };
    o.backend_url = [] { return std::string("http://127.0.0.1:9"); };
    o.make_update_service = [] { return std::make_shared<FakeUpdateService>(); };
    o.open_url = [this](const QUrl& url) { opened_urls.push_back(url.toString().toStdString()); };
    o.exit_process = [this](int status) { exit_statuses.push_back(status); };
    return o;
  }
  // The window as the user meets it: built, and the first pass of the event loop run.
  QuilloraClient& build() {
    window = std::make_unique<QuilloraClient>(options());
    QCoreApplication::sendPostedEvents();
    return *window;
  }

  fs::path dir;
  test::LogCapture logs{MAIN_LOGGER_NAME};
  testing::StubAuthService auth_stub;
  int callback_port = testing::free_port();
  std::shared_ptr<test::FakeAudioBackend> backend = std::make_shared<test::FakeAudioBackend>();
  std::vector<std::string> listener_starts;
  std::vector<std::string> hotkey_updates;
  std::vector<std::optional<int>> recorders_made;
  std::vector<std::string> opened_urls;
  std::vector<int> exit_statuses;
  std::unique_ptr<QuilloraClient> window;
};

QStringList label_texts(const QWidget& window) {
  QStringList texts;
  for (const QLabel* label : window.findChildren<QLabel*>()) texts << label->text();
  return texts;
}

// ---------------------------------------------------------------------------------------------

TEST(MainWindowGeometryTest, CentresOnTheAvailableAreaRoundingDown) {
  struct Case {
    QRect available;
    QRect expected;
  } cases[] = {
      {QRect(0, 0, 1920, 1040), QRect(710, 280, 500, 480)},
      {QRect(0, 40, 1920, 1040), QRect(710, 280, 500, 480)},  // the area's origin is not added
      {QRect(0, 0, 499, 480), QRect(-1, 0, 500, 480)},
      {QRect(0, 0, 497, 477), QRect(-2, -2, 500, 480)},
  };
  for (const Case& c : cases) EXPECT_EQ(main_window_geometry(c.available), c.expected) << c.available.width();
}

TEST(MainWindowGeometryTest, PutsTheOverlayAtTheBottomCentreOfTheAvailableArea) {
  struct Case {
    QRect available;
    QPoint expected;
  } cases[] = {
      {QRect(0, 0, 1920, 1040), QPoint(860, 990)},
      {QRect(0, 40, 1920, 1040), QPoint(860, 1030)},
      {QRect(48, 0, 1872, 1080), QPoint(884, 1030)},
      {QRect(0, 0, 1921, 1040), QPoint(860, 990)},
  };
  for (const Case& c : cases) EXPECT_EQ(overlay_position(c.available, QSize(200, 40)), c.expected);
}

// On a first run the window shows before the event loop lists the devices: the box must then grow
// to the name it shows.
TEST_F(MainWindowTest, TheDeviceBoxFitsItsTextWhenTheWindowShowsBeforeTheDevicesAreListed) {
  window = std::make_unique<QuilloraClient>(options());
  window->show();
  QComboBox* box = window->device_dropdown;
  ASSERT_TRUE(spin_until([&] { return box->count() == 3; }));
  EXPECT_TRUE(box->currentText().endsWith(" (Default)")) << box->currentText().toStdString();
  const auto text_area = [box] {
    QStyleOptionComboBox option;
    option.initFrom(box);
    return box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
  };
  const int text_width = box->fontMetrics().horizontalAdvance(box->currentText());
  EXPECT_TRUE(spin_until([&] { return text_area().width() >= text_width; }, 1000ms))
      << text_area().width() << " < " << text_width;
  EXPECT_LE(box->width(), 400);
}

// Qt wraps the placeholder of a plain text box one text margin wider than typed text.
TEST_F(MainWindowTest, TheGlossaryPlaceholderKeepsOffTheRightEdgeOfItsBox) {
  QuilloraClient& w = build();
  w.show();
  QPlainTextEdit* box = w.glossary_input;
  ASSERT_TRUE(box->toPlainText().isEmpty());
  const QImage image = box->grab().toImage();
  const QColor base = box->palette().color(QPalette::Base);
  const int frame = box->frameWidth();
  int rightmost = -1;
  for (int y = frame; y < image.height() - frame; ++y) {
    for (int x = frame; x < image.width() - frame; ++x) {
      if (QColor(image.pixel(x, y)) != base) rightmost = std::max(rightmost, x);
    }
  }
  ASSERT_GE(rightmost, 0) << "the placeholder shows";
  EXPECT_LT(rightmost, image.width() - frame - static_cast<int>(box->document()->documentMargin()));
}

TEST_F(MainWindowTest, LayoutHasTheTextsSizesAndStyles) {
  QuilloraClient& w = build();
  EXPECT_EQ(w.windowTitle(), "Quillora - 0.2.1");
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.geometry(), main_window_geometry(QGuiApplication::primaryScreen()->availableGeometry()));
  const QString style = w.styleSheet().simplified();
  EXPECT_EQ(style, "QMainWindow { background-color: palette(window); } QLabel { color: palette(window-text); }");

  EXPECT_EQ(label_texts(w),
            (QStringList{"Thanks for downloading Quillora!", "", "Recording Device:", "Recording Hotkey:",
                         "Click the hotkey button, then press a new key combination.\nSupports F1-F12 or "
                         "Ctrl/Alt + a key.",
                         "Typing Method:", "Transcription Preset:", "Glossary of commonly misspelled terms:"}));
  EXPECT_EQ(w.title_label->styleSheet(), "font-size: 16px; font-weight: bold;");
  for (const QLabel* label : w.findChildren<QLabel*>()) {
    EXPECT_EQ(label->alignment(), Qt::AlignCenter) << label->text().toStdString();
    if (label->text().endsWith(':')) {
      EXPECT_EQ(label->styleSheet(), "font-size: 14px; font-weight: bold; margin-top: 10px;");
    }
  }
  EXPECT_EQ(w.login_button->text(), "Login with Google");
  EXPECT_EQ(w.login_button->maximumWidth(), 200);
  EXPECT_EQ(w.device_dropdown->maximumWidth(), 400);
  for (QComboBox* box : {w.typing_method_dropdown, w.model_dropdown}) {
    EXPECT_EQ(box->minimumWidth(), 200);
    EXPECT_EQ(box->maximumWidth(), 200);
  }
  EXPECT_EQ(w.glossary_input->minimumSize(), QSize(400, 80));
  EXPECT_EQ(w.glossary_input->maximumSize(), QSize(400, 80));
  EXPECT_EQ(w.glossary_input->placeholderText(),
            "Type the terms separated by commas: Quillora, Orlaith Brennock, Bourgeoisie, etc");
  QStringList typing, presets;
  for (int i = 0; i < w.typing_method_dropdown->count(); ++i)
    typing << w.typing_method_dropdown->itemText(i) + "=" + w.typing_method_dropdown->itemData(i).toString();
  for (int i = 0; i < w.model_dropdown->count(); ++i)
    presets << w.model_dropdown->itemText(i) + "=" + w.model_dropdown->itemData(i).toString();
  EXPECT_EQ(typing, (QStringList{"Paste from clipboard=clipboard", "Typewriter style=typewriter"}));
  EXPECT_EQ(presets, (QStringList{"Whisper Literal=whisper-literal", "Gemini 3 Flash - Literal=gemini-3-flash-literal",
                                  "Gemini 3 Flash - Enhanced=gemini-3-flash-enhanced"}));
  EXPECT_EQ(w.model_dropdown->currentIndex(), 2);
  EXPECT_EQ(w.typing_method_dropdown->currentIndex(), 0);

  // The overlay is its own top-level window, shown at the bottom centre; no handler ran but the device's.
  ASSERT_TRUE(w.indicator);
  EXPECT_TRUE(w.indicator->isVisible());
  EXPECT_EQ(w.indicator->parentWidget(), nullptr);
  EXPECT_EQ(w.indicator->pos(),
            overlay_position(QGuiApplication::primaryScreen()->availableGeometry(), w.indicator->size()));
  EXPECT_EQ(listener_starts, std::vector<std::string>{"F9"});
}

TEST_F(MainWindowTest, SavedValuesAreShownWithoutRunningTheirHandlers) {
  write_settings({{"hotkey", {{"key", "Ctrl+R"}}},
                  {"typing", {{"method", "typewriter"}}},
                  {"transcription", {{"model", "gemini-3-flash-literal"}, {"glossary", "  Quillora, Orla  "}}}});
  QuilloraClient& w = build();
  EXPECT_EQ(w.hotkey_button->text(), "Ctrl+R");
  EXPECT_EQ(w.typing_method_dropdown->currentIndex(), 1);
  EXPECT_EQ(w.model_dropdown->currentIndex(), 1);
  EXPECT_EQ(w.glossary_input->toPlainText(), "  Quillora, Orla  ");
  EXPECT_EQ(w.get_typing_method(), "typewriter");
  EXPECT_EQ(listener_starts, std::vector<std::string>{"Ctrl+R"});
  EXPECT_TRUE(hotkey_updates.empty());
  const nlohmann::json saved = settings();
  EXPECT_EQ(saved["transcription"]["glossary"], "  Quillora, Orla  ");
  EXPECT_EQ(saved["hotkey"]["key"], "Ctrl+R");
  for (const char* text : {"Typing method changed", "Transcription preset changed", "Glossary updated",
                           "Hotkey changed", "no longer offered"}) {
    EXPECT_EQ(logs.count(text), 0u) << text;
  }
}

TEST_F(MainWindowTest, ValuesNoLongerOfferedFallBackToTheFirstItem) {
  write_settings({{"typing", {{"method", "Typewriter"}}}, {"transcription", {{"model", "whisper-large"}}}});
  QuilloraClient& w = build();
  EXPECT_EQ(w.typing_method_dropdown->currentIndex(), 0);
  EXPECT_EQ(w.model_dropdown->currentIndex(), 0);
  EXPECT_EQ(logs.count("WARNING Saved typing method 'Typewriter' no longer offered; falling back to 'clipboard'"),
            1u);
  EXPECT_EQ(
      logs.count(
          "WARNING Saved transcription model 'whisper-large' no longer offered; falling back to 'whisper-literal'"),
      1u);
  EXPECT_EQ(settings()["typing"]["method"], "clipboard");
  EXPECT_EQ(settings()["transcription"]["model"], "whisper-literal");
  // The window keeps what it read; only "typewriter" types, so insertions paste.
  EXPECT_EQ(w.get_typing_method(), "Typewriter");
  EXPECT_EQ(logs.count("Typing method changed"), 0u);
}

TEST_F(MainWindowTest, ChoicesAreSavedAndAFailedSaveKeepsTheOldInsertionMethod) {
  QuilloraClient& w = build();
  w.typing_method_dropdown->setCurrentIndex(1);
  w.model_dropdown->setCurrentIndex(0);
  EXPECT_EQ(w.get_typing_method(), "typewriter");
  EXPECT_EQ(settings()["typing"]["method"], "typewriter");
  EXPECT_EQ(settings()["transcription"]["model"], "whisper-literal");
  EXPECT_EQ(logs.count("INFO Typing method changed to: typewriter"), 1u);
  EXPECT_EQ(logs.count("INFO Transcription preset changed to: whisper-literal"), 1u);

  make_settings_unwritable();
  w.typing_method_dropdown->setCurrentIndex(0);
  w.model_dropdown->setCurrentIndex(1);
  EXPECT_EQ(w.typing_method_dropdown->currentIndex(), 0);
  EXPECT_EQ(w.get_typing_method(), "typewriter");
  EXPECT_EQ(logs.count("ERROR Failed to save typing method: clipboard"), 1u);
  EXPECT_EQ(logs.count("ERROR Failed to save transcription preset: gemini-3-flash-literal"), 1u);
  // The store keeps the unsaved preset in memory, so the next request uses it.
  EXPECT_EQ(w.config_manager->get_transcription_model(), "gemini-3-flash-literal");
}

TEST_F(MainWindowTest, TypingMethodIsReadWholeFromAnotherThread) {
  QuilloraClient& w = build();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string method = w.get_typing_method();
      if (method != "clipboard" && method != "typewriter") ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) w.typing_method_dropdown->setCurrentIndex(i % 2 == 0 ? 1 : 0);
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(MainWindowTest, HotkeyIsSavedAndHandedOnOrPutBackWhenTheSaveFails) {
  QuilloraClient& w = build();
  emit w.hotkey_button->hotkey_changed("Ctrl+K");
  EXPECT_EQ(settings()["hotkey"]["key"], "Ctrl+K");
  EXPECT_EQ(hotkey_updates, std::vector<std::string>{"Ctrl+K"});
  EXPECT_EQ(logs.count("INFO Hotkey changed to: Ctrl+K"), 1u);

  make_settings_unwritable();
  w.hotkey_button->set_hotkey("Alt+M");
  emit w.hotkey_button->hotkey_changed("Alt+M");
  EXPECT_EQ(logs.count("ERROR Failed to save hotkey: Alt+M"), 1u);
  EXPECT_EQ(hotkey_updates, std::vector<std::string>{"Ctrl+K"});  // the listener keeps its hotkey
  // The store holds the unsaved value in memory, and the button shows what the store reports.
  EXPECT_EQ(w.hotkey_button->text(), "Alt+M");
}

// ---------------------------------------------------------------------------------------------
// Devices

TEST_F(MainWindowTest, TheAudioBackEndWaitsForTheEventLoop) {
  int loads = 0;
  MainWindowOptions o = options();
  o.audio_backend_loader = [this, &loads] {
    ++loads;
    return backend;
  };
  window = std::make_unique<QuilloraClient>(std::move(o));
  // Built with the overlay shown and no device listed yet.
  EXPECT_EQ(loads, 0);
  EXPECT_TRUE(window->indicator->isVisible());
  EXPECT_EQ(window->device_dropdown->count(), 0);
  EXPECT_EQ(recorders_made, (std::vector<std::optional<int>>{std::nullopt}));
  QCoreApplication::sendPostedEvents();
  EXPECT_GE(loads, 1);
  EXPECT_EQ(window->device_dropdown->count(), 3);
  EXPECT_EQ(recorders_made.back(), 1);
}

TEST_F(MainWindowTest, AnAudioBackEndThatCannotBeLoadedEndsTheStartWithOne) {
  MainWindowOptions o = options();
  o.audio_backend_loader = []() -> std::shared_ptr<AudioBackend> {
    throw AudioLibraryMissingError("cannot load libportaudio.so.2: not found");
  };
  window = std::make_unique<QuilloraClient>(std::move(o));
  QTimer guard;  // ends the loop only when the fault is back
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(10s);
  ::testing::internal::CaptureStderr();
  const int status = QCoreApplication::exec();
  const std::string error = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(error.find("Unhandled error during start-up:\nstd::runtime_error: The PortAudio library is required"),
            std::string::npos)
      << error;
}

TEST_F(MainWindowTest, WithoutASavedDeviceTheDefaultIsShownAndSaved) {
  QuilloraClient& w = build();
  ASSERT_EQ(w.device_dropdown->count(), 3);
  EXPECT_EQ(w.device_dropdown->currentIndex(), 0);
  EXPECT_TRUE(w.device_dropdown->currentText().endsWith(" (Default)")) << w.device_dropdown->currentText().toStdString();
  EXPECT_EQ(settings()["device"]["selected_device_id"], 1);
  // Built without a device, handed the default one once the loop ran, once more when the box was filled.
  EXPECT_EQ(recorders_made, (std::vector<std::optional<int>>{std::nullopt, 1, 1}));
}

TEST_F(MainWindowTest, ASavedDeviceAtALaterPositionIsSavedAndHandedOverTwice) {
  write_settings({{"device", {{"selected_device_id", 2}}}});
  QuilloraClient& w = build();
  EXPECT_EQ(w.device_dropdown->currentData().toInt(), 2);
  EXPECT_EQ(settings()["device"]["selected_device_id"], 2);
  ASSERT_FALSE(recorders_made.empty());
  // No device at construction, then the default, the first item and the saved device.
  EXPECT_EQ(recorders_made, (std::vector<std::optional<int>>{std::nullopt, 1, 1, 2}));
}

TEST_F(MainWindowTest, AVanishedDeviceFallsBackToTheFirstAndClearsTheSetting) {
  write_settings({{"device", {{"selected_device_id", 7}}}});
  QuilloraClient& w = build();
  EXPECT_EQ(w.device_dropdown->currentIndex(), 0);
  EXPECT_EQ(logs.count("WARNING Saved device 7 no longer available, falling back to default."), 1u);
  EXPECT_TRUE(settings()["device"]["selected_device_id"].is_null());
  EXPECT_EQ(recorders_made.back(), 1);
}

TEST_F(MainWindowTest, NoDevicesShowsOneItemAndHandsNothingOver) {
  backend->devices.clear();
  backend->default_input = paNoDevice;
  QuilloraClient& w = build();
  ASSERT_EQ(w.device_dropdown->count(), 1);
  EXPECT_EQ(w.device_dropdown->itemText(0), "No input devices found");
  EXPECT_FALSE(settings().contains("device"));
  EXPECT_EQ(recorders_made.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Glossary

TEST_F(MainWindowTest, GlossaryIsCutTo250CodePointsWithTheCaretAtTheEnd) {
  QuilloraClient& w = build();
  struct Case {
    std::string name;
    QString initial;
    int insert_at;
    QString inserted;
    QString expected;
    int expected_caret;  // -1: at the end
  };
  const QString smile = QString::fromUcs4(U"\U0001F600");
  const QString ten = "0123456789";
  const std::vector<Case> cases = {
      {"251st at the end", QString(250, 'a'), 250, "b", QString(250, 'a'), -1},
      {"paste in the middle", ten, 5, QString(300, 'x'), "01234" + QString(245, 'x'), -1},
      {"emoji", smile.repeated(250), 250, smile, smile.repeated(250), -1},
      {"exactly 250 stays", QString(100, 'a'), 50, QString(150, 'b'), QString(50, 'a') + QString(150, 'b') + QString(50, 'a'), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.glossary_input->blockSignals(true);
    w.glossary_input->setPlainText(c.initial);
    w.glossary_input->blockSignals(false);
    logs.clear();
    QTextCursor cursor = w.glossary_input->textCursor();
    cursor.setPosition(0);
    // Positions count UTF-16 units.
    cursor.setPosition(c.initial.left(0).size());
    const QList<uint> ucs4 = c.initial.toUcs4();
    cursor.setPosition(QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.constData()), c.insert_at).size());
    w.glossary_input->setTextCursor(cursor);
    w.glossary_input->insertPlainText(c.inserted);
    EXPECT_EQ(w.glossary_input->toPlainText(), c.expected);
    const int end = static_cast<int>(w.glossary_input->toPlainText().size());
    const int caret = w.glossary_input->textCursor().position();
    EXPECT_EQ(caret, c.expected_caret < 0 ? end : c.expected_caret);
    EXPECT_EQ(code_point_count(w.glossary_input->toPlainText()), std::min(250, code_point_count(c.expected)));
    EXPECT_EQ(settings()["transcription"]["glossary"], c.expected.toStdString());
    EXPECT_EQ(logs.count("Glossary updated: "), 1u);  // one run, one write, one line
  }
}

TEST_F(MainWindowTest, GlossaryIsStoredStrippedWhileTheBoxKeepsItsText) {
  write_settings({{"transcription", {{"glossary", std::string(300, 'g')}}}});
  QuilloraClient& w = build();
  EXPECT_EQ(w.glossary_input->toPlainText().size(), 300);  // shown whole at start
  EXPECT_EQ(settings()["transcription"]["glossary"].get<std::string>().size(), 300u);

  w.glossary_input->setPlainText("   ");
  EXPECT_EQ(w.glossary_input->toPlainText(), "   ");
  EXPECT_EQ(settings()["transcription"]["glossary"], "");
  w.glossary_input->setPlainText(" abc ");
  EXPECT_EQ(settings()["transcription"]["glossary"], "abc");
  EXPECT_EQ(logs.count("INFO Glossary updated: abc..."), 1u);

  make_settings_unwritable();
  w.glossary_input->setPlainText("def");
  EXPECT_EQ(logs.count("ERROR Failed to save glossary"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Sign-in

nlohmann::json ada() { return testing::make_user(); }

TEST_F(MainWindowTest, SignInLooks) {
  QuilloraClient& w = build();
  const QString signed_in_style =
      "QPushButton { background-color: #DC2626; color: white; border: none; padding: 8px 16px; border-radius: 4px; "
      "} QPushButton:hover { background-color: #B91C1C; }";
  const QString signed_out_style =
      "QPushButton { background-color: #4285F4; color: white; border: none; padding: 8px 16px; border-radius: 4px; "
      "} QPushButton:hover { background-color: #3367D6; }";
  EXPECT_EQ(w.title_label->text(), "Thanks for downloading Quillora!");
  EXPECT_EQ(w.login_button->styleSheet(), signed_out_style);
  EXPECT_EQ(w.status_label->text(), "");

  struct Case {
    std::string name;
    nlohmann::json user;
    QString heading;
    QString status;
  } cases[] = {
      {"full name", ada(), "Thanks for using Quillora, Ada Lovelace!", "Logged in as: ada@example.com"},
      {"no full name", {{"id", "u2"}, {"email", "bo@example.com"}, {"user_metadata", nlohmann::json::object()}},
       "Thanks for using Quillora, bo@example.com!", "Logged in as: bo@example.com"},
      {"no email", {{"id", "u3"}, {"user_metadata", {{"full_name", "Cy"}}}}, "Thanks for using Quillora, Cy!",
       "Logged in as: Unknown"},
      {"empty full name", {{"id", "u4"}, {"email", "d@example.com"}, {"user_metadata", {{"full_name", ""}}}},
       "Thanks for using Quillora, !", "Logged in as: d@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auth_stub.server.clear_requests();
    w.update_ui_for_auth_state(true, AuthUser::from_json(c.user));
    EXPECT_EQ(w.title_label->text(), c.heading);
    EXPECT_EQ(w.login_button->text(), "Logout");
    EXPECT_EQ(w.login_button->styleSheet(), signed_in_style);
    EXPECT_EQ(w.status_label->text(), c.status);
    EXPECT_EQ(auth_stub.server.requests_to("POST", "/rest/v1/rpc/update_user_app_activity").size(), 1u);
  }
  auth_stub.server.clear_requests();
  w.update_ui_for_auth_state(true, std::nullopt);
  EXPECT_EQ(w.title_label->text(), "Thanks for downloading Quillora!");
  EXPECT_EQ(w.login_button->text(), "Login with Google");
  EXPECT_EQ(w.login_button->styleSheet(), signed_out_style);
  EXPECT_EQ(w.status_label->text(), "");
  EXPECT_TRUE(auth_stub.server.requests_to("POST", "/rest/v1/rpc/update_user_app_activity").empty());
}

TEST_F(MainWindowTest, SignInThroughTheCallbackReachesTheWindowOnItsOwnThread) {
  QuilloraClient& w = build();
  w.login_button->click();
  ASSERT_EQ(opened_urls.size(), 1u);
  EXPECT_NE(opened_urls[0].find(auth_stub.url() + "/auth/v1/authorize?"), std::string::npos);
  EXPECT_NE(opened_urls[0].find("code_challenge_method=S256"), std::string::npos);
  EXPECT_EQ(w.status_label->text(), "Opening browser for authentication...");
  // When no browser comes up, the user finds the address in the log; the verifier stays secret.
  EXPECT_EQ(logs.count("INFO Sign-in address (open it in a browser if none opened): " + opened_urls[0]), 1u);
  const std::string verifier = w.auth_service->code_verifier().value_or("");
  ASSERT_FALSE(verifier.empty());
  for (const auto& line : logs.formatted()) EXPECT_EQ(line.find(verifier), std::string::npos) << line;
  EXPECT_EQ(w.title_label->text(), "Thanks for downloading Quillora!");

  // A code the service never issued: the failure is shown, the look stays signed out.
  bool answer = true;
  std::thread([&] { answer = w.on_auth_callback("unknown-code", std::string()); }).join();
  EXPECT_FALSE(answer);
  ASSERT_TRUE(spin_until([&] { return w.status_label->text().startsWith("Authentication failed: "); }))
      << w.status_label->text().toStdString();
  EXPECT_EQ(w.login_button->text(), "Login with Google");

  // A click while the sign-in is pending starts another with a new challenge.
  w.login_button->click();
  ASSERT_EQ(opened_urls.size(), 2u);
  auth_stub.issue_code("good-code", w.auth_service->code_challenge().value_or(""));
  Qt::HANDLE callback_thread = nullptr;
  QObject::connect(&w, &QuilloraClient::auth_completed, &w,
                   [&](const SignInResult&) { callback_thread = QThread::currentThreadId(); });
  std::thread([&] { answer = w.on_auth_callback("good-code", std::nullopt); }).join();
  EXPECT_TRUE(answer);
  ASSERT_TRUE(spin_until([&] { return w.login_button->text() == "Logout"; }));
  EXPECT_EQ(callback_thread, QThread::currentThreadId());
  EXPECT_EQ(w.status_label->text(), "Logged in as: ada@example.com");
  EXPECT_TRUE(w.auth_service->is_authenticated());

  // With a stored session the button signs out.
  w.login_button->click();
  EXPECT_EQ(w.login_button->text(), "Login with Google");
  EXPECT_FALSE(w.auth_service->is_authenticated());
  EXPECT_EQ(opened_urls.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Transcriptions, visibility and shutdown

TEST_F(MainWindowTest, TranscriptionFromTheWorkerReachesTheTrayOnTheQtThread) {
  QuilloraClient& w = build();
  const std::string long_text = std::string(50, 'a') + std::string(30, 'b');
  std::thread([&] {
    w.on_transcription_complete(long_text);
    w.on_transcription_complete("ok");
  }).join();
  ASSERT_TRUE(spin_until([&] { return w.system_tray->last_transcriptions().size() == 2; }));
  EXPECT_EQ(w.system_tray->last_transcriptions().front(), "ok");
  EXPECT_EQ(logs.count("INFO Transcription completed: " + std::string(50, 'a') + "..."), 1u);
  EXPECT_EQ(logs.count("INFO Transcription completed: ok..."), 1u);
}

TEST_F(MainWindowTest, ShowWindowBringsTheWindowBack) {
  QuilloraClient& w = build();
  w.show();
  w.hide();
  w.show_window();
  EXPECT_TRUE(w.isVisible());
  w.showMinimized();
  w.show_window();
  EXPECT_FALSE(w.isMinimized());
  EXPECT_TRUE(exit_statuses.empty());
}

// Offscreen there is no tray (a tray that takes the icon in is on X, in app_process_test).
TEST_F(MainWindowTest, CloseWithoutAnIconInATrayEndsTheClient) {
  QuilloraClient& w = build();
  w.show();
  ASSERT_FALSE(w.system_tray->is_visible());
  EXPECT_FALSE(w.close());
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(exit_statuses, std::vector<int>{0});
  EXPECT_EQ(logs.count("INFO 🚪 Initiating application shutdown..."), 1u);
}

TEST_F(MainWindowTest, QuitCleansUpInOrderAndEndsWithZero) {
  QuilloraClient& w = build();
  w.show();
  w.quit_application();
  EXPECT_EQ(exit_statuses, std::vector<int>{0});
  EXPECT_FALSE(w.indicator->isVisible());
  EXPECT_FALSE(w.system_tray->is_visible());
  const std::vector<std::string> lines = logs.formatted();
  const std::vector<std::string> expected = {
      "INFO 🚪 Initiating application shutdown...", "DEBUG Cleaning up recording manager...",
      "DEBUG Closing overlay window...", "DEBUG Hiding system tray...",
      "INFO ✅ Cleanup completed, forcing application exit..."};
  std::vector<std::string> shutdown_lines;
  for (const auto& line : lines) {
    for (const auto& wanted : expected) {
      if (line == wanted) shutdown_lines.push_back(line);
    }
  }
  EXPECT_EQ(shutdown_lines, expected);
}

// ---------------------------------------------------------------------------------------------
// Start-up helpers

struct CountingWindow final : DictationMainWindow {
  int shown = 0;
  void show_window() override { ++shown; }
};

TEST(ActivationRelayTest, ARequestBeforeTheWindowExistsShowsItOnceBuilt) {
  ActivationRelay relay;
  relay.activate_existing_window();
  EXPECT_TRUE(relay.activation_pending());
  CountingWindow window;
  relay.set_window(&window);
  EXPECT_EQ(window.shown, 1);
  relay.activate_existing_window();
  EXPECT_EQ(window.shown, 2);

  ActivationRelay quiet;
  CountingWindow other;
  quiet.set_window(&other);
  EXPECT_EQ(other.shown, 0);
}

TEST(SmokeTestSwitchTest, CountsOnlyTheWholeArgumentAfterTheProgramName) {
  struct Case {
    std::vector<const char*> argv;
    bool expected;
  } cases[] = {
      {{"quillora", "--updater-smoke-test"}, true},
      {{"quillora", "-x", "--updater-smoke-test", "y"}, true},
      {{"quillora", "a", "--updater-smoke-test"}, true},
      {{"quillora", "--updater-smoke-test", "--updater-smoke-test"}, true},
      {{"quillora", "--updater-smoke-testx"}, false},
      {{"quillora", "--UPDATER-SMOKE-TEST"}, false},
      {{"--updater-smoke-test"}, false},
      {{"quillora"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_smoke_test_switch(static_cast<int>(c.argv.size()), c.argv.data()), c.expected) << c.argv.size();
  }
}

TEST(AppIconTest, LooksBesideTheProgramThenInUiThenFallsBackToABlueSquare) {
  app();
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillora-app-icon-XXXXXX";
  ASSERT_NE(::mkdtemp(path.data()), nullptr);
  const fs::path dir = path;
  const fs::path logo = fs::path(QUILLORA_SOURCE_DIR) / "src/app/quilloralogo-256px.png";

  const QIcon fallback = load_app_icon_from(dir);
  const QImage square = fallback.pixmap(32, 32).toImage();
  ASSERT_EQ(square.size(), QSize(32, 32));
  EXPECT_EQ(QColor(square.pixel(0, 0)), QColor(0, 0, 255));
  EXPECT_EQ(QColor(square.pixel(31, 31)), QColor(0, 0, 255));

  fs::create_directories(dir / "ui");
  fs::copy_file(logo, dir / "ui" / APP_ICON_FILE_NAME);
  const QIcon from_ui = load_app_icon_from(dir);
  EXPECT_NE(QColor(from_ui.pixmap(64, 64).toImage().pixel(32, 32)), QColor(0, 0, 255));
  EXPECT_FALSE(from_ui.availableSizes().isEmpty());

  // A damaged file beside the program still wins: the window then shows no picture.
  std::ofstream(dir / APP_ICON_FILE_NAME) << "not a png";
  const QIcon damaged = load_app_icon_from(dir);
  EXPECT_TRUE(damaged.pixmap(32, 32).isNull());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillora

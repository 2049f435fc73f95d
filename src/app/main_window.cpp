#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

#include "app/app_icon.h"
#include "app/startup.h"
#include "audio/device_manager.h"
#include "core/config.h"
#include "core/config_manager.h"
#include "core/logger_service.h"
#include "core/version.h"
#include "dictation/unicode_text.h"
#include "ui/hotkey_widget.h"
#include "ui/system_tray.h"
#include "updater/controller.h"

namespace quillora {

namespace {

constexpr const char* SECTION_STYLE = "font-size: 14px; font-weight: bold; margin-top: 10px;";

const char* const SIGNED_IN_BUTTON_STYLE =
    "QPushButton { background-color: #DC2626; color: white; border: none; padding: 8px 16px; "
    "border-radius: 4px; } QPushButton:hover { background-color: #B91C1C; }";
const char* const SIGNED_OUT_BUTTON_STYLE =
    "QPushButton { background-color: #4285F4; color: white; border: none; padding: 8px 16px; "
    "border-radius: 4px; } QPushButton:hover { background-color: #3367D6; }";

struct Choice {
  const char* label;
  const char* data;
};
constexpr Choice TYPING_METHODS[] = {{"Paste from clipboard", "clipboard"}, {"Typewriter style", "typewriter"}};
constexpr Choice TRANSCRIPTION_PRESETS[] = {{"Whisper Literal", "whisper-literal"},
                                            {"Gemini 3 Flash - Literal", "gemini-3-flash-literal"},
                                            {"Gemini 3 Flash - Enhanced", "gemini-3-flash-enhanced"}};

// Rounds towards minus infinity, also for a negative dividend.
int floor_half(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

QHBoxLayout* centred_row(QWidget* widget) {
  auto* row = new QHBoxLayout();
  row->addStretch();
  row->addWidget(widget);
  row->addStretch();
  return row;
}

QLabel* centred_label(const QString& text, const char* style = nullptr) {
  auto* label = new QLabel(text);
  label->setAlignment(Qt::AlignCenter);
  if (style) label->setStyleSheet(QString::fromUtf8(style));
  return label;
}

// QPlainTextEdit wraps its placeholder one text margin wider than its text, so the placeholder
// reaches the right edge of the box; a right margin of that size, in the box's own colour, keeps
// both the same distance from the edge.
class GlossaryEdit : public QPlainTextEdit {
 public:
  GlossaryEdit() {
    setViewportMargins(0, 0, static_cast<int>(document()->documentMargin()), 0);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
  }
};

}  // namespace

QRect main_window_geometry(const QRect& available) {
  return QRect(floor_half(available.width() - MAIN_WINDOW_WIDTH), floor_half(available.height() - MAIN_WINDOW_HEIGHT),
               MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT);
}

QPoint overlay_position(const QRect& available, const QSize& overlay_size) {
  return QPoint(available.x() + floor_half(available.width() - overlay_size.width()),
                available.y() + available.height() - overlay_size.height() - 10);
}

QuilloraClient::QuilloraClient() : QuilloraClient(MainWindowOptions{}) {}

QuilloraClient::QuilloraClient(MainWindowOptions options) : QMainWindow(nullptr), options_(std::move(options)) {
  qRegisterMetaType<quillora::SignInResult>();
  if (!options_.exit_process) options_.exit_process = exit_after_flushing_logs;
  if (!options_.open_url) options_.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  if (!options_.backend_url) options_.backend_url = [] { return get_backend_url(); };
  if (!options_.load_icon) options_.load_icon = [] { return load_app_icon(); };

  auth_service = options_.make_auth_service ? options_.make_auth_service() : std::make_unique<AuthService>();
  config_manager = std::make_shared<ConfigManager>(options_.config_filename);
  device_manager = options_.audio_backend_loader
                       ? std::make_unique<DeviceManager>(config_manager, options_.audio_backend_loader)
                       : std::make_unique<DeviceManager>(config_manager);
  set_typing_method(config_manager->get_typing_method());

  init_ui();
  create_indicator();

  system_tray = std::make_unique<SystemTray>(this, QString::fromUtf8(APP_VERSION), app_icon, [this] {
    // Looked up at call time: the controller is made after the tray.
    if (update_controller) update_controller->start_update_check(true);
  });

  RecordingManager* manager = recording_manager.get();
  SystemTray* tray = system_tray.get();
  update_controller = new UpdateController(
      this, [manager] { return manager->is_busy(); },
      [tray](const QString& title, const QString& message) { tray->show_message(title, message); },
      [this] { quit_application(); },
      options_.make_update_service ? options_.make_update_service() : nullptr);

  connect(this, &QuilloraClient::auth_completed, this, &QuilloraClient::process_auth_result);
  connect(this, &QuilloraClient::transcription_completed, this, &QuilloraClient::add_transcription_to_tray);

  check_existing_session();
  update_controller->start_update_check(false);
  // Listing the devices loads and initialises the audio back end, which the overlay and the tray
  // need not wait for. Posted before the event loop starts, it runs before anything that comes
  // later, a hotkey press included.
  QMetaObject::invokeMethod(this, &QuilloraClient::set_up_audio_devices, Qt::QueuedConnection);
}

QuilloraClient::~QuilloraClient() {
  // The controller's callables point at the manager and the tray; it goes first.
  delete update_controller;
  update_controller = nullptr;
  if (recording_manager) recording_manager->cleanup();
}

// ---------------------------------------------------------------------------------------------
// Layout

void QuilloraClient::init_ui() {
  setWindowTitle(QStringLiteral("Quillora - ") + QString::fromUtf8(APP_VERSION));
  app_icon = options_.load_icon();
  setWindowIcon(app_icon);
  setStyleSheet(QStringLiteral(
      "\n            QMainWindow {\n                background-color: palette(window);\n            }\n"
      "            QLabel {\n                color: palette(window-text);\n            }\n        "));

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    setGeometry(main_window_geometry(screen->availableGeometry()));
  }

  auto* central_widget = new QWidget();
  setCentralWidget(central_widget);
  auto* layout = new QVBoxLayout(central_widget);
  layout->setAlignment(Qt::AlignCenter);

  title_label = centred_label(QStringLiteral("Quillora"), "font-size: 16px; font-weight: bold;");
  layout->addWidget(title_label);

  login_button = new QPushButton(QStringLiteral("Login with Google"));
  connect(login_button, &QPushButton::clicked, this, [this] { handle_login(); });
  login_button->setMaximumWidth(200);
  layout->addLayout(centred_row(login_button));

  status_label = centred_label(QStringLiteral("Not authenticated"));
  layout->addWidget(status_label);

  // Device section: connected while empty, so the fill at the end of construction reaches the handler.
  auto* device_layout = new QVBoxLayout();
  device_layout->addWidget(centred_label(QStringLiteral("Recording Device:"), SECTION_STYLE));
  device_dropdown = new QComboBox();
  device_dropdown->setMaximumWidth(400);
  // Filled once the event loop runs, often after the window first shows: it grows with its names.
  device_dropdown->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  connect(device_dropdown, &QComboBox::currentIndexChanged, this, &QuilloraClient::on_device_changed);
  device_layout->addLayout(centred_row(device_dropdown));
  layout->addLayout(device_layout);

  auto* hotkey_layout = new QVBoxLayout();
  hotkey_layout->addWidget(centred_label(QStringLiteral("Recording Hotkey:"), SECTION_STYLE));
  const QString current_hotkey = QString::fromStdString(config_manager->get_hotkey());
  hotkey_button = new HotkeyButton(current_hotkey);
  connect(hotkey_button, &HotkeyButton::hotkey_changed, this, &QuilloraClient::on_hotkey_changed);
  hotkey_layout->addLayout(centred_row(hotkey_button));
  QLabel* help_text = centred_label(QStringLiteral("Click the hotkey button, then press a new key combination.\n"
                                                   "Supports F1-F12 or Ctrl/Alt + a key."),
                                    "font-size: 10px; margin-top: 5px;");
  help_text->setWordWrap(true);
  hotkey_layout->addWidget(help_text);

  auto* typing_method_layout = new QVBoxLayout();
  typing_method_layout->addWidget(centred_label(QStringLiteral("Typing Method:"), SECTION_STYLE));
  typing_method_dropdown = new QComboBox();
  typing_method_dropdown->setFixedWidth(DROPDOWN_WIDTH);
  for (const Choice& choice : TYPING_METHODS) {
    typing_method_dropdown->addItem(QString::fromUtf8(choice.label), QString::fromUtf8(choice.data));
  }
  select_saved_value(typing_method_dropdown, config_manager->get_typing_method(), "typing method",
                     [this](const std::string& value) { return config_manager->set_typing_method(value); });
  connect(typing_method_dropdown, &QComboBox::currentIndexChanged, this,
          &QuilloraClient::on_typing_method_changed);
  typing_method_layout->addLayout(centred_row(typing_method_dropdown));
  hotkey_layout->addLayout(typing_method_layout);

  auto* model_selection_layout = new QVBoxLayout();
  model_selection_layout->addWidget(centred_label(QStringLiteral("Transcription Preset:"), SECTION_STYLE));
  model_dropdown = new QComboBox();
  model_dropdown->setFixedWidth(DROPDOWN_WIDTH);
  for (const Choice& choice : TRANSCRIPTION_PRESETS) {
    model_dropdown->addItem(QString::fromUtf8(choice.label), QString::fromUtf8(choice.data));
  }
  select_saved_value(model_dropdown, config_manager->get_transcription_model(), "transcription model",
                     [this](const std::string& value) { return config_manager->set_transcription_model(value); });
  connect(model_dropdown, &QComboBox::currentIndexChanged, this, &QuilloraClient::on_model_changed);
  model_selection_layout->addLayout(centred_row(model_dropdown));
  hotkey_layout->addLayout(model_selection_layout);

  auto* glossary_layout = new QVBoxLayout();
  glossary_layout->addWidget(
      centred_label(QStringLiteral("Glossary of commonly misspelled terms:"), SECTION_STYLE));
  glossary_input = new GlossaryEdit();
  glossary_input->setFixedWidth(400);
  glossary_input->setFixedHeight(80);
  glossary_input->setPlaceholderText(
      QStringLiteral("Type the terms separated by commas: Quillora, Orlaith Brennock, Bourgeoisie, etc"));
  const std::string saved_glossary = config_manager->get_glossary();
  // Shown whole, neither cut nor stripped: the first edit applies the limit.
  if (!saved_glossary.empty()) glossary_input->setPlainText(QString::fromStdString(saved_glossary));
  connect(glossary_input, &QPlainTextEdit::textChanged, this, &QuilloraClient::on_glossary_changed);
  glossary_layout->addLayout(centred_row(glossary_input));
  hotkey_layout->addLayout(glossary_layout);

  layout->addLayout(hotkey_layout);
  layout->addStretch();
}

void QuilloraClient::select_saved_value(QComboBox* box, const std::string& saved, const char* what,
                                        const std::function<bool(const std::string&)>& save_fallback) {
  const QString wanted = QString::fromStdString(saved);
  for (int index = 0; index < box->count(); ++index) {
    if (box->itemData(index).toString() == wanted) {
      box->setCurrentIndex(index);
      return;
    }
  }
  const std::string fallback = box->itemData(0).toString().toStdString();
  get_logger(MAIN_LOGGER_NAME)->warn("Saved {} '{}' no longer offered; falling back to '{}'", what, saved, fallback);
  box->setCurrentIndex(0);
  (void)save_fallback(fallback);
}

// ---------------------------------------------------------------------------------------------
// Overlay, recording manager and the transcription hand-over

void QuilloraClient::create_indicator() {
  const QString configured_hotkey = QString::fromStdString(config_manager->get_hotkey());
  indicator = std::make_unique<OverlayWindow>(configured_hotkey, MAXIMUM_RECORDING_TIME_SECONDS,
                                              RESULT_DISPLAY_DURATION_MS, options_.hotkey_listener_factory);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    indicator->move(overlay_position(screen->availableGeometry(), indicator->size()));
  }
  indicator->show();

  // No device yet: set_up_audio_devices hands it over once the event loop runs.
  recording_manager = std::make_unique<RecordingManager>(
      indicator.get(), auth_service.get(), this, APP_VERSION, options_.backend_url(),
      [this](const std::string& text) { on_transcription_complete(text); }, std::nullopt,
      [this] { return get_typing_method(); }, config_manager, options_.recording_options);
}

void QuilloraClient::set_up_audio_devices() {
  try {
    // Before the saved choice is loaded: the back end's default input device, else the first one.
    const std::optional<int> device_id = device_manager->get_effective_device_id();
    if (device_id) recording_manager->update_device_selection(device_id);
  } catch (...) {
    // An audio back end that cannot be loaded ends the start as it would inside the construction.
    report_start_up_failure(std::current_exception());
    QCoreApplication::exit(1);
    return;
  }
  setup_device_selection();
}

void QuilloraClient::on_transcription_complete(const std::string& transcription) {
  get_logger(MAIN_LOGGER_NAME)->info("Transcription completed: {}...", first_code_points(transcription, 50));
  emit transcription_completed(QString::fromStdString(transcription));
}

void QuilloraClient::add_transcription_to_tray(const QString& transcription) {
  if (system_tray) system_tray->add_transcription(transcription);
}

std::string QuilloraClient::get_typing_method() const {
  std::lock_guard lock(typing_method_mutex_);
  return typing_method_;
}

void QuilloraClient::set_typing_method(const std::string& method) {
  std::lock_guard lock(typing_method_mutex_);
  typing_method_ = method;
}

// ---------------------------------------------------------------------------------------------
// Sign-in

void QuilloraClient::handle_login() {
  if (auth_service->is_authenticated()) {
    handle_logout();
    return;
  }
  try {
    const SignInResult result = auth_service->sign_in_with_google(
        [this](const std::string& code_or_token, const std::optional<std::string>& refresh_token) {
          return on_auth_callback(code_or_token, refresh_token);
        });
    if (result.success) {
      // Whether a browser opens is not known here: the address in the log lets the user open it by
      // hand. It holds the PKCE challenge only, never the verifier.
      const std::string url = result.url.value_or("");
      get_logger(MAIN_LOGGER_NAME)->info("Sign-in address (open it in a browser if none opened): {}", url);
      options_.open_url(QUrl(QString::fromStdString(url)));
      status_label->setText(QStringLiteral("Opening browser for authentication..."));
    } else {
      status_label->setText(QStringLiteral("Login failed: ") + QString::fromStdString(result.error.value_or("")));
    }
  } catch (const std::exception& error) {
    status_label->setText(QStringLiteral("Error: ") + QString::fromUtf8(error.what()));
  }
}

void QuilloraClient::handle_logout() {
  try {
    auth_service->sign_out();
    update_ui_for_auth_state(false, std::nullopt);
  } catch (const std::exception& error) {
    status_label->setText(QStringLiteral("Error: ") + QString::fromUtf8(error.what()));
  }
}

bool QuilloraClient::on_auth_callback(const std::string& code_or_token,
                                      const std::optional<std::string>& refresh_token) {
  SignInResult result = (refresh_token && !refresh_token->empty())
                            ? auth_service->handle_auth_callback(code_or_token, *refresh_token)
                            : auth_service->exchange_code_for_session(code_or_token);
  const bool success = result.success;
  emit auth_completed(result);
  return success;
}

void QuilloraClient::process_auth_result(const SignInResult& result) {
  if (result.success) {
    update_ui_for_auth_state(true, result.user);
  } else {
    status_label->setText(QStringLiteral("Authentication failed: ") +
                          QString::fromStdString(result.error.value_or("")));
  }
}

void QuilloraClient::check_existing_session() {
  const std::optional<AuthUser> user = auth_service->get_current_user();
  update_ui_for_auth_state(user.has_value(), user);
}

void QuilloraClient::update_ui_for_auth_state(bool authenticated) {
  update_ui_for_auth_state(authenticated, std::nullopt);
}

void QuilloraClient::update_ui_for_auth_state(bool authenticated, const std::optional<AuthUser>& user) {
  if (authenticated && user) {
    const std::string email = user->email.value_or("Unknown");
    std::string display_name = email;
    if (user->user_metadata.is_object()) {
      if (auto it = user->user_metadata.find("full_name"); it != user->user_metadata.end()) {
        display_name = it->is_string() ? it->get<std::string>() : it->dump();
      }
    }
    title_label->setText(QStringLiteral("Thanks for using Quillora, ") + QString::fromStdString(display_name) +
                         QStringLiteral("!"));
    login_button->setText(QStringLiteral("Logout"));
    login_button->setStyleSheet(QString::fromUtf8(SIGNED_IN_BUTTON_STYLE));
    status_label->setText(QStringLiteral("Logged in as: ") + QString::fromStdString(email));
    auth_service->update_app_activity(user, APP_VERSION);
    return;
  }
  title_label->setText(QStringLiteral("Thanks for downloading Quillora!"));
  login_button->setText(QStringLiteral("Login with Google"));
  login_button->setStyleSheet(QString::fromUtf8(SIGNED_OUT_BUTTON_STYLE));
  status_label->setText(QString());
}

// ---------------------------------------------------------------------------------------------
// Device and hotkey

void QuilloraClient::setup_device_selection() {
  try {
    device_manager->load_config();
    refresh_device_list();
  } catch (const std::exception& error) {
    get_logger(MAIN_LOGGER_NAME)->error("Failed to setup device selection: {}", error.what());
    device_dropdown->addItem(QStringLiteral("Default Device"));
  }
}

void QuilloraClient::refresh_device_list() {
  device_dropdown->clear();
  const std::vector<AudioDevice> devices = device_manager->refresh_devices();
  if (devices.empty()) {
    device_dropdown->addItem(QStringLiteral("No input devices found"));
    return;
  }
  const std::optional<int> saved_id = device_manager->get_selected_device_id();
  int position = 0;
  bool found = false;
  for (int index = 0; index < static_cast<int>(devices.size()); ++index) {
    const AudioDevice& device = devices[index];
    device_dropdown->addItem(QString::fromStdString(device.display_text()), device.device_id);
    if (saved_id && *saved_id == device.device_id) {
      position = index;
      found = true;
    } else if (device.is_default && !saved_id) {
      position = index;
    }
  }
  device_dropdown->setCurrentIndex(position);
  if (saved_id && !found) {
    get_logger(MAIN_LOGGER_NAME)
        ->warn("Saved device {} no longer available, falling back to default.", *saved_id);
    config_manager->set("device.selected_device_id", nullptr);
  }
}

void QuilloraClient::on_device_changed(int index) {
  if (index < 0) return;
  const QVariant data = device_dropdown->itemData(index);
  if (!data.isValid()) return;
  const int device_id = data.toInt();
  if (!device_manager->set_selected_device(device_id)) return;
  get_logger(MAIN_LOGGER_NAME)->info("Device changed to: {}", device_dropdown->currentText().toStdString());
  if (recording_manager) recording_manager->update_device_selection(device_id);
}

void QuilloraClient::on_hotkey_changed(const QString& hotkey) {
  auto logger = get_logger(MAIN_LOGGER_NAME);
  try {
    const std::string text = hotkey.toStdString();
    if (config_manager->set_hotkey(text)) {
      logger->info("Hotkey changed to: {}", text);
      if (recording_manager) recording_manager->update_hotkey(text);
    } else {
      logger->error("Failed to save hotkey: {}", text);
      hotkey_button->set_hotkey(QString::fromStdString(config_manager->get_hotkey()));
    }
  } catch (const std::exception& error) {
    logger->error("Error updating hotkey: {}", error.what());
    hotkey_button->set_hotkey(QString::fromStdString(config_manager->get_hotkey()));
  }
}

// ---------------------------------------------------------------------------------------------
// Insertion method, preset and glossary

void QuilloraClient::on_typing_method_changed(int index) {
  if (index < 0) return;
  const QVariant data = typing_method_dropdown->itemData(index);
  if (!data.isValid()) return;
  const std::string method = data.toString().toStdString();
  auto logger = get_logger(MAIN_LOGGER_NAME);
  if (config_manager->set_typing_method(method)) {
    set_typing_method(method);
    logger->info("Typing method changed to: {}", method);
  } else {
    logger->error("Failed to save typing method: {}", method);
  }
}

void QuilloraClient::on_model_changed(int index) {
  if (index < 0) return;
  const QVariant data = model_dropdown->itemData(index);
  if (!data.isValid()) return;
  const std::string model = data.toString().toStdString();
  auto logger = get_logger(MAIN_LOGGER_NAME);
  if (config_manager->set_transcription_model(model)) {
    logger->info("Transcription preset changed to: {}", model);
  } else {
    logger->error("Failed to save transcription preset: {}", model);
  }
}

void QuilloraClient::on_glossary_changed() {
  const std::string text = glossary_input->toPlainText().toStdString();
  const std::string kept = first_code_points(text, GLOSSARY_MAX_CODE_POINTS);
  if (kept.size() < text.size()) {
    glossary_input->blockSignals(true);
    glossary_input->setPlainText(QString::fromStdString(kept));
    QTextCursor cursor = glossary_input->textCursor();
    cursor.movePosition(QTextCursor::End);
    glossary_input->setTextCursor(cursor);
    glossary_input->blockSignals(false);
  }
  const std::string glossary = strip_unicode_whitespace(glossary_input->toPlainText().toStdString());
  auto logger = get_logger(MAIN_LOGGER_NAME);
  if (config_manager->set_glossary(glossary)) {
    logger->info("Glossary updated: {}...", first_code_points(glossary, 50));
  } else {
    logger->error("Failed to save glossary");
  }
}

// ---------------------------------------------------------------------------------------------
// Visibility and shutdown

void QuilloraClient::show_window() {
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
  QApplication::alert(this, 3000);
}

void QuilloraClient::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
  if (system_tray && system_tray->is_visible()) {
    system_tray->show_message(
        QStringLiteral("Quillora"),
        QStringLiteral("Quillora is still running in the system tray, press the hotkey to start recording."));
  } else if (!quitting_) {
    // Hidden without an icon in a tray, the client could no longer be ended: the close ends it.
    quit_application();
  }
}

void QuilloraClient::quit_application() {
  quitting_ = true;  // Qt's quit below closes the window again
  auto logger = get_logger(MAIN_LOGGER_NAME);
  logger->info("🚪 Initiating application shutdown...");
  if (recording_manager) {
    logger->debug("Cleaning up recording manager...");
    recording_manager->cleanup();
  }
  if (indicator) {
    logger->debug("Closing overlay window...");
    indicator->close();
  }
  if (system_tray) {
    logger->debug("Hiding system tray...");
    system_tray->hide();
  }
  logger->info("✅ Cleanup completed, forcing application exit...");
  QApplication::quit();
  // The product's exit_process never returns; a test's may.
  options_.exit_process(0);
}

}  // namespace quillora

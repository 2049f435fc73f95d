#pragma once

// The main window: creates and wires every subsystem, holds the sign-in and settings controls, hides
// itself on close and ends the process on quit.

#include <QIcon>
#include <QMainWindow>
#include <QMetaType>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/audio_backend.h"
#include "auth/auth_service.h"
#include "dictation/recording_manager.h"
#include "ui/overlay_window.h"

class QCloseEvent;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QUrl;

namespace quillora {

class ConfigManager;
class DeviceManager;
class HotkeyButton;
class SystemTray;
class UpdateController;
class UpdateService;

inline constexpr int MAIN_WINDOW_WIDTH = 500;
inline constexpr int MAIN_WINDOW_HEIGHT = 480;
inline constexpr int DROPDOWN_WIDTH = 200;
inline constexpr int GLOSSARY_MAX_CODE_POINTS = 250;

// Seams of the window. Every empty member takes the product's behaviour; tests put fakes in.
struct MainWindowOptions {
  std::function<std::unique_ptr<AuthService>()> make_auth_service;  // AuthService()
  std::string config_filename = "quillora_config.json";
  AudioBackendLoader audio_backend_loader;                          // PortAudio
  HotkeyListenerFactory hotkey_listener_factory;                    // the X11 hotkey listener
  RecordingManagerOptions recording_options;
  std::function<std::string()> backend_url;                         // get_backend_url()
  std::function<std::shared_ptr<UpdateService>()> make_update_service;  // TufUpdateService()
  std::function<void(const QUrl&)> open_url;                        // QDesktopServices::openUrl
  std::function<void(int)> exit_process;                            // flush the logs, _exit
  std::function<QIcon()> load_icon;                                 // load_app_icon()
};

class QuilloraClient : public QMainWindow, public DictationMainWindow {
  Q_OBJECT

 public:
  QuilloraClient();
  explicit QuilloraClient(MainWindowOptions options);
  ~QuilloraClient() override;

  void init_ui();
  void create_indicator();
  // Called on the transcription worker thread.
  void on_transcription_complete(const std::string& transcription);
  void add_transcription_to_tray(const QString& transcription);

  void handle_login();
  void handle_logout();
  // Called on the callback server's thread; answers whether the sign-in succeeded.
  bool on_auth_callback(const std::string& code_or_token,
                        const std::optional<std::string>& refresh_token = std::nullopt);
  void process_auth_result(const quillora::SignInResult& result);
  void check_existing_session();
  void update_ui_for_auth_state(bool authenticated, const std::optional<AuthUser>& user);
  void update_ui_for_auth_state(bool authenticated) override;

  // Runs once the event loop has started: hands the recording manager its first device, then
  // setup_device_selection. A back end that cannot be loaded ends the event loop with status 1.
  void set_up_audio_devices();
  void setup_device_selection();
  void refresh_device_list();
  void on_device_changed(int index);
  void on_hotkey_changed(const QString& hotkey);

  void on_typing_method_changed(int index);
  void on_model_changed(int index);
  void on_glossary_changed();
  // Safe from any thread.
  std::string get_typing_method() const;

  void show_window() override;
  // Ends the process with status 0 from inside the call.
  void quit_application();

  // Members, in the order the constructor makes them.
  std::unique_ptr<AuthService> auth_service;
  std::shared_ptr<ConfigManager> config_manager;
  std::unique_ptr<DeviceManager> device_manager;

  QIcon app_icon;
  QLabel* title_label = nullptr;
  QPushButton* login_button = nullptr;
  QLabel* status_label = nullptr;
  QComboBox* device_dropdown = nullptr;
  HotkeyButton* hotkey_button = nullptr;
  QComboBox* typing_method_dropdown = nullptr;
  QComboBox* model_dropdown = nullptr;
  QPlainTextEdit* glossary_input = nullptr;

  std::unique_ptr<OverlayWindow> indicator;
  std::unique_ptr<RecordingManager> recording_manager;
  std::unique_ptr<SystemTray> system_tray;
  UpdateController* update_controller = nullptr;  // a Qt child of the window

 signals:
  void auth_completed(const quillora::SignInResult& result);
  void transcription_completed(const QString& transcription);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void set_typing_method(const std::string& method);
  void select_saved_value(QComboBox* box, const std::string& saved, const char* what,
                          const std::function<bool(const std::string&)>& save_fallback);

  MainWindowOptions options_;
  mutable std::mutex typing_method_mutex_;
  std::string typing_method_;
  bool quitting_ = false;  // set by quit_application
};

// The name the rest of the client's documentation uses for the main window.
using quilloraClient = QuilloraClient;

// The main window's geometry and the overlay's place for a screen's available area.
QRect main_window_geometry(const QRect& available);
QPoint overlay_position(const QRect& available, const QSize& overlay_size);

}  // namespace quillora

Q_DECLARE_METATYPE(quillora::SignInResult)

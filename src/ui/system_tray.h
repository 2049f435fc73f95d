#pragma once

#include <QIcon>
#include <QList>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QWidget;

namespace quillora {

inline constexpr int MAX_LAST_TRANSCRIPTIONS = 3;
inline constexpr int TRANSCRIPTION_PREVIEW_LENGTH = 30;

// The tray picture for a caller that gives none: quilloralogo-256px.png in `folder` when it is
// there, else a 32 by 32 blue square. The default folder is the tray module's own source folder.
QIcon get_system_tray_icon();
QIcon get_system_tray_icon(const QString& folder);

// The notification-area icon with its menu and the last transcriptions. Not a QObject: the icon
// and the menu's actions are Qt children of the main window.
class SystemTray {
 public:
  // `parent_window` is the main window: a QWidget with show_window() and quit_application().
  template <typename Window>
  SystemTray(Window* parent_window, const QString& app_version, const QIcon& app_icon = QIcon(),
             std::function<void()> update_check_callback = {}, int copy_mark_duration_ms = 1200)
      : SystemTray(static_cast<QWidget*>(parent_window),
                   [parent_window] { parent_window->show_window(); },
                   [parent_window] { parent_window->quit_application(); }, app_version, app_icon,
                   std::move(update_check_callback), copy_mark_duration_ms) {}

  ~SystemTray();

  SystemTray(const SystemTray&) = delete;
  SystemTray& operator=(const SystemTray&) = delete;

  void tray_icon_activated(QSystemTrayIcon::ActivationReason reason);
  void show_message(const QString& title, const QString& message, int timeout = 2000);
  void hide();
  // Whether the icon is in a tray now: shown, and a tray runs.
  bool is_visible() const;

  void add_transcription(const QString& transcription);
  const QList<QString>& last_transcriptions() const { return last_transcriptions_; }

  // The label of one history entry: "<index>. " and a one-line preview of at most 30 characters.
  static QString _format_transcription_label(int index, const QString& transcription);

 private:
  SystemTray(QWidget* parent_window, std::function<void()> show_window,
             std::function<void()> quit_application, const QString& app_version,
             const QIcon& app_icon, std::function<void()> update_check_callback,
             int copy_mark_duration_ms);

  void create_system_tray();
  void _refresh_last_transcriptions_menu();
  void _copy_transcription(const QString& transcription, QAction* action);

  QWidget* parent_window;
  std::function<void()> show_window_;
  std::function<void()> quit_application_;
  QString app_version;
  QIcon app_icon;
  std::function<void()> update_check_callback;
  int copy_mark_duration_ms_;
  QSystemTrayIcon* tray_icon = nullptr;
  std::unique_ptr<QMenu> tray_menu;
  QMenu* last_transcriptions_menu = nullptr;
  QList<QString> last_transcriptions_;
  // Entries made by the last rebuild; the next rebuild releases them.
  QList<QAction*> history_actions_;

  friend struct SystemTrayTestPeer;
};

}  // namespace quillora

#include "ui/system_tray.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

namespace quillora {

namespace {

const QString ICON_FILE_NAME = QStringLiteral("quilloralogo-256px.png");

}  // namespace

QIcon get_system_tray_icon() { return get_system_tray_icon(QStringLiteral(QUILLORA_UI_MODULE_DIR)); }

QIcon get_system_tray_icon(const QString& folder) {
  const QString path = QDir(folder).filePath(ICON_FILE_NAME);
  if (QFileInfo::exists(path)) {
    return QIcon(path);
  }
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::blue);
  return QIcon(pixmap);
}

SystemTray::SystemTray(QWidget* parent_window, std::function<void()> show_window,
                       std::function<void()> quit_application, const QString& app_version,
                       const QIcon& app_icon, std::function<void()> update_check_callback,
                       int copy_mark_duration_ms)
    : parent_window(parent_window),
      show_window_(std::move(show_window)),
      quit_application_(std::move(quit_application)),
      app_version(app_version),
      app_icon(app_icon),
      update_check_callback(std::move(update_check_callback)),
      copy_mark_duration_ms_(copy_mark_duration_ms) {
  create_system_tray();
}

SystemTray::~SystemTray() = default;

void SystemTray::create_system_tray() {
  const QIcon icon = app_icon.isNull() ? get_system_tray_icon() : app_icon;

  tray_icon = new QSystemTrayIcon(parent_window);
  tray_icon->setIcon(icon);
  tray_icon->setToolTip(QStringLiteral("Quillora - ") + app_version);

  // The menu belongs to this tray, so it is the context of every connection that calls back
  // into the tray: the icon and the actions (children of the main window) may outlive it.
  tray_menu = std::make_unique<QMenu>();

  auto* show_action = new QAction(QStringLiteral("Show main window"), parent_window);
  QObject::connect(show_action, &QAction::triggered, tray_menu.get(), [this] { show_window_(); });
  tray_menu->addAction(show_action);

  last_transcriptions_menu = tray_menu->addMenu(QStringLiteral("Last Transcriptions"));
  _refresh_last_transcriptions_menu();

  if (update_check_callback) {
    auto* update_action = new QAction(QStringLiteral("Check for updates"), parent_window);
    QObject::connect(update_action, &QAction::triggered, tray_menu.get(), [this] {
      if (update_check_callback) {
        update_check_callback();
      }
    });
    tray_menu->addAction(update_action);
  }

  auto* exit_action = new QAction(QStringLiteral("Exit"), parent_window);
  QObject::connect(exit_action, &QAction::triggered, tray_menu.get(),
                   [this] { quit_application_(); });
  tray_menu->addAction(exit_action);

  tray_icon->setContextMenu(tray_menu.get());
  QObject::connect(tray_icon, &QSystemTrayIcon::activated, tray_menu.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) { tray_icon_activated(reason); });

  // Shown whether or not a tray runs now: the tray often starts after the client (both come up
  // with the session), and Qt puts a shown icon into a tray whenever one appears.
  tray_icon->show();
}

void SystemTray::tray_icon_activated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick) {
    show_window_();
  }
}

void SystemTray::show_message(const QString& title, const QString& message, int timeout) {
  if (is_visible()) {
    tray_icon->showMessage(title, message, QSystemTrayIcon::Information, timeout);
  }
}

void SystemTray::hide() {
  if (tray_icon != nullptr) {
    tray_icon->hide();
  }
}

bool SystemTray::is_visible() const {
  return tray_icon != nullptr && tray_icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemTray::add_transcription(const QString& transcription) {
  const QString text = transcription.trimmed();
  if (text.isEmpty()) {
    return;
  }
  last_transcriptions_.prepend(text);
  while (last_transcriptions_.size() > MAX_LAST_TRANSCRIPTIONS) {
    last_transcriptions_.removeLast();
  }
  _refresh_last_transcriptions_menu();
}

void SystemTray::_refresh_last_transcriptions_menu() {
  if (last_transcriptions_menu == nullptr) {
    return;
  }
  last_transcriptions_menu->clear();
  // The entries belong to the main window; release the removed ones once their events are done.
  for (QAction* old_action : std::as_const(history_actions_)) {
    old_action->deleteLater();
  }
  history_actions_.clear();

  if (last_transcriptions_.isEmpty()) {
    auto* placeholder = new QAction(QStringLiteral("No transcriptions yet"), parent_window);
    placeholder->setEnabled(false);
    last_transcriptions_menu->addAction(placeholder);
    history_actions_.append(placeholder);
    return;
  }

  int index = 1;
  for (const QString& text : std::as_const(last_transcriptions_)) {
    auto* action = new QAction(_format_transcription_label(index, text), parent_window);
    action->setToolTip(text);
    QObject::connect(action, &QAction::triggered, tray_menu.get(),
                     [this, text, action] { _copy_transcription(text, action); });
    last_transcriptions_menu->addAction(action);
    history_actions_.append(action);
    ++index;
  }
}

QString SystemTray::_format_transcription_label(int index, const QString& transcription) {
  // Counted in code points, so a character outside the BMP is never cut in half.
  const QList<uint> code_points = transcription.toUcs4();
  QList<uint> preview;
  preview.reserve(code_points.size());
  bool pending_blank = false;
  for (const uint code_point : code_points) {
    if (QChar::isSpace(static_cast<char32_t>(code_point))) {
      pending_blank = !preview.isEmpty();
      continue;
    }
    if (pending_blank) {
      preview.append(U' ');
      pending_blank = false;
    }
    preview.append(code_point);
  }
  QString shown;
  if (preview.size() > TRANSCRIPTION_PREVIEW_LENGTH) {
    shown = QString::fromUcs4(reinterpret_cast<const char32_t*>(preview.constData()),
                              TRANSCRIPTION_PREVIEW_LENGTH) +
            QStringLiteral("...");
  } else {
    shown = QString::fromUcs4(reinterpret_cast<const char32_t*>(preview.constData()),
                              preview.size());
  }
  // A single "&" would become a keyboard mnemonic and vanish from the menu; doubled it shows.
  shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return QString::number(index) + QStringLiteral(". ") + shown;
}

void SystemTray::_copy_transcription(const QString& transcription, QAction* action) {
  QApplication::clipboard()->setText(transcription);
  const QString label = action->text();
  QFont font = action->font();
  font.setBold(true);
  action->setFont(font);
  action->setText(QStringLiteral("Copied: ") + label);
  show_message(QStringLiteral("Quillora"), QStringLiteral("Transcription copied to clipboard"), 1200);
  QTimer::singleShot(copy_mark_duration_ms_, last_transcriptions_menu,
                     [this] { _refresh_last_transcriptions_menu(); });
}

}  // namespace quillora

#pragma once

// The updater's user interface on the Qt thread: starts checks and installs on worker threads and turns
// their results into message boxes, tray notices, a progress dialog and log lines.
#include "updater/client.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QProgressDialog;
class QWidget;

namespace quillora {

class UpdateCheckWorker;
class UpdateInstallWorker;

class UpdateController : public QObject {
    Q_OBJECT
public:
    using Notify = std::function<void(const QString& title, const QString& message)>;

    // `update_service` is for tests; the client builds its TufUpdateService with every default.
    UpdateController(QWidget* parent_widget, std::function<bool()> is_busy, Notify notify,
                     std::function<void()> quit_application, std::shared_ptr<UpdateService> update_service = nullptr);
    // Waits for a worker that still runs: a QThread must not be destroyed while running.
    ~UpdateController() override;

    // One check on a worker thread, unless a check or an install runs. `force` marks a manual check.
    void start_update_check(bool force = false);

    void _handle_update_available(const quillora::UpdateInfo& update_info);
    void _handle_no_update(bool checked);
    void _handle_update_check_failure(const QString& kind, const QString& message);
    void _install_available_update();
    void _handle_update_install_failure(const QString& kind, const QString& message);
    void _handle_update_ready_to_restart();

    QWidget* const parent_widget;
    const std::function<bool()> is_busy;
    const Notify notify;
    const std::function<void()> quit_application;
    const std::shared_ptr<UpdateService> update_service;
    QPointer<UpdateCheckWorker> update_check_worker;
    QPointer<UpdateInstallWorker> update_install_worker;
    QPointer<QProgressDialog> update_progress_dialog;
    bool _manual_update_check = false;

private:
    bool check_running() const;
    bool install_running() const;
};

}  // namespace quillora

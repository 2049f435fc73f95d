#include "updater/controller.h"

#include "core/logger_service.h"
#include "core/version.h"
#include "updater/worker.h"

#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QWidget>

namespace quillora {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = get_logger("updater.controller");
    return instance;
}

const QString UPDATE_TITLE = QStringLiteral("Quillora Update");

}  // namespace

UpdateController::UpdateController(QWidget* parent_widget_, std::function<bool()> is_busy_, Notify notify_,
                                   std::function<void()> quit_application_,
                                   std::shared_ptr<UpdateService> update_service_)
    : QObject(parent_widget_),
      parent_widget(parent_widget_),
      is_busy(std::move(is_busy_)),
      notify(std::move(notify_)),
      quit_application(std::move(quit_application_)),
      update_service(update_service_ ? std::move(update_service_) : std::make_shared<TufUpdateService>()) {}

UpdateController::~UpdateController() {
    if (update_check_worker) update_check_worker->wait_for_end();
    if (update_install_worker) update_install_worker->wait_for_end();
}

bool UpdateController::check_running() const { return update_check_worker && update_check_worker->isRunning(); }

bool UpdateController::install_running() const {
    return update_install_worker && update_install_worker->isRunning();
}

void UpdateController::start_update_check(bool force) {
    if (check_running()) {
        if (force) notify(UPDATE_TITLE, QStringLiteral("An update check is already running."));
        return;
    }
    // A check would replace the update that the running install uses.
    if (install_running()) {
        if (force) notify(UPDATE_TITLE, QStringLiteral("An update is being installed."));
        return;
    }
    if (!update_service->runtime_ready()) {
        if (force) {
            QMessageBox::information(parent_widget, QStringLiteral("Updates unavailable"),
                                     QStringLiteral("This build does not contain trusted update metadata."));
        } else {
            logger()->debug("Skipping update check: bundled root.json is absent");
        }
        return;
    }
    _manual_update_check = force;
    auto* worker = new UpdateCheckWorker(update_service, force, this);
    update_check_worker = worker;
    connect(worker, &UpdateCheckWorker::update_available, this, &UpdateController::_handle_update_available);
    connect(worker, &UpdateCheckWorker::no_update, this, &UpdateController::_handle_no_update);
    connect(worker, &UpdateCheckWorker::failed, this, &UpdateController::_handle_update_check_failure);
    worker->start();
}

void UpdateController::_handle_update_available(const UpdateInfo& update_info) {
    const double size_mb = static_cast<double>(update_info.size_bytes()) / 1048576.0;
    const QString version = QString::fromStdString(update_info.version());
    logger()->info("Verified update available: {} -> {}", APP_VERSION, update_info.version());

    QMessageBox box(parent_widget);
    box.setWindowTitle(QStringLiteral("Quillora update available"));
    box.setText(QStringLiteral("Update from %1 to %2?").arg(QString::fromUtf8(APP_VERSION), version));
    box.setInformativeText(QStringLiteral("Quillora %1 is available (%2 MB).\n\nThe update will be verified, installed, "
                                          "and Quillora will restart.")
                               .arg(version, QString::number(size_mb, 'f', 1)));
    box.setIcon(QMessageBox::Information);
    QPushButton* update_button = box.addButton(QStringLiteral("Update and restart"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    box.exec();
    if (box.clickedButton() == update_button) _install_available_update();
}

void UpdateController::_handle_no_update(bool checked) {
    if (!checked) return;
    if (_manual_update_check) {
        notify(UPDATE_TITLE, QStringLiteral("Quillora %1 is up to date.").arg(QString::fromUtf8(APP_VERSION)));
    }
    logger()->info("No verified update is available");
}

void UpdateController::_handle_update_check_failure(const QString& kind, const QString& message) {
    const std::string text = message.toStdString();
    if (kind == QLatin1String("verification")) {
        logger()->error("Update verification failed: {}", text);
    } else if (kind == QLatin1String("network")) {
        logger()->warn("Update network check failed: {}", text);
    } else {
        logger()->error("Update check failed ({}): {}", kind.toStdString(), text);
    }
    if (_manual_update_check) {
        QMessageBox::warning(parent_widget, QStringLiteral("Update check failed"),
                             QStringLiteral("Quillora could not check for updates. The current version will "
                                            "continue running."));
    }
}

void UpdateController::_install_available_update() {
    if (is_busy()) {
        QMessageBox::information(parent_widget, QStringLiteral("Finish current activity"),
                                 QStringLiteral("Finish the current recording or transcription, then check for "
                                                "updates again."));
        return;
    }
    // One operation at a time on the service: an offer accepted while another install or a newer check
    // runs (both possible from boxes left open) must not touch the update in use.
    if (install_running() || check_running()) {
        QMessageBox::information(parent_widget, QStringLiteral("Update in progress"),
                                 QStringLiteral("Quillora is already checking for or installing an update. Check "
                                                "for updates again when it has finished."));
        return;
    }
    if (!update_service->managed_install()) {
        QMessageBox::warning(parent_widget, QStringLiteral("Update cannot be installed"),
                             QStringLiteral("Automatic installation requires the Quillora installer."));
        return;
    }

    auto* dialog = new QProgressDialog(QStringLiteral("Downloading and verifying the update..."), QString(), 0, 100,
                                       parent_widget);
    dialog->setCancelButton(nullptr);
    dialog->setWindowTitle(UPDATE_TITLE);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAutoClose(false);
    dialog->setValue(0);
    dialog->show();
    update_progress_dialog = dialog;

    auto busy = is_busy;
    auto* worker = new UpdateInstallWorker(update_service, [busy] { return !busy(); }, this);
    update_install_worker = worker;
    connect(worker, &UpdateInstallWorker::progress_changed, dialog, &QProgressDialog::setValue);
    connect(worker, &UpdateInstallWorker::ready_to_restart, this, &UpdateController::_handle_update_ready_to_restart);
    connect(worker, &UpdateInstallWorker::failed, this, &UpdateController::_handle_update_install_failure);
    worker->start();
}

void UpdateController::_handle_update_install_failure(const QString& kind, const QString& message) {
    if (update_progress_dialog) update_progress_dialog->close();
    const std::string text = message.toStdString();
    if (kind == QLatin1String("verification")) {
        logger()->error("Downloaded update verification failed: {}", text);
    } else if (kind == QLatin1String("network")) {
        logger()->warn("Update download failed: {}", text);
    } else {
        logger()->error("Update installation failed ({}): {}", kind.toStdString(), text);
    }
    QMessageBox::warning(parent_widget, QStringLiteral("Update failed"),
                         QStringLiteral("The update was not installed. Quillora will continue running."));
}

void UpdateController::_handle_update_ready_to_restart() {
    if (update_progress_dialog) {
        update_progress_dialog->setValue(100);
        update_progress_dialog->close();
    }
    logger()->info("Verified update is ready; exiting for replacement");
    quit_application();
}

}  // namespace quillora

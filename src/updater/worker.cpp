#include "updater/worker.h"

#include <algorithm>
#include <exception>

namespace quillora {
namespace {

// Kind and text of the failure being handled: an update error's own kind, "unexpected" for any other.
std::pair<QString, QString> describe_current_failure() {
    try {
        throw;
    } catch (const UpdateError& error) {
        return {QString::fromUtf8(error.kind().data(), static_cast<qsizetype>(error.kind().size())),
                QString::fromUtf8(error.what())};
    } catch (const std::exception& error) {
        return {QStringLiteral("unexpected"), QString::fromUtf8(error.what())};
    } catch (...) {
        return {QStringLiteral("unexpected"), QString()};
    }
}

}  // namespace

bool WorkerThread::wait_for_end(QDeadlineTimer deadline) {
    const bool in_time = wait(deadline);
    (void)ended.load(std::memory_order_acquire);
    return in_time;
}

UpdateCheckWorker::UpdateCheckWorker(std::shared_ptr<UpdateService> service_, bool force_, QObject* parent)
    : WorkerThread(parent), service(std::move(service_)), force(force_) {
    qRegisterMetaType<quillora::UpdateInfo>();
}

void UpdateCheckWorker::run() {
    const EndMark end(ended);
    std::optional<UpdateCheckResult> result;
    try {
        result = service->check_for_update(force);
    } catch (...) {
        auto [kind, message] = describe_current_failure();
        emit failed(kind, message);
        return;
    }
    if (result->update()) {
        emit update_available(*result->update());
    } else {
        emit no_update(result->checked());
    }
}

UpdateInstallWorker::UpdateInstallWorker(std::shared_ptr<UpdateService> service_, CanInstall can_install_,
                                         QObject* parent)
    : WorkerThread(parent), service(std::move(service_)), can_install(std::move(can_install_)) {}

void UpdateInstallWorker::_report_progress(std::int64_t bytes_downloaded, std::int64_t bytes_expected) {
    if (bytes_expected <= 0) return;
    const double quotient = static_cast<double>(bytes_downloaded) * 100.0 / static_cast<double>(bytes_expected);
    const double capped = std::min(100.0, quotient);
    emit progress_changed(static_cast<int>(capped));  // truncation toward zero
}

void UpdateInstallWorker::run() {
    const EndMark end(ended);
    try {
        service->download_and_prepare_install(
            [this](std::int64_t downloaded, std::int64_t expected) { _report_progress(downloaded, expected); },
            can_install);
    } catch (...) {
        auto [kind, message] = describe_current_failure();
        emit failed(kind, message);
        return;
    }
    emit ready_to_restart();
}

}  // namespace quillora

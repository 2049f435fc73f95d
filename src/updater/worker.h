#pragma once

// Threads that run one blocking operation of the update service each and report through Qt signals.
// They log, show and retry nothing.
#include "updater/client.h"

#include <QDeadlineTimer>
#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

Q_DECLARE_METATYPE(quillora::UpdateInfo)

namespace quillora {

// A thread whose end is seen by the thread that waits for it. Qt's own wait synchronises through
// locks that the thread sanitizer cannot see, so what run() wrote would look unordered with what the
// waiter does next (such as destroying the service it used).
class WorkerThread : public QThread {
public:
    using QThread::QThread;
    // Waits for run() to end (false when the deadline came first); what it did happens before what
    // the caller does next.
    bool wait_for_end(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

protected:
    // Kept by run() from its start: marks the end, whichever way run() returns.
    class EndMark {
    public:
        explicit EndMark(std::atomic<bool>& ended) : ended_(ended) {}
        ~EndMark() { ended_.store(true, std::memory_order_release); }
        EndMark(const EndMark&) = delete;
        EndMark& operator=(const EndMark&) = delete;

    private:
        std::atomic<bool>& ended_;
    };
    std::atomic<bool> ended{false};
};

// Runs one check. Emits exactly one of update_available, no_update and failed per run, as its last act.
class UpdateCheckWorker : public WorkerThread {
    Q_OBJECT
public:
    UpdateCheckWorker(std::shared_ptr<UpdateService> service, bool force = false, QObject* parent = nullptr);

    const std::shared_ptr<UpdateService> service;
    const bool force;

signals:
    void update_available(const quillora::UpdateInfo& update_info);
    void no_update(bool checked);
    void failed(const QString& kind, const QString& message);

protected:
    void run() override;
};

// Runs one download and hand-over to the helper script. Emits progress_changed for every progress report
// with a positive expected size, then exactly one of ready_to_restart and failed.
class UpdateInstallWorker : public WorkerThread {
    Q_OBJECT
public:
    UpdateInstallWorker(std::shared_ptr<UpdateService> service, CanInstall can_install = nullptr,
                        QObject* parent = nullptr);

    const std::shared_ptr<UpdateService> service;
    const CanInstall can_install;

    // The percentage min(100, trunc(downloaded * 100 / expected)); nothing for expected <= 0.
    void _report_progress(std::int64_t bytes_downloaded, std::int64_t bytes_expected);

signals:
    void progress_changed(int percent);
    void ready_to_restart();
    void failed(const QString& kind, const QString& message);

protected:
    void run() override;
};

}  // namespace quillora

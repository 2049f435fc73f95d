// The worker threads and the update controller with a fake update service, on the offscreen platform.
// Message boxes are answered from a timer while their nested event loops run.
#include "updater/controller.h"
#include "updater/worker.h"

#include "qt_test_support.h"
#include "updater_test_support.h"

#include <gtest/gtest.h>

#include <QProgressDialog>
#include <QSignalSpy>
#include <QWidget>

namespace quillora {
namespace {

using testing::BoxDriver;
using testing::FakeUpdateService;
using testing::Gate;
using testing::LogCapture;
using Line = testing::LogLine;
namespace level = spdlog::level;

// ---- workers ----

class Workers : public ::testing::Test {
protected:
    void SetUp() override { testing::application(); }
    std::shared_ptr<FakeUpdateService> service_ = std::make_shared<FakeUpdateService>();
};

// What a worker's thread emitted, kept under a lock of its own: QThread::wait orders the reads after
// the thread, but through Qt's own locks, which ThreadSanitizer cannot see.
class Emitted {
public:
    void add(const QString& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(text);
    }
    std::vector<QString> texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::vector<QString> texts_;
};

struct CheckCase {
    const char* name;
    std::function<UpdateCheckResult(bool)> outcome;
    std::vector<QString> signals_expected;  // "update_available:<version>", "no_update:<bool>", "failed:<kind>:<text>"
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckWorkerSignals : public Workers, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckWorkerSignals, ExactlyOneFinalSignal) {
    service_->on_check = GetParam().outcome;
    UpdateCheckWorker worker(service_, true);
    Emitted emitted;
    QObject::connect(&worker, &UpdateCheckWorker::update_available, &worker,
                     [&](const UpdateInfo& info) { emitted.add("update_available:" + QString::fromStdString(info.version())); },
                     Qt::DirectConnection);
    QObject::connect(&worker, &UpdateCheckWorker::no_update, &worker,
                     [&](bool checked) { emitted.add(QString("no_update:%1").arg(checked)); }, Qt::DirectConnection);
    QObject::connect(&worker, &UpdateCheckWorker::failed, &worker,
                     [&](const QString& kind, const QString& text) { emitted.add("failed:" + kind + ":" + text); },
                     Qt::DirectConnection);
    worker.start();
    ASSERT_TRUE(worker.wait_for_end(QDeadlineTimer(30000)));
    EXPECT_EQ(emitted.texts(), GetParam().signals_expected);
    EXPECT_TRUE(service_->last_force);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CheckWorkerSignals,
    ::testing::Values(
        CheckCase{"update", [](bool) { return UpdateCheckResult(true, UpdateInfo("0.3.0", "f", 1, true)); },
                  {"update_available:0.3.0"}},
        CheckCase{"not_due", [](bool) { return UpdateCheckResult(false); }, {"no_update:0"}},
        CheckCase{"nothing_newer", [](bool) { return UpdateCheckResult(true); }, {"no_update:1"}},
        CheckCase{"network", [](bool) -> UpdateCheckResult { throw UpdateNetworkError("M"); }, {"failed:network:M"}},
        CheckCase{"configuration",
                  [](bool) -> UpdateCheckResult { throw UpdateConfigurationError("Trusted root metadata is missing: /x"); },
                  {"failed:configuration:Trusted root metadata is missing: /x"}},
        CheckCase{"other_error", [](bool) -> UpdateCheckResult { throw std::runtime_error("disk"); },
                  {"failed:unexpected:disk"}},
        CheckCase{"empty_text", [](bool) -> UpdateCheckResult { throw std::runtime_error(""); }, {"failed:unexpected:"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Workers, ProgressPercentages) {
    UpdateInstallWorker worker(service_);
    QSignalSpy spy(&worker, &UpdateInstallWorker::progress_changed);
    const std::vector<std::pair<std::int64_t, std::int64_t>> reports = {
        {0, 1000}, {999, 1000}, {1000, 1000}, {1500, 1000}, {1, 3}, {2, 3}, {2, 3}, {5, 0}, {5, -1}};
    for (const auto& [done, expected] : reports) worker._report_progress(done, expected);
    std::vector<int> percents;
    for (const auto& args : spy) percents.push_back(args.at(0).toInt());
    EXPECT_EQ(percents, (std::vector<int>{0, 99, 100, 100, 33, 66, 66}));
}

struct InstallCase {
    const char* name;
    bool fails;
    std::vector<QString> signals_expected;
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class InstallWorkerSignals : public Workers, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallWorkerSignals, ProgressThenOneFinalSignal) {
    const bool fails = GetParam().fails;
    service_->on_install = [fails](const ProgressCallback& progress, const CanInstall&) {
        progress(10, 0);
        progress(250, 1000);
        progress(1000, 1000);
        if (fails) throw UpdateVerificationError("hash");
    };
    UpdateInstallWorker worker(service_);
    Emitted emitted;
    QObject::connect(&worker, &UpdateInstallWorker::progress_changed, &worker,
                     [&](int percent) { emitted.add(QString("progress:%1").arg(percent)); }, Qt::DirectConnection);
    QObject::connect(&worker, &UpdateInstallWorker::ready_to_restart, &worker, [&] { emitted.add("ready"); },
                     Qt::DirectConnection);
    QObject::connect(&worker, &UpdateInstallWorker::failed, &worker,
                     [&](const QString& kind, const QString& text) { emitted.add("failed:" + kind + ":" + text); },
                     Qt::DirectConnection);
    worker.start();
    ASSERT_TRUE(worker.wait_for_end(QDeadlineTimer(30000)));
    EXPECT_EQ(emitted.texts(), GetParam().signals_expected);
    EXPECT_FALSE(service_->passed_can_install) << "none is passed on as none";
}

INSTANTIATE_TEST_SUITE_P(Outcomes, InstallWorkerSignals,
                         ::testing::Values(InstallCase{"success", false, {"progress:25", "progress:100", "ready"}},
                                           InstallCase{"failure", true,
                                                       {"progress:25", "progress:100", "failed:verification:hash"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- controller ----

class Controller : public ::testing::Test {
protected:
    void SetUp() override {
        testing::application();
        window_ = std::make_unique<QWidget>();
        controller_ = new UpdateController(
            window_.get(), [this] { return busy_.load(); },
            [this](const QString& title, const QString& message) { notices_.push_back(title + " / " + message); },
            [this] { ++quits_; }, service_);
    }
    void TearDown() override {
        check_gate_.open();
        install_gate_.open();
        window_.reset();  // the controller is its child
    }

    // Lets the event loop run until the latest worker has finished and its signals are handled.
    void settle() {
        for (WorkerThread* worker : {static_cast<WorkerThread*>(controller_->update_check_worker.data()),
                                     static_cast<WorkerThread*>(controller_->update_install_worker.data())}) {
            if (worker) {
                ASSERT_TRUE(worker->wait_for_end(QDeadlineTimer(30000)));
            }
        }
        QTest::qWait(60);
    }

    void expect_lines(const std::vector<Line>& expected) { EXPECT_EQ(log_.lines(), expected); }

    QApplication* app_ = testing::application();  // before the box driver's timer
    LogCapture log_{"updater.controller"};
    std::shared_ptr<FakeUpdateService> service_ = std::make_shared<FakeUpdateService>();
    std::unique_ptr<QWidget> window_;
    UpdateController* controller_ = nullptr;
    BoxDriver boxes_;
    std::vector<QString> notices_;
    std::atomic<bool> busy_{false};
    int quits_ = 0;
    Gate check_gate_;
    Gate install_gate_;
};

TEST_F(Controller, AutomaticCheckWithoutTrustedRootOnlyLogs) {
    service_->ready = false;
    controller_->start_update_check();
    settle();
    EXPECT_EQ(controller_->update_check_worker, nullptr);
    EXPECT_EQ(service_->checks, 0);
    EXPECT_TRUE(boxes_.seen().empty());
    EXPECT_TRUE(notices_.empty());
    expect_lines({{level::debug, "Skipping update check: bundled root.json is absent"}});
}

TEST_F(Controller, ManualCheckWithoutTrustedRootShowsABox) {
    service_->ready = false;
    controller_->start_update_check(true);
    settle();
    ASSERT_EQ(boxes_.seen().size(), 1u);
    EXPECT_EQ(boxes_.seen()[0].title, "Updates unavailable");
    EXPECT_EQ(boxes_.seen()[0].text, "This build does not contain trusted update metadata.");
    EXPECT_EQ(boxes_.seen()[0].icon, QMessageBox::Information);
    EXPECT_EQ(boxes_.seen()[0].buttons, QStringList{"OK"});
    EXPECT_EQ(service_->checks, 0);
    expect_lines({});
}

TEST_F(Controller, NoUpdateByKindOfCheck) {
    controller_->start_update_check(true);
    settle();
    EXPECT_EQ(notices_, std::vector<QString>{"Quillora Update / Quillora 0.2.1 is up to date."});
    expect_lines({{level::info, "No verified update is available"}});

    notices_.clear();
    controller_->start_update_check();  // a finished worker does not block a new check
    settle();
    EXPECT_EQ(service_->checks, 2);
    EXPECT_FALSE(service_->last_force);
    EXPECT_TRUE(notices_.empty());
    EXPECT_EQ(log_.lines().size(), 2u);

    service_->on_check = [](bool) { return UpdateCheckResult(false); };  // not due
    controller_->start_update_check();
    settle();
    EXPECT_EQ(log_.lines().size(), 2u);
    EXPECT_TRUE(boxes_.seen().empty());
}

struct FailureCase {
    const char* kind;
    bool manual;
    Line line;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.kind << (c.manual ? " manual" : " automatic"); }

class ControllerCheckFailures : public Controller, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ControllerCheckFailures, LogLineByKindAndABoxOnlyForManualChecks) {
    const std::string kind = GetParam().kind;
    service_->on_check = [kind](bool) -> UpdateCheckResult {
        if (kind == "network") throw UpdateNetworkError("m");
        if (kind == "verification") throw UpdateVerificationError("m");
        if (kind == "configuration") throw UpdateConfigurationError("m");
        throw std::runtime_error("m");
    };
    controller_->start_update_check(GetParam().manual);
    settle();
    expect_lines({GetParam().line});
    if (GetParam().manual) {
        ASSERT_EQ(boxes_.seen().size(), 1u);
        EXPECT_EQ(boxes_.seen()[0].title, "Update check failed");
        EXPECT_EQ(boxes_.seen()[0].text,
                  "Quillora could not check for updates. The current version will continue running.");
        EXPECT_EQ(boxes_.seen()[0].icon, QMessageBox::Warning);
        EXPECT_EQ(boxes_.seen()[0].buttons, QStringList{"OK"});
    } else {
        EXPECT_TRUE(boxes_.seen().empty());
    }
    EXPECT_TRUE(notices_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ControllerCheckFailures,
    ::testing::Values(FailureCase{"verification", true, {level::err, "Update verification failed: m"}},
                      FailureCase{"verification", false, {level::err, "Update verification failed: m"}},
                      FailureCase{"network", true, {level::warn, "Update network check failed: m"}},
                      FailureCase{"network", false, {level::warn, "Update network check failed: m"}},
                      FailureCase{"configuration", false, {level::err, "Update check failed (configuration): m"}},
                      FailureCase{"unexpected", true, {level::err, "Update check failed (unexpected): m"}}),
    [](const auto& info) { return std::string(info.param.kind) + (info.param.manual ? "_manual" : "_automatic"); });

TEST_F(Controller, RequestsWhileACheckRuns) {
    service_->on_check = [this](bool) {
        check_gate_.wait();
        return UpdateCheckResult(true);
    };
    controller_->start_update_check();  // automatic
    ASSERT_TRUE(testing::eventually([&] { return check_gate_.entered(); }));
    controller_->start_update_check();
    EXPECT_TRUE(notices_.empty());
    service_->ready = false;  // the running test comes first
    controller_->start_update_check(true);
    EXPECT_EQ(notices_, std::vector<QString>{"Quillora Update / An update check is already running."});
    EXPECT_TRUE(boxes_.seen().empty());
    check_gate_.open();
    settle();
    EXPECT_EQ(service_->checks, 1);
    EXPECT_EQ(notices_.size(), 1u) << "the running check stays automatic: no up-to-date notice";
    expect_lines({{level::info, "No verified update is available"}});
}

struct SizeCase {
    std::int64_t bytes;
    const char* megabytes;
};

class ControllerOffer : public Controller, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ControllerOffer, BoxTextsAndLater) {
    const std::int64_t bytes = GetParam().bytes;
    service_->on_check = [bytes](bool) { return UpdateCheckResult(true, UpdateInfo("0.3.0", "quillora-0.3.0.tar.gz", bytes)); };
    boxes_.answer("Later");
    controller_->start_update_check();
    settle();
    ASSERT_EQ(boxes_.seen().size(), 1u);
    const auto& box = boxes_.seen()[0];
    EXPECT_EQ(box.title, "Quillora update available");
    EXPECT_EQ(box.text, "Update from 0.2.1 to 0.3.0?");
    EXPECT_EQ(box.informative, QString("Quillora 0.3.0 is available (%1 MB).\n\nThe update will be verified, installed, "
                                       "and Quillora will restart.")
                                   .arg(GetParam().megabytes));
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.buttons, (QStringList{"Update and restart", "Later"}));
    EXPECT_EQ(service_->installs, 0);
    EXPECT_EQ(controller_->update_install_worker, nullptr);
    expect_lines({{level::info, "Verified update available: 0.2.1 -> 0.3.0"}});
}

INSTANTIATE_TEST_SUITE_P(Sizes, ControllerOffer,
                         ::testing::Values(SizeCase{0, "0.0"}, SizeCase{1572864, "1.5"}, SizeCase{5242880, "5.0"}),
                         [](const auto& info) { return std::to_string(info.param.bytes); });

TEST_F(Controller, OfferClosedByEscapeOrWindowInstallsNothing) {
    for (const char* answer : {"<escape>", "<close>"}) {
        boxes_.answer(answer);
        controller_->_handle_update_available(UpdateInfo("0.3.0", "f", 1));
    }
    EXPECT_EQ(boxes_.seen().size(), 2u);
    EXPECT_EQ(service_->installs, 0);
    EXPECT_EQ(controller_->update_progress_dialog, nullptr);
}

TEST_F(Controller, OfferAcceptedDuringADictationOrOutsideTheManagedFolder) {
    busy_ = true;
    boxes_.answer("Update and restart");
    controller_->_handle_update_available(UpdateInfo("0.3.0", "f", 1));
    ASSERT_EQ(boxes_.seen().size(), 2u);
    EXPECT_EQ(boxes_.seen()[1].title, "Finish current activity");
    EXPECT_EQ(boxes_.seen()[1].text, "Finish the current recording or transcription, then check for updates again.");
    EXPECT_EQ(boxes_.seen()[1].icon, QMessageBox::Information);

    busy_ = false;
    service_->managed = false;
    boxes_.answer("Update and restart");
    controller_->_handle_update_available(UpdateInfo("0.3.0", "f", 1));
    ASSERT_EQ(boxes_.seen().size(), 4u);
    EXPECT_EQ(boxes_.seen()[3].title, "Update cannot be installed");
    EXPECT_EQ(boxes_.seen()[3].text, "Automatic installation requires the Quillora installer.");
    EXPECT_EQ(boxes_.seen()[3].icon, QMessageBox::Warning);
    EXPECT_EQ(service_->installs, 0);
    EXPECT_EQ(controller_->update_progress_dialog, nullptr);
    EXPECT_EQ(log_.lines().size(), 2u) << "only the two offer lines";
}

TEST_F(Controller, SuccessfulInstallShowsProgressAndQuitsOnce) {
    std::atomic<bool> can_install_answer{false};
    service_->on_install = [&](const ProgressCallback& progress, const CanInstall& can_install) {
        progress(500, 1000);
        install_gate_.wait();
        can_install_answer = can_install();
    };
    boxes_.answer("Update and restart");
    controller_->_handle_update_available(UpdateInfo("0.3.0", "f", 1000));
    QProgressDialog* dialog = controller_->update_progress_dialog;
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Quillora Update");
    EXPECT_EQ(dialog->labelText(), "Downloading and verifying the update...");
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->parentWidget(), window_.get());
    EXPECT_FALSE(dialog->autoClose());
    EXPECT_EQ(dialog->findChild<QPushButton*>(), nullptr) << "no cancel button";
    EXPECT_TRUE(dialog->isVisible());

    ASSERT_TRUE(testing::eventually([&] { return install_gate_.entered(); }));
    QTest::qWait(50);
    EXPECT_EQ(dialog->value(), 50);
    install_gate_.open();
    settle();
    EXPECT_TRUE(can_install_answer) << "can_install answers the opposite of is_busy";
    EXPECT_EQ(quits_, 1);
    // Set to its maximum, 100, where Qt's default auto-reset takes the dialog back to minimum - 1.
    EXPECT_EQ(dialog->value(), -1);
    EXPECT_FALSE(dialog->isVisible());
    expect_lines({{level::info, "Verified update available: 0.2.1 -> 0.3.0"},
                  {level::info, "Verified update is ready; exiting for replacement"}});
    EXPECT_EQ(boxes_.seen().size(), 1u);
}

class ControllerInstallFailures : public Controller, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ControllerInstallFailures, LogLineDialogClosedAndFailureBox) {
    const std::string kind = GetParam().kind;
    service_->on_install = [this, kind](const ProgressCallback&, const CanInstall& can_install) {
        install_gate_.wait();
        if (kind == "network") throw UpdateNetworkError("m");
        if (kind == "verification") throw UpdateVerificationError("m");
        if (kind == "installation" && !can_install()) throw UpdateInstallationError("m");
        throw std::runtime_error("m");
    };
    busy_ = false;
    boxes_.answer("Update and restart");
    controller_->_handle_update_available(UpdateInfo("0.3.0", "f", 1));
    ASSERT_TRUE(testing::eventually([&] { return install_gate_.entered(); }));
    busy_ = true;  // a dictation starts during the download
    install_gate_.open();
    settle();
    ASSERT_EQ(boxes_.seen().size(), 2u);
    EXPECT_EQ(boxes_.seen()[1].title, "Update failed");
    EXPECT_EQ(boxes_.seen()[1].text, "The update was not installed. Quillora will continue running.");
    EXPECT_EQ(boxes_.seen()[1].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes_.seen()[1].buttons, QStringList{"OK"});
    ASSERT_NE(controller_->update_progress_dialog, nullptr);
    EXPECT_FALSE(controller_->update_progress_dialog->isVisible());
    EXPECT_EQ(quits_, 0);
    ASSERT_EQ(log_.lines().size(), 2u);
    EXPECT_EQ(log_.lines()[1], GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ControllerInstallFailures,
    ::testing::Values(FailureCase{"network", false, {level::warn, "Update download failed: m"}},
                      FailureCase{"verification", false, {level::err, "Downloaded update verification failed: m"}},
                      FailureCase{"installation", false, {level::err, "Update installation failed (installation): m"}},
                      FailureCase{"unexpected", false, {level::err, "Update installation failed (unexpected): m"}}),
    [](const auto& info) { return std::string(info.param.kind); });

// While an install runs, neither a check nor a second install may use the service.
TEST_F(Controller, ChecksAndSecondInstallsAreRefusedWhileAnInstallRuns) {
    service_->on_install = [this](const ProgressCallback&, const CanInstall&) { install_gate_.wait(); };
    boxes_.answer("Update and restart");
    controller_->_handle_update_available(UpdateInfo("0.3.0", "f", 1));
    ASSERT_TRUE(testing::eventually([&] { return install_gate_.entered(); }));

    controller_->start_update_check(true);
    EXPECT_EQ(notices_, std::vector<QString>{"Quillora Update / An update is being installed."});
    controller_->start_update_check();
    EXPECT_EQ(notices_.size(), 1u);
    EXPECT_EQ(service_->checks, 0);

    boxes_.answer("Update and restart");  // an offer that stayed open meanwhile
    controller_->_handle_update_available(UpdateInfo("0.3.0", "f", 1));
    ASSERT_EQ(boxes_.seen().size(), 3u);
    EXPECT_EQ(boxes_.seen()[2].title, "Update in progress");
    EXPECT_EQ(service_->installs, 1);

    install_gate_.open();
    settle();
    EXPECT_EQ(quits_, 1);
}

// An offer accepted while a newer check runs would hand the install an update that the check replaces.
TEST_F(Controller, InstallIsRefusedWhileACheckRuns) {
    service_->on_check = [this](bool) {
        check_gate_.wait();
        return UpdateCheckResult(true);
    };
    controller_->start_update_check(true);
    ASSERT_TRUE(testing::eventually([&] { return check_gate_.entered(); }));
    boxes_.answer("Update and restart");
    controller_->_handle_update_available(UpdateInfo("0.3.0", "f", 1));
    ASSERT_EQ(boxes_.seen().size(), 2u);
    EXPECT_EQ(boxes_.seen()[1].title, "Update in progress");
    EXPECT_EQ(service_->installs, 0);
    check_gate_.open();
    settle();
}

}  // namespace
}  // namespace quillora

#pragma once

// Qt helpers of the updater's worker and controller tests: one application for the process, a fake
// update service and a driver that answers message boxes from a timer.
#include "core/logger_service.h"
#include "support/log_capture.h"
#include "updater/client.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quillora::testing {

inline QApplication* application() {
    static int argc = 1;
    static char name[] = "updater_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);  // kept to the end of the process
    return app;
}

// Blocks a fake operation until the test lets it go on.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        cv_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool entered() {
        std::lock_guard<std::mutex> guard(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    bool entered_ = false;
};

class FakeUpdateService : public UpdateService {
public:
    bool runtime_ready() const override { return ready; }
    bool managed_install() const override { return managed; }
    UpdateCheckResult check_for_update(bool force) override {
        ++checks;
        last_force = force;
        return on_check ? on_check(force) : UpdateCheckResult(true);
    }
    void download_and_prepare_install(const ProgressCallback& progress, const CanInstall& can_install) override {
        ++installs;
        passed_can_install = static_cast<bool>(can_install);
        if (on_install) on_install(progress, can_install);
    }

    std::atomic<bool> ready{true};
    std::atomic<bool> managed{true};
    std::atomic<int> checks{0};
    std::atomic<int> installs{0};
    std::atomic<bool> last_force{false};
    std::atomic<bool> passed_can_install{false};
    std::function<UpdateCheckResult(bool)> on_check;
    std::function<void(const ProgressCallback&, const CanInstall&)> on_install;
};

struct SeenBox {
    QString title;
    QString text;
    QString informative;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

// Answers every message box that opens: clicks the button with the next queued text, or, for an
// answer "<escape>" or "<close>", presses Escape or closes the window; with no answer queued, the
// first button.
class BoxDriver {
public:
    BoxDriver() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    void answer(const QString& text) { answers_.push_back(text); }
    const std::vector<SeenBox>& seen() const { return seen_; }

private:
    void poll() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            // Marked on the box itself: a later box may be built at the same address.
            if (!box || !box->isVisible() || box->property("quillora_answered").toBool()) continue;
            box->setProperty("quillora_answered", true);
            SeenBox seen{box->windowTitle(), box->text(), box->informativeText(), box->icon(), {}};
            for (QAbstractButton* button : box->buttons()) seen.buttons << button->text().remove('&');
            seen_.push_back(seen);
            const QString answer = answers_.empty() ? QString() : answers_.front();
            if (!answers_.empty()) answers_.pop_front();
            if (answer == "<escape>") {
                QTest::keyClick(box, Qt::Key_Escape);
            } else if (answer == "<close>") {
                box->close();
            } else {
                for (QAbstractButton* button : box->buttons()) {
                    if (answer.isEmpty() || button->text().remove('&') == answer) {
                        button->click();
                        break;
                    }
                }
            }
            return;
        }
    }

    QTimer timer_;
    std::deque<QString> answers_;
    std::vector<SeenBox> seen_;
};

using LogCapture = quillora::test::LogCapture;
using LogLine = quillora::test::LogLine;

}  // namespace quillora::testing

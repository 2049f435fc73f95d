#pragma once

// What the single-instance tests share: a Qt application, waiting while its events run, and a
// case's own instance name and runtime folder.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <functional>

#include "core_test_util.h"

namespace quillora {

inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

inline void spin(int ms) {
  wait_until([] { return false; }, ms);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QCoreApplication::instance()) {
      static int argc = 1;
      static char name[] = "core_single_instance_test";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);
    }
  }

  // A probe process holding the instance for a minute, started with one extra condition.
  void start_primary_probe(QProcess& primary, const QString& condition) {
    primary.start(QUILLORA_CORE_PROBE, {"instance", name_, "60000", condition});
    ASSERT_TRUE(primary.waitForReadyRead(10000));
    ASSERT_EQ(primary.readLine().trimmed(), "primary");
  }

  QString name_ = QStringLiteral("quillora-test-%1").arg(QCoreApplication::applicationPid());
  test::TempDir runtime_;
  test::ScopedEnv env_{{"XDG_RUNTIME_DIR", runtime_.path().string()}};
};

}  // namespace quillora

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>

#include <functional>

#include "core/single_instance.h"
#include "core_test_util.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

void spin(int ms) {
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

  QString name_ = QStringLiteral("quillora-test-%1").arg(QCoreApplication::applicationPid());
  test::TempDir runtime_;
  test::ScopedEnv env_{{"XDG_RUNTIME_DIR", runtime_.path().string()}};
};

// ---- names ------------------------------------------------------------------------------------

TEST_F(SingleInstanceTest, ServerNameFromAppChannelAndLoginName) {
  test::ScopedEnv login{{"LOGNAME", std::string("alice")}};
  struct Case {
    QString app;
    QString channel;
    QString expected_prefix;
  };
  const std::vector<Case> cases = {
      {"quillora", "stable", "quillora-stable-"},
      {"Quill ora!", "be ta", "Quill-ora-be-ta-"},
      {"--a--", "-b-", "a-b-"},
      {"a\u00e9b", "x\U0001F600y", "a-b-x-y-"},
      {"a..b__c", "1.0", "a..b__c-1.0-"},
      {"\u65e5\u672c", "", "quillora-stable-"},
      {"---", "!!!", "quillora-stable-"},
      {"a\u00e9\u00e9b", "s", "a--b-s-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_server_name(c.app, c.channel), c.expected_prefix + "2bd806c97f0e") << c.app.toStdString();
  }
}

TEST_F(SingleInstanceTest, LoginNameSources) {
  struct Case {
    std::optional<std::string> logname, user, lname, username;
    QString hash;
  };
  const std::vector<Case> cases = {
      {"alice", "bob", "carol", "dave", "2bd806c97f0e"},
      {"Alice", std::nullopt, std::nullopt, std::nullopt, "3bc51062973c"},  // no case folding
      {"", "alice", "x", "y", "2bd806c97f0e"},                              // empty values are skipped
      {std::nullopt, std::nullopt, std::nullopt, "alice", "2bd806c97f0e"},
      {std::string("b\xff" "b"), std::nullopt, std::nullopt, std::nullopt, "663e671e11c6"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env{{"LOGNAME", c.logname}, {"USER", c.user}, {"LNAME", c.lname}, {"USERNAME", c.username}};
    EXPECT_EQ(build_server_name("quillora", "stable"), "quillora-stable-" + c.hash);
  }
  // Without any of them, the user database names the user.
  test::ScopedEnv none{{"LOGNAME", std::nullopt}, {"USER", std::nullopt}, {"LNAME", std::nullopt}, {"USERNAME", std::nullopt}};
  EXPECT_EQ(build_server_name("quillora", "stable").size(), 28);
}

TEST_F(SingleInstanceTest, LockAndEndpointLiveInTheRuntimeFolder) {
  EXPECT_EQ(build_lock_file_path("n"), QString::fromStdString((runtime_.path() / "n.lock").string()));
  EXPECT_EQ(build_server_path("n"), QString::fromStdString((runtime_.path() / "n").string()));
  test::TempDir tmp;
  test::ScopedEnv no_runtime{{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp.path().string()}};
  EXPECT_EQ(build_lock_file_path("n"), QString::fromStdString((tmp.path() / "n.lock").string()));
}

// ---- one process: roles and the line protocol ---------------------------------------------------

TEST_F(SingleInstanceTest, PrimaryThenCloseThenAnotherPrimary) {
  SingleInstanceCoordinator first(name_);
  first.close();  // not primary yet: nothing happens
  ASSERT_TRUE(first.start_or_notify());
  EXPECT_TRUE(fs::exists(build_lock_file_path(name_).toStdString()));

  SingleInstanceCoordinator second(name_);
  QSignalSpy spy(&first, &SingleInstanceCoordinator::activation_requested);
  EXPECT_FALSE(second.start_or_notify());
  EXPECT_TRUE(wait_until([&] { return spy.count() == 1; }));

  first.close();
  first.close();
  SingleInstanceCoordinator third(name_);
  EXPECT_TRUE(third.start_or_notify());
  third.close();
}

struct ProtocolCase {
  std::string name;
  std::vector<QByteArray> writes;
  int expected;
};

TEST_F(SingleInstanceTest, ReceivedLines) {
  SingleInstanceCoordinator primary(name_);
  ASSERT_TRUE(primary.start_or_notify());
  QSignalSpy spy(&primary, &SingleInstanceCoordinator::activation_requested);
  const std::vector<ProtocolCase> cases = {
      {"plain", {"activate\n"}, 1},
      {"crlf", {"activate\r\n"}, 1},
      {"blanks", {" \tactivate \t\v\f\n"}, 1},
      {"two lines", {"activate\nactivate\n"}, 2},
      {"split", {"acti", "vate\n"}, 1},
      {"capitals", {"ACTIVATE\n"}, 0},
      {"empty line", {"\n"}, 0},
      {"other words", {"activate now\nhello\n"}, 0},
      {"no line feed", {"activate"}, 0},
      {"garbage then request", {QByteArray("\x00\xff\x01junk\n", 8), "activate\n"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spy.clear();
    {
      QLocalSocket peer;
      peer.connectToServer(build_server_path(name_));
      ASSERT_TRUE(peer.waitForConnected(1000));
      for (const auto& bytes : c.writes) {
        peer.write(bytes);
        ASSERT_TRUE(peer.waitForBytesWritten(1000));
        spin(20);
      }
      peer.disconnectFromServer();
    }
    // A well-formed request afterwards shows that everything before it has been handled.
    QLocalSocket marker;
    marker.connectToServer(build_server_path(name_));
    ASSERT_TRUE(marker.waitForConnected(1000));
    marker.write("activate\n");
    marker.waitForBytesWritten(1000);
    marker.disconnectFromServer();
    EXPECT_TRUE(wait_until([&] { return spy.count() >= c.expected + 1; }));
    spin(30);
    EXPECT_EQ(spy.count(), c.expected + 1);
  }
  primary.close();
}

TEST_F(SingleInstanceTest, OverlongLineDropsOnlyThatPeer) {
  SingleInstanceCoordinator primary(name_);
  ASSERT_TRUE(primary.start_or_notify());
  QSignalSpy spy(&primary, &SingleInstanceCoordinator::activation_requested);

  QLocalSocket flood;
  flood.connectToServer(build_server_path(name_));
  ASSERT_TRUE(flood.waitForConnected(1000));
  flood.write(QByteArray(64 * 1024, 'x'));
  flood.waitForBytesWritten(1000);
  EXPECT_TRUE(wait_until([&] {
    flood.waitForReadyRead(1);
    return flood.state() == QLocalSocket::UnconnectedState;
  }));

  SingleInstanceCoordinator second(name_);
  EXPECT_FALSE(second.start_or_notify());
  EXPECT_TRUE(wait_until([&] { return spy.count() == 1; }));
  primary.close();
}

TEST_F(SingleInstanceTest, LockHeldByAProcessThatDoesNotListen) {
  QProcess holder;
  holder.start(QUILLORA_CORE_PROBE, {"hold-lock", name_, "10000"});
  ASSERT_TRUE(holder.waitForReadyRead(10000));
  ASSERT_EQ(holder.readLine().trimmed(), "locked");

  SingleInstanceCoordinator coordinator(name_);
  QElapsedTimer timer;
  timer.start();
  try {
    coordinator.start_or_notify();
    ADD_FAILURE() << "no error";
  } catch (const SingleInstanceError& error) {
    EXPECT_STREQ(error.what(),
                 "Another Quillora process owns the instance lock, but its activation endpoint did not respond "
                 "(lock error: LockFailedError).");
  }
  EXPECT_GE(timer.elapsed(), 100);  // two pauses of 50 ms between the requests after the lock
  holder.kill();
  holder.waitForFinished();
}

TEST_F(SingleInstanceTest, ListenFailureReleasesTheLock) {
  // A name too long for a local socket address still makes a valid lock file name.
  const QString long_name = name_ + "-" + QString(120, u'n');
  SingleInstanceCoordinator coordinator(long_name);
  try {
    coordinator.start_or_notify();
    ADD_FAILURE() << "no error";
  } catch (const SingleInstanceError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Could not create the Quillora activation endpoint: "))
        << error.what();
  }
  QLockFile lock(build_lock_file_path(long_name));
  EXPECT_TRUE(lock.tryLock(0));
}

// ---- two real processes -------------------------------------------------------------------------

TEST_F(SingleInstanceTest, SecondProcessActivatesTheFirstAndExits) {
  QProcess first;
  first.start(QUILLORA_CORE_PROBE, {"instance", name_, "20000"});
  ASSERT_TRUE(first.waitForReadyRead(10000));
  ASSERT_EQ(first.readLine().trimmed(), "primary");

  const auto second = test::run_process(QUILLORA_CORE_PROBE, {"instance", name_, "20000"}, {}, 10000);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "notified\n");

  ASSERT_TRUE(first.waitForReadyRead(5000));
  EXPECT_EQ(first.readLine().trimmed(), "activated");
  first.kill();
  first.waitForFinished();
}

TEST_F(SingleInstanceTest, CrashedCopyDoesNotBlockTheNextStart) {
  QProcess first;
  first.start(QUILLORA_CORE_PROBE, {"instance", name_, "20000"});
  ASSERT_TRUE(first.waitForReadyRead(10000));
  ASSERT_EQ(first.readLine().trimmed(), "primary");
  first.kill();  // no close: the lock file and the endpoint stay behind
  first.waitForFinished();
  ASSERT_TRUE(fs::exists(build_lock_file_path(name_).toStdString()));
  ASSERT_TRUE(fs::exists(build_server_path(name_).toStdString()));

  SingleInstanceCoordinator next(name_);
  EXPECT_TRUE(next.start_or_notify());
  SingleInstanceCoordinator later(name_);
  QSignalSpy spy(&next, &SingleInstanceCoordinator::activation_requested);
  EXPECT_FALSE(later.start_or_notify());
  EXPECT_TRUE(wait_until([&] { return spy.count() == 1; }));
  next.close();
}

TEST_F(SingleInstanceTest, StuckPeersDoNotHoldUpTheFirst) {
  SingleInstanceCoordinator primary(name_);
  ASSERT_TRUE(primary.start_or_notify());
  QSignalSpy spy(&primary, &SingleInstanceCoordinator::activation_requested);

  // One peer never ends its line and never leaves; another sends garbage and stays.
  QLocalSocket unfinished;
  unfinished.connectToServer(build_server_path(name_));
  ASSERT_TRUE(unfinished.waitForConnected(1000));
  unfinished.write("activ");
  unfinished.waitForBytesWritten(1000);
  QLocalSocket garbage;
  garbage.connectToServer(build_server_path(name_));
  ASSERT_TRUE(garbage.waitForConnected(1000));
  static const char kGarbage[] = "\x01\x02\xfe\xff garbage\n more";
  garbage.write(kGarbage, sizeof kGarbage - 1);
  garbage.waitForBytesWritten(1000);
  spin(50);

  QProcess second;
  second.start(QUILLORA_CORE_PROBE, {"instance", name_, "20000"});
  ASSERT_TRUE(wait_until([&] { return second.state() == QProcess::NotRunning; }, 10000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(second.readAllStandardOutput(), "notified\n");
  EXPECT_TRUE(wait_until([&] { return spy.count() == 1; }));
  EXPECT_EQ(unfinished.state(), QLocalSocket::ConnectedState);
  primary.close();
}

}  // namespace
}  // namespace quillora

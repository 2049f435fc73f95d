#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "core/app_paths.h"
#include "core/single_instance.h"
#include "core_test_util.h"
#include "support/log_capture.h"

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

TEST_F(SingleInstanceTest, LockAndEndpointLiveInAFolderOfThisUserAlone) {
  // The lock has one place whatever the runtime and temp folders are: the data root's run folder.
  const fs::path run = get_app_data_dir() / "run";
  EXPECT_EQ(build_lock_file_path("n"), QString::fromStdString((run / "n.lock").string()));
  EXPECT_EQ(build_server_path("n"), QString::fromStdString((runtime_.path() / "n").string()));
  // Without a runtime folder the endpoint goes not to the shared temp folder, but to a private
  // folder in it.
  test::TempDir tmp;
  test::ScopedEnv no_runtime{{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp.path().string()}};
  const fs::path own = tmp.path() / ("Quillora-" + std::to_string(::geteuid()));
  EXPECT_EQ(build_lock_file_path("n"), QString::fromStdString((run / "n.lock").string()));
  EXPECT_EQ(build_server_path("n"), QString::fromStdString((own / "n").string()));
  for (const fs::path& folder : {own, run}) {
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    EXPECT_EQ(info.st_uid, ::geteuid()) << folder;
  }
}

// A runtime folder that anyone may have made or may share is passed over, with a warning.
TEST_F(SingleInstanceTest, RuntimeFolderThatIsNotThisUsersAloneIsNotUsed) {
  test::TempDir scratch;
  test::ScopedEnv tmp{{"TMPDIR", scratch.path().string()}};
  const std::string fallback = (scratch.path() / ("Quillora-" + std::to_string(::geteuid())) / "n").string();
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    std::string fault;
  };
  const auto folder_with_mode = [&scratch](const std::string& name, mode_t mode) {
    const fs::path folder = scratch.path() / name;
    fs::create_directory(folder);
    ::chmod(folder.c_str(), mode);
    return folder;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { return scratch.path() / "missing"; }, "(No such file or directory)"},
      {"shared", [&] { return folder_with_mode("shared", 01777); }, "(open to others (mode 1777))"},
      {"readable by others", [&] { return folder_with_mode("readable", 0755); }, "(open to others (mode 0755))"},
      {"a file",
       [&] {
         test::write_file(scratch.path() / "file", "");
         return scratch.path() / "file";
       },
       "(not a folder)"},
      {"a link to a private folder",
       [&] {
         fs::create_directory_symlink(runtime_.path(), scratch.path() / "link");
         return scratch.path() / "link";
       },
       "(not a folder)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path runtime = c.make();
    test::ScopedEnv env{{"XDG_RUNTIME_DIR", runtime.string()}};
    test::LogCapture log("single_instance");
    EXPECT_EQ(build_server_path("n").toStdString(), fallback);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"XDG_RUNTIME_DIR " + runtime.string() +
                                                    " is not a folder of this user alone " + c.fault +
                                                    "; the activation endpoint goes to a private folder instead"});
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "missing"));
}

// A start whose runtime or temp folder differs from the primary copy's still finds the primary
// copy: both meet at the one lock, and the primary's note beside it names its endpoint.
TEST_F(SingleInstanceTest, AStartWithAnotherRuntimeFolderActivatesThePrimary) {
  test::TempDir other_tmp;
  const std::map<QString, QString> no_runtime = {{"XDG_RUNTIME_DIR", QString()},
                                                 {"TMPDIR", QString::fromStdString(other_tmp.path().string())}};
  const std::map<QString, QString> with_runtime = {};
  for (const bool primary_has_runtime : {true, false}) {
    SCOPED_TRACE(primary_has_runtime ? "the primary has a runtime folder" : "the second start has one");
    QProcess primary;
    if (!primary_has_runtime) {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.remove("XDG_RUNTIME_DIR");
      env.insert("TMPDIR", QString::fromStdString(other_tmp.path().string()));
      primary.setProcessEnvironment(env);
    }
    ASSERT_NO_FATAL_FAILURE(start_primary_probe(primary, ""));
    const auto second = test::run_process(QUILLORA_CORE_PROBE, {"instance", name_, "20000"},
                                          primary_has_runtime ? no_runtime : with_runtime, 10000);
    EXPECT_EQ(second.out, "notified\n") << second.err;
    ASSERT_TRUE(primary.waitForReadyRead(5000));
    EXPECT_EQ(primary.readLine().trimmed(), "activated");
    primary.kill();
    primary.waitForFinished();
  }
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
  primary.close();
}

// ---- peers that never leave, and running out of descriptors -------------------------------------

TEST_F(SingleInstanceTest, IdlePeersAreDroppedAfterATimeOut) {
  SingleInstanceCoordinator primary(name_);
  ASSERT_TRUE(primary.start_or_notify());
  QLocalSocket idle;
  idle.connectToServer(build_server_path(name_));
  ASSERT_TRUE(idle.waitForConnected(1000));
  idle.write("activ");
  idle.waitForBytesWritten(1000);
  EXPECT_TRUE(wait_until(
      [&] {
        idle.waitForReadyRead(1);
        return idle.state() == QLocalSocket::UnconnectedState;
      },
      SingleInstanceCoordinator::PEER_TIMEOUT_MS + 10000));
  primary.close();
}

TEST_F(SingleInstanceTest, MoreIdlePeersThanDescriptorsDoNotCloseTheEndpoint) {
  QProcess primary;
  ASSERT_NO_FATAL_FAILURE(start_primary_probe(primary, "nofile=64"));

  // Three times the primary's descriptor limit, all left open and silent.
  std::vector<std::unique_ptr<QLocalSocket>> idle;
  for (int i = 0; i < 192; ++i) {
    idle.push_back(std::make_unique<QLocalSocket>());
    idle.back()->connectToServer(build_server_path(name_));
    idle.back()->waitForConnected(1000);
  }
  spin(200);
  EXPECT_TRUE(fs::exists(build_server_path(name_).toStdString()));

  SingleInstanceCoordinator second(name_);
  EXPECT_FALSE(second.start_or_notify());
  ASSERT_TRUE(primary.waitForReadyRead(5000));
  EXPECT_EQ(primary.readLine().trimmed(), "activated");
  primary.kill();
  primary.waitForFinished();
}

TEST_F(SingleInstanceTest, ListensAgainAfterAFailedAccept) {
  QProcess primary;
  ASSERT_NO_FATAL_FAILURE(start_primary_probe(primary, "exhaust-ms=1000"));
  ASSERT_TRUE(wait_until([&] { return primary.canReadLine() || primary.waitForReadyRead(10); }, 10000));
  ASSERT_EQ(primary.readLine().trimmed(), "exhausted");

  // With no descriptor left the accept fails: Qt stops listening, removes the endpoint and drops the
  // waiting connection.
  QLocalSocket refused;
  refused.connectToServer(build_server_path(name_));
  refused.waitForConnected(1000);
  ASSERT_TRUE(wait_until(
      [&] {
        refused.waitForDisconnected(10);
        return refused.state() == QLocalSocket::UnconnectedState;
      },
      10000));
  ASSERT_TRUE(wait_until([&] { return primary.canReadLine() || primary.waitForReadyRead(10); }, 10000));
  ASSERT_EQ(primary.readLine().trimmed(), "released");

  // Once descriptors are free again, a later start reaches the same primary.
  bool notified = false;
  ASSERT_TRUE(wait_until(
      [&] {
        try {
          notified = !SingleInstanceCoordinator(name_).start_or_notify();
        } catch (const SingleInstanceError&) {
        }
        return notified;
      },
      10000));
  ASSERT_TRUE(wait_until([&] { return primary.canReadLine() || primary.waitForReadyRead(10); }, 5000));
  EXPECT_EQ(primary.readLine().trimmed(), "activated");
  primary.kill();
  primary.waitForFinished();
}

// ---- another local user ------------------------------------------------------------------------

// Without XDG_RUNTIME_DIR the endpoint and the lock once lived in the shared temp folder under a
// predictable name. Another user (nobody) prepares that folder in every way it can; the client
// must still start as the primary copy and be found by its next start.
class AnotherUserTest : public SingleInstanceTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  }

  // A fresh world: a shared temp folder (1777) and a copy of the probe that nobody may run.
  struct World {
    World() : scratch("/tmp") {
      ::chmod(scratch.path().c_str(), 0755);
      for (const char* name : {"bin", "local", "home"}) {
        fs::create_directory(scratch.path() / name);
        ::chmod((scratch.path() / name).c_str(), 0755);
      }
      fs::create_directory(tmp());
      ::chmod(tmp().c_str(), 01777);
      fs::copy_file(QUILLORA_CORE_PROBE, probe());
      ::chmod(probe().c_str(), 0755);
    }
    fs::path tmp() const { return scratch.path() / "tmp"; }
    fs::path probe() const { return scratch.path() / "bin" / "core_probe"; }
    // The client's environment: the shared temp folder, and no runtime folder unless one is given.
    QStringList client_env(const std::optional<fs::path>& runtime = std::nullopt) const {
      QStringList env = runtime ? QStringList{QString::fromStdString("XDG_RUNTIME_DIR=" + runtime->string())}
                                : QStringList{"-u", "XDG_RUNTIME_DIR"};
      return env << QString::fromStdString("TMPDIR=" + tmp().string())
                 << QString::fromStdString("LOCALAPPDATA=" + (scratch.path() / "local").string())
                 << QString::fromStdString("HOME=" + (scratch.path() / "home").string());
    }
    test::TempDir scratch;
  };

  // `arguments` run as `user` (root: directly), through env for the environment given.
  static QStringList command(const std::string& user, const QStringList& env, const QStringList& arguments) {
    QStringList full;
    if (user != "root") full << "runuser" << "-u" << QString::fromStdString(user) << "--";
    full << "/usr/bin/env" << env << arguments;
    return full;
  }
  static void start(QProcess& process, const QStringList& full) {
    process.start(full.front(), full.mid(1));
    ASSERT_TRUE(process.waitForStarted(10000));
  }
  static std::string first_line(QProcess& process) {
    if (!process.canReadLine()) process.waitForReadyRead(10000);
    return process.readLine().trimmed().toStdString();
  }
  static void as_user(const std::string& user, const QStringList& arguments) {
    QProcess process;
    start(process, command(user, {}, arguments));
    process.waitForFinished(10000);
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  }
  // A stranger's process, alive until the end of the case.
  void stranger(const World& world, const std::string& user, const QStringList& arguments, const std::string& ready) {
    strangers_.push_back(std::make_unique<QProcess>());
    QProcess& process = *strangers_.back();
    start(process, command(user, {}, QStringList{QString::fromStdString(world.probe().string())} << arguments));
    ASSERT_EQ(first_line(process), ready) << process.readAllStandardError().toStdString();
  }
  // Ends a process and, through runuser, the one it runs (runuser itself would hold back a
  // forwarded signal for two seconds).
  static void end(QProcess& process) {
    const std::string pid = std::to_string(process.processId());
    std::istringstream children(test::read_file("/proc/" + pid + "/task/" + pid + "/children"));
    bool had_children = false;
    for (pid_t child; children >> child; had_children = true) ::kill(child, SIGTERM);
    if (had_children && process.waitForFinished(5000)) return;
    process.terminate();
    process.waitForFinished(10000);
  }
  void end_strangers() {
    for (auto& process : strangers_) end(*process);
    strangers_.clear();
  }

  // The client starts as primary, and its next start activates it; `between` runs between the two
  // starts. Returns what the first start wrote to its standard error (its log lines).
  std::string expect_client_starts(const World& world, const std::string& user,
                                   const std::optional<fs::path>& runtime = std::nullopt,
                                   const std::function<void()>& between = {}) {
    const QStringList instance = {QString::fromStdString(world.probe().string()), "instance", name_, "20000"};
    QProcess first;
    start(first, command(user, world.client_env(runtime), instance));
    EXPECT_EQ(first_line(first), "primary") << first.readAllStandardError().toStdString();
    if (between) between();
    QProcess second;
    start(second, command(user, world.client_env(runtime), instance));
    second.waitForFinished(20000);
    EXPECT_EQ(second.readAllStandardOutput().toStdString(), "notified\n");
    EXPECT_EQ(first_line(first), "activated");
    end(first);
    return first.readAllStandardError().toStdString();
  }

  std::vector<std::unique_ptr<QProcess>> strangers_;
};

TEST_F(AnotherUserTest, NothingAnotherUserLeavesInTheTempFolderStopsTheStart) {
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    std::string name;
    std::function<void(const World&)> prepare;
  };
  const auto shared = [this](const World& w) { return QString::fromStdString((w.tmp() / name_.toStdString()).string()); };
  const auto own = [&uid](const World& w) { return w.tmp() / ("Quillora-" + uid); };
  const auto take_own_folder = [&own](const World& w) {
    as_user("nobody", {"mkdir", "-m", "0777", QString::fromStdString(own(w).string())});
  };
  const std::vector<Case> cases = {
      {"a listener at the shared name",
       [&](const World& w) { stranger(w, "nobody", {"listen-at", shared(w), "30000"}, "listening"); }},
      {"a lock at the shared name",
       [&](const World& w) { stranger(w, "nobody", {"lock-at", shared(w) + ".lock", "30000"}, "locked"); }},
      {"a dead socket at the shared name",
       [&](const World& w) {
         as_user("nobody", {"/usr/bin/python3", "-c", "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])", shared(w)});
       }},
      {"the private folder's name", [&](const World& w) { take_own_folder(w); }},
      {"a listener in a folder of that name",
       [&](const World& w) {
         take_own_folder(w);
         stranger(w, "nobody", {"listen-at", QString::fromStdString((own(w) / name_.toStdString()).string()), "30000"},
                    "listening");
       }},
      {"a lock in a folder of that name",
       [&](const World& w) {
         take_own_folder(w);
         stranger(w, "nobody",
                    {"lock-at", QString::fromStdString((own(w) / (name_.toStdString() + ".lock")).string()), "30000"},
                    "locked");
       }},
      {"a link of that name to a folder of its own",
       [&](const World& w) {
         const QString target = QString::fromStdString((w.tmp() / "elsewhere").string());
         as_user("nobody", {"mkdir", "-m", "0777", target});
         as_user("nobody", {"ln", "-s", target, QString::fromStdString(own(w).string())});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    c.prepare(world);
    if (HasFatalFailure()) return;
    expect_client_starts(world, "root");
    for (auto& process : strangers_) {
      EXPECT_EQ(process->readAllStandardOutput().toStdString().find("contacted"), std::string::npos);
    }
    end_strangers();
    // Nothing of the client's went into a folder of someone else's.
    for (const auto& entry : fs::recursive_directory_iterator(world.tmp())) {
      struct stat info {};
      struct stat folder {};
      ::lstat(entry.path().c_str(), &info);
      ::lstat(entry.path().parent_path().c_str(), &folder);
      if (info.st_uid == ::geteuid()) {
        EXPECT_EQ(folder.st_uid, ::geteuid()) << entry.path();
      }
    }
  }
}

TEST_F(AnotherUserTest, AnUnprivilegedClientIsNotStoppedByAnotherUsersLeftovers) {
  // Here the client is nobody, who may not remove what root left in the shared temp folder.
  for (const bool dead_socket : {true, false}) {
    SCOPED_TRACE(dead_socket ? "a dead socket" : "a held lock");
    World world;
    const QString shared = QString::fromStdString((world.tmp() / name_.toStdString()).string());
    if (dead_socket) {
      as_user("root", {"/usr/bin/python3", "-c", "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])", shared});
    } else {
      stranger(world, "root", {"lock-at", shared + ".lock", "30000"}, "locked");
    }
    expect_client_starts(world, "nobody");
    end_strangers();
  }
}

// The user's first start finds the temp folder's name taken and puts its endpoint elsewhere; the
// other user then frees the name. The second start must still find the first.
TEST_F(AnotherUserTest, FreeingTheTempFolderNameBetweenTwoStartsKeepsOnePrimary) {
  World world;
  const fs::path own = world.tmp() / ("Quillora-" + std::to_string(::geteuid()));
  as_user("nobody", {"mkdir", "-m", "0777", QString::fromStdString(own.string())});
  expect_client_starts(world, "root", std::nullopt, [&] {
    as_user("nobody", {"rmdir", QString::fromStdString(own.string())});
  });
}

// XDG_RUNTIME_DIR naming a folder that others share, that another user owns or that does not
// exist: the endpoint goes to a private folder instead, with a warning, and nothing another user
// put there is reached or stops the start.
TEST_F(AnotherUserTest, ARuntimeFolderOthersCanReachIsPassedOver) {
  struct Case {
    std::string name;
    std::function<fs::path(const World&)> prepare;
  };
  const auto at_name = [this](const fs::path& folder, const std::string& suffix = "") {
    return QString::fromStdString((folder / (name_.toStdString() + suffix)).string());
  };
  const std::vector<Case> cases = {
      {"a shared folder with another user's listener at the name",
       [&](const World& w) {
         stranger(w, "nobody", {"listen-at", at_name(w.tmp()), "30000"}, "listening");
         return w.tmp();
       }},
      {"a shared folder with another user's lock at the name",
       [&](const World& w) {
         stranger(w, "nobody", {"lock-at", at_name(w.tmp(), ".lock"), "30000"}, "locked");
         return w.tmp();
       }},
      {"another user's private folder with its listener",
       [&](const World& w) {
         const fs::path folder = w.tmp() / "theirs";
         as_user("nobody", {"mkdir", "-m", "0700", QString::fromStdString(folder.string())});
         stranger(w, "nobody", {"listen-at", at_name(folder), "30000"}, "listening");
         return folder;
       }},
      {"a folder that does not exist", [](const World& w) { return w.tmp() / "missing"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    const fs::path runtime = c.prepare(world);
    if (HasFatalFailure()) return;
    const std::string log = expect_client_starts(world, "root", runtime);
    EXPECT_NE(log.find("XDG_RUNTIME_DIR " + runtime.string() + " is not a folder of this user alone"),
              std::string::npos)
        << log;
    for (auto& process : strangers_) {
      EXPECT_EQ(process->readAllStandardOutput().toStdString().find("contacted"), std::string::npos);
    }
    end_strangers();
  }
}

}  // namespace
}  // namespace quillora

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
#include "single_instance_fixture.h"
#include "support/log_capture.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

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
      // Checked in the working folder, while Qt puts a socket name that is not absolute in the temp
      // folder: the base directory rules say to ignore it.
      {"a relative path to a private folder",
       [&] {
         folder_with_mode("relative", 0700);
         return fs::path("relative");
       },
       "(not an absolute path)"},
      {"a private folder too deep for a socket",
       [&] { return folder_with_mode(std::string(100, 'd'), 0700); },
       "(too long a path for a local socket)"},
  };
  const fs::path working_folder = fs::current_path();
  fs::current_path(scratch.path());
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
  fs::current_path(working_folder);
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
    ASSERT_TRUE(primary.waitForReadyRead(30000));
    EXPECT_EQ(primary.readLine().trimmed(), "activated");
    primary.kill();
    primary.waitForFinished();
  }
}

// A cleaner of the temp folder removes the running copy's endpoint, or its whole folder: the
// running copy listens again and notes where, so that the next start still activates it.
TEST_F(SingleInstanceTest, AnEndpointRemovedUnderTheRunningCopyIsSetUpAgain) {
  test::TempDir tmp;
  const fs::path note = get_app_data_dir() / "run" / (name_.toStdString() + ".endpoint");
  const std::map<QString, QString> env = {{"XDG_RUNTIME_DIR", QString()},
                                          {"TMPDIR", QString::fromStdString(tmp.path().string())}};
  for (const bool whole_folder : {false, true}) {
    SCOPED_TRACE(whole_folder ? "its folder" : "the socket file");
    QProcess primary;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("XDG_RUNTIME_DIR");
    environment.insert("TMPDIR", QString::fromStdString(tmp.path().string()));
    primary.setProcessEnvironment(environment);
    ASSERT_NO_FATAL_FAILURE(start_primary_probe(primary, ""));
    const fs::path endpoint = test::read_file(note);
    ASSERT_TRUE(fs::exists(endpoint));
    if (whole_folder) {
      // Gone at once, as for the running copy, which may set up the folder again while the
      // removal of what was in it goes on.
      const fs::path removed = tmp.path() / "being-removed";
      fs::rename(endpoint.parent_path(), removed);
      fs::remove_all(removed);
    } else {
      fs::remove(endpoint);
    }
    // Listening again, at the place its note names.
    ASSERT_TRUE(wait_until([&] { return fs::exists(fs::path(test::read_file(note))); }, 10000));

    const auto second = test::run_process(QUILLORA_CORE_PROBE, {"instance", name_, "20000"}, env, 10000);
    EXPECT_EQ(second.out, "notified\n") << second.err;
    ASSERT_TRUE(primary.waitForReadyRead(30000));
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
      ASSERT_TRUE(peer.waitForConnected(30000));
      for (const auto& bytes : c.writes) {
        peer.write(bytes);
        ASSERT_TRUE(peer.waitForBytesWritten(30000));
        spin(20);
      }
      peer.disconnectFromServer();
    }
    // A well-formed request afterwards shows that everything before it has been handled.
    QLocalSocket marker;
    marker.connectToServer(build_server_path(name_));
    ASSERT_TRUE(marker.waitForConnected(30000));
    marker.write("activate\n");
    marker.waitForBytesWritten(30000);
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
  ASSERT_TRUE(flood.waitForConnected(30000));
  flood.write(QByteArray(64 * 1024, 'x'));
  flood.waitForBytesWritten(30000);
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
  struct Case {
    std::string name;
    QString server_name;
  };
  const std::vector<Case> cases = {
      // The socket cannot be made where a folder is in its place.
      {"a folder in the endpoint's place", name_ + "-folder"},
      // A name too long for a local socket address in any folder still makes a valid lock file name.
      {"a name too long for any socket path", name_ + "-" + QString(120, u'n')},
  };
  fs::create_directory(build_server_path(cases[0].server_name).toStdString());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SingleInstanceCoordinator coordinator(c.server_name);
    try {
      coordinator.start_or_notify();
      ADD_FAILURE() << "no error";
    } catch (const SingleInstanceError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("Could not create the Quillora activation endpoint: "))
          << error.what();
    }
    QLockFile lock(build_lock_file_path(c.server_name));
    EXPECT_TRUE(lock.tryLock(0));
  }
}

// Qt makes its lock file as readable as the umask allows; like every file of the client it is the
// user's alone.
TEST_F(SingleInstanceTest, TheLockFileIsThisUsersAlone) {
  const mode_t saved = ::umask(022);
  SingleInstanceCoordinator primary(name_);
  ASSERT_TRUE(primary.start_or_notify());
  ::umask(saved);
  struct stat info {};
  ASSERT_EQ(::stat(build_lock_file_path(name_).toLocal8Bit().constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  primary.close();
}

// A lock file that cannot be made (here: the data folder's disk is full) is told as such, not as
// another copy that does not answer. Needs root, for a small file system of its own.
TEST_F(SingleInstanceTest, ALockFileThatCannotBeWrittenIsToldAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  test::TempDir local;
  const std::string script =
      "mount -t tmpfs -o size=256k tmpfs \"$0\" || { echo 'no mount'; exit 0; }\n"
      "mkdir -p \"$0/Quillora/run\" && chmod 0700 \"$0/Quillora\" \"$0/Quillora/run\"\n"
      "head -c 1m /dev/zero > \"$0/fill\" 2>/dev/null\n"
      "exec \"$1\" instance \"$2\" 1000\n";
  const auto result = test::run_process(
      "unshare", {"-m", "sh", "-c", QString::fromStdString(script), QString::fromStdString(local.path().string()),
                  QUILLORA_CORE_PROBE, name_},
      {{"LOCALAPPDATA", QString::fromStdString(local.path().string())}}, 20000);
  if (result.out == "no mount\n" || result.exit_code == 127) GTEST_SKIP() << "cannot mount a file system here: " << result.err;
  EXPECT_EQ(result.out, "error: Could not create the Quillora instance lock " +
                            (local.path() / "Quillora" / "run" / (name_.toStdString() + ".lock")).string() +
                            ": No space left on device.\n")
      << result.err;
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

  ASSERT_TRUE(first.waitForReadyRead(30000));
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
  ASSERT_TRUE(unfinished.waitForConnected(30000));
  unfinished.write("activ");
  unfinished.waitForBytesWritten(30000);
  QLocalSocket garbage;
  garbage.connectToServer(build_server_path(name_));
  ASSERT_TRUE(garbage.waitForConnected(30000));
  static const char kGarbage[] = "\x01\x02\xfe\xff garbage\n more";
  garbage.write(kGarbage, sizeof kGarbage - 1);
  garbage.waitForBytesWritten(30000);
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
  ASSERT_TRUE(idle.waitForConnected(30000));
  idle.write("activ");
  idle.waitForBytesWritten(30000);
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
  ASSERT_TRUE(primary.waitForReadyRead(30000));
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
  ASSERT_TRUE(wait_until([&] { return primary.canReadLine() || primary.waitForReadyRead(10); }, 30000));
  EXPECT_EQ(primary.readLine().trimmed(), "activated");
  primary.kill();
  primary.waitForFinished();
}

}  // namespace
}  // namespace quillora

// The single-instance guard against another local user (nobody, through runuser; these cases need
// root): whatever another user leaves in shared folders, holds open or sends, the client starts as
// the one primary copy, its next start finds it, and no stranger is told anything.

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QProcess>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>

#include "core/single_instance.h"
#include "core_test_util.h"
#include "single_instance_fixture.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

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
    // The client's environment: the shared temp folder, and no runtime folder unless one is given;
    // `changes` ("NAME=value", or "NAME" to unset it) go over the defaults.
    QStringList client_env(const std::optional<fs::path>& runtime = std::nullopt,
                           const QStringList& changes = {}) const {
      QStringList values = {runtime ? QString::fromStdString("XDG_RUNTIME_DIR=" + runtime->string())
                                    : QStringLiteral("XDG_RUNTIME_DIR"),
                            QString::fromStdString("TMPDIR=" + tmp().string()),
                            QString::fromStdString("LOCALAPPDATA=" + (scratch.path() / "local").string()),
                            QString::fromStdString("HOME=" + (scratch.path() / "home").string())};
      for (const QString& change : changes) {
        const QString name = change.section(u'=', 0, 0);
        values.removeIf([&name](const QString& value) { return value.section(u'=', 0, 0) == name; });
        values << change;
      }
      QStringList env;  // env takes every -u before the first assignment
      for (const QString& value : values) {
        if (!value.contains(u'=')) env << "-u" << value;
      }
      for (const QString& value : values) {
        if (value.contains(u'=')) env << value;
      }
      return env;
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
  static void start(QProcess& process, const QStringList& full, const QString& folder = {}) {
    if (!folder.isEmpty()) process.setWorkingDirectory(folder);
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

  // The client, in the environment `env` and the working folder `folder`, starts as primary, and
  // its next start activates it; `between` runs between the two starts. Returns what the first
  // start wrote to its standard error (its log lines).
  std::string expect_client_starts(const World& world, const std::string& user, const QStringList& env,
                                   const std::function<void()>& between = {}, const QString& folder = {}) {
    const QStringList instance = {QString::fromStdString(world.probe().string()), "instance", name_, "20000"};
    QProcess first;
    start(first, command(user, env, instance), folder);
    EXPECT_EQ(first_line(first), "primary") << first.readAllStandardError().toStdString();
    if (between) between();
    QProcess second;
    start(second, command(user, env, instance), folder);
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
    expect_client_starts(world, "root", world.client_env());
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
    expect_client_starts(world, "nobody", world.client_env());
    end_strangers();
  }
}

// The user's first start finds the temp folder's name taken and puts its endpoint elsewhere; the
// other user then frees the name. The second start must still find the first.
TEST_F(AnotherUserTest, FreeingTheTempFolderNameBetweenTwoStartsKeepsOnePrimary) {
  World world;
  const fs::path own = world.tmp() / ("Quillora-" + std::to_string(::geteuid()));
  as_user("nobody", {"mkdir", "-m", "0777", QString::fromStdString(own.string())});
  expect_client_starts(world, "root", world.client_env(), [&] {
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
    const std::string log = expect_client_starts(world, "root", world.client_env(runtime));
    EXPECT_NE(log.find("XDG_RUNTIME_DIR " + runtime.string() + " is not a folder of this user alone"),
              std::string::npos)
        << log;
    for (auto& process : strangers_) {
      EXPECT_EQ(process->readAllStandardOutput().toStdString().find("contacted"), std::string::npos);
    }
    end_strangers();
  }
}

// Folders that once made the client talk to a stranger or fail to start: a relative runtime folder
// (checked in the working folder, while Qt put the socket in the temp folder, where another user
// listened), a runtime folder too deep for a socket, and the temp folder's name taken by another
// user, with a listener in it, when the data folder is too deep for a socket or when there is no
// data folder but one in the temp folder.
TEST_F(AnotherUserTest, EveryFolderChoiceEndsInAPrivatePlaceThatFits) {
  const std::string uid = std::to_string(::geteuid());
  const auto q = [](const fs::path& path) { return QString::fromStdString(path.string()); };
  const auto take_temp_name_with_a_listener = [&](const World& w) {
    const fs::path taken = w.tmp() / ("Quillora-" + uid);
    as_user("nobody", {"mkdir", "-m", "0777", q(taken)});
    stranger(w, "nobody", {"listen-at", q(taken / name_.toStdString()), "30000"}, "listening");
  };
  struct Case {
    std::string name;
    std::function<QStringList(const World&)> prepare;  // gives the client's environment
    std::string working_folder;                        // under the world's folder
  };
  const std::vector<Case> cases = {
      {"a relative runtime folder",
       [&](const World& w) {
         fs::create_directories(w.scratch.path() / "work" / "run");
         ::chmod((w.scratch.path() / "work" / "run").c_str(), 0700);
         as_user("nobody", {"mkdir", "-m", "0777", q(w.tmp() / "run")});
         stranger(w, "nobody", {"listen-at", q(w.tmp() / "run" / name_.toStdString()), "30000"}, "listening");
         return w.client_env(std::nullopt, {"XDG_RUNTIME_DIR=run"});
       },
       "work"},
      {"a runtime folder too deep for a socket",
       [&](const World& w) {
         const fs::path runtime = w.scratch.path() / std::string(90, 'r');
         fs::create_directory(runtime);
         ::chmod(runtime.c_str(), 0700);
         return w.client_env(runtime);
       },
       ""},
      {"the temp folder's name taken, and a data folder too deep for a socket",
       [&](const World& w) {
         take_temp_name_with_a_listener(w);
         return w.client_env(std::nullopt, {"LOCALAPPDATA=" + q(w.scratch.path() / "local" / std::string(80, 'l'))});
       },
       ""},
      {"the temp folder's name taken, and no data folder but one in the temp folder",
       [&](const World& w) {
         take_temp_name_with_a_listener(w);
         test::write_file(w.scratch.path() / "home-file", "");
         return w.client_env(std::nullopt, {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME=" + q(w.scratch.path() / "home-file")});
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    const QStringList env = c.prepare(world);
    if (HasFatalFailure()) return;
    expect_client_starts(world, "root", env, {},
                         c.working_folder.empty() ? QString() : q(world.scratch.path() / c.working_folder));
    for (auto& process : strangers_) EXPECT_EQ(process->readAllStandardOutput().toStdString(), "");
    end_strangers();
  }
}

// Another user's process in the user's own folders (root can put one anywhere, here the client is
// nobody): a start says nothing to a listener of another user at its endpoint, and a running copy
// takes no request from another user.
TEST_F(AnotherUserTest, OnlyTheUsersOwnProcessesTakePartInAnActivation) {
  World world;
  const fs::path runtime = world.tmp() / "nobodys-runtime";
  as_user("nobody", {"mkdir", "-m", "0700", QString::fromStdString(runtime.string())});
  const QString endpoint = QString::fromStdString((runtime / name_.toStdString()).string());
  stranger(world, "root", {"listen-at", endpoint, "30000"}, "listening");

  const QStringList instance = {QString::fromStdString(world.probe().string()), "instance", name_, "20000"};
  QProcess first;
  start(first, command("nobody", world.client_env(runtime), instance));
  ASSERT_EQ(first_line(first), "primary") << first.readAllStandardError().toStdString();

  QLocalSocket from_root;
  from_root.connectToServer(endpoint);
  ASSERT_TRUE(from_root.waitForConnected(30000));
  from_root.write("activate\n");
  from_root.waitForBytesWritten(30000);
  // Dropped unheard: the running copy closes it.
  EXPECT_TRUE(wait_until([&] {
    from_root.waitForReadyRead(10);
    return from_root.state() == QLocalSocket::UnconnectedState;
  }));

  QProcess second;
  start(second, command("nobody", world.client_env(runtime), instance));
  second.waitForFinished(20000);
  EXPECT_EQ(second.readAllStandardOutput().toStdString(), "notified\n");
  EXPECT_EQ(first_line(first), "activated");
  end(first);
  EXPECT_EQ(first.readAllStandardOutput().toStdString(), "") << "an activation of another user's was taken";
  EXPECT_EQ(strangers_.front()->readAllStandardOutput().toStdString().find("received"), std::string::npos);
  end_strangers();
}

}  // namespace
}  // namespace quillora

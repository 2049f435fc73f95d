#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/app_paths.h"
#include "core/logger_service.h"
#include "core_test_util.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

uid_t owner_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_uid;
}

std::vector<std::string> logged_messages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("] [quillora.app_paths] ");
    if (at == std::string::npos) continue;
    auto level_start = line.rfind('[', at);
    messages.push_back(line.substr(level_start + 1, at - level_start - 1) + " " +
                       line.substr(at + std::string("] [quillora.app_paths] ").size()));
  }
  return messages;
}

// Every case resolves the root afresh, in its own folders, with logging on a captured console.
class AppPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      test::ScopedEnv logs_elsewhere{{"LOCALAPPDATA", (scratch_.path() / "setup").string()}};
      detail::reset_app_data_dir_cache();
      QuilloraLogger::setup_with(spdlog::level::debug, true, false);
    }
    detail::reset_app_data_dir_cache();
    fs::create_directories(home());
    capture_ = std::make_unique<test::StderrCapture>();
  }
  void TearDown() override {
    capture_.reset();
    detail::reset_app_data_dir_cache();
  }
  fs::path base() const { return scratch_.path(); }
  fs::path home() const { return scratch_.path() / "home"; }
  std::vector<std::string> messages() { return logged_messages(capture_->text()); }

  test::TempDir scratch_;
  test::ScopedEnv env_{{"LOCALAPPDATA", (scratch_.path() / "local").string()},
                       {"HOME", (scratch_.path() / "home").string()},
                       {"XDG_DATA_HOME", std::nullopt},
                       {"TMPDIR", (scratch_.path() / "tmp").string()}};
  std::unique_ptr<test::StderrCapture> capture_;
};

TEST_F(AppPathsTest, LocalAppDataRootIsPrivateAndCached) {
  const fs::path root = base() / "local" / "Quillora";
  EXPECT_EQ(get_app_data_dir(), root);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(base() / "local"), 0700u);  // missing parents are made private too
  EXPECT_EQ(messages(), std::vector<std::string>{"INFO Using app directory: " + root.string()});

  // Later calls neither log nor look at the disk, even after the root was removed.
  fs::remove_all(root);
  {
    test::ScopedEnv moved{{"LOCALAPPDATA", (base() / "elsewhere").string()}};
    EXPECT_EQ(get_app_data_dir(), root);
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(messages().size(), 1u);
  // The next subfolder request makes the root again, together with the subfolder.
  EXPECT_EQ(get_logs_dir(), root / "logs");
  EXPECT_EQ(mode_of(root / "logs"), 0700u);
  EXPECT_EQ(get_update_cache_dir(), root / "updates");
  EXPECT_TRUE(fs::is_directory(root / "updates"));
}

TEST_F(AppPathsTest, BaseFolderChoice) {
  struct Case {
    std::optional<std::string> local_app_data;
    std::optional<std::string> xdg_data_home;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, (base() / "xdg").string(), base() / "xdg" / "Quillora"},
      {std::nullopt, std::string("relative/xdg"), home() / ".local" / "share" / "Quillora"},
      {std::nullopt, std::nullopt, home() / ".local" / "share" / "Quillora"},
      {std::string(""), (base() / "xdg").string(), fs::path("Quillora")},
  };
  const fs::path old_cwd = fs::current_path();
  fs::current_path(base());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    detail::reset_app_data_dir_cache();
    test::ScopedEnv env{{"LOCALAPPDATA", c.local_app_data}, {"XDG_DATA_HOME", c.xdg_data_home}};
    EXPECT_EQ(get_app_data_dir(), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
  fs::current_path(old_cwd);
  EXPECT_TRUE(fs::is_directory(base() / "Quillora"));  // the empty value means the current folder
}

TEST_F(AppPathsTest, FileInTheWayFallsBackToHomeFolder) {
  fs::create_directories(base() / "local");
  test::write_file(base() / "local" / "Quillora", "a file, not a folder");
  const fs::path fallback = home() / ".quillora";
  EXPECT_EQ(get_app_data_dir(), fallback);
  EXPECT_EQ(mode_of(fallback), 0700u);
  const auto logged = messages();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("WARNING Could not create AppData directory: ")) << logged[0];
  EXPECT_NE(logged[0].find((base() / "local" / "Quillora").string()), std::string::npos) << logged[0];
  EXPECT_EQ(logged[1], "WARNING Using home directory fallback: " + fallback.string());
}

TEST_F(AppPathsTest, TempFolderIsTheLastResortAndIsMadePrivate) {
  fs::create_directories(base() / "local");
  test::write_file(base() / "local" / "Quillora", "");
  test::write_file(home() / ".quillora", "");
  const fs::path temp_root = base() / "tmp" / ("Quillora-" + std::to_string(::geteuid()));
  // A folder of ours that is open to others is closed before it is used.
  fs::create_directories(temp_root);
  ::chmod(temp_root.c_str(), 0755);
  EXPECT_EQ(get_app_data_dir(), temp_root);
  EXPECT_EQ(mode_of(temp_root), 0700u);
  const auto logged = messages();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("WARNING Could not create AppData directory: "));
  EXPECT_EQ(logged[1], "CRITICAL WARNING: Using non-persistent temp directory: " + temp_root.string());
}

TEST_F(AppPathsTest, NoUsableCandidateIsAnErrorAndNothingIsCached) {
  fs::create_directories(base() / "local");
  test::write_file(base() / "local" / "Quillora", "");
  test::write_file(home() / ".quillora", "");
  test::write_file(base() / "tmp", "");  // the temp folder itself is a file
  EXPECT_THROW(get_app_data_dir(), fs::filesystem_error);
  fs::remove(base() / "tmp");
  const fs::path temp_root = base() / "tmp" / ("Quillora-" + std::to_string(::geteuid()));
  EXPECT_EQ(get_app_data_dir(), temp_root);  // not cached: the next call resolves again
}

// Another user may have taken the temp folder's name first (or put a link there): it is never
// adopted, and never a reason to fail. The root is then this user's own folder of that name with a
// random ending; of several, always the first by name, so every start of this user meets in it.
TEST_F(AppPathsTest, TempFolderNameTakenGivesAFolderOfItsOwn) {
  fs::create_directories(base() / "local");
  test::write_file(base() / "local" / "Quillora", "");
  test::write_file(home() / ".quillora", "");
  const fs::path tmp = base() / "tmp";
  const std::string name = "Quillora-" + std::to_string(::geteuid());
  fs::create_directories(base() / "elsewhere");
  fs::create_directories(tmp);
  fs::create_directory_symlink(base() / "elsewhere", tmp / name);
  const fs::path made = get_app_data_dir();
  EXPECT_EQ(made.parent_path(), tmp);
  EXPECT_TRUE(made.filename().string().starts_with(name + "-")) << made;
  EXPECT_EQ(made.filename().string().size(), name.size() + 7);
  EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_TRUE(fs::is_empty(base() / "elsewhere"));

  detail::reset_app_data_dir_cache();
  EXPECT_EQ(get_app_data_dir(), made);  // found again, not made anew
  // Another of the same pattern that is not a folder of this user's alone is passed over.
  const fs::path earlier = tmp / (name + "-000000");
  fs::create_directory_symlink(made, earlier);
  detail::reset_app_data_dir_cache();
  EXPECT_EQ(get_app_data_dir(), made);
  fs::remove(earlier);
  fs::create_directory(earlier);
  ::chmod(earlier.c_str(), 0755);
  detail::reset_app_data_dir_cache();
  EXPECT_EQ(get_app_data_dir(), earlier);  // this user's own, made private
  EXPECT_EQ(mode_of(earlier), 0700u);
}

TEST_F(AppPathsTest, SubfolderInTheWayIsReportedAndItsPathStillReturned) {
  const fs::path root = get_app_data_dir();
  test::write_file(root / "logs", "");
  EXPECT_EQ(get_logs_dir(), root / "logs");
  const auto logged = messages();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[1].starts_with("WARNING Could not create logs directory: ")) << logged[1];
}

TEST_F(AppPathsTest, ConfigPathCreatesOnlyTheFolderAndLogsEachCall) {
  const fs::path root = get_app_data_dir();
  EXPECT_EQ(get_config_path("quillora_auth_token"), root / "config" / "quillora_auth_token");
  EXPECT_EQ(get_config_path("quillora_auth_token"), root / "config" / "quillora_auth_token");
  EXPECT_TRUE(fs::is_directory(root / "config"));
  EXPECT_EQ(mode_of(root / "config"), 0700u);
  EXPECT_FALSE(fs::exists(root / "config" / "quillora_auth_token"));
  const auto logged = messages();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1], "DEBUG Config directory: " + (root / "config").string());
  EXPECT_EQ(logged[2], logged[1]);
}

TEST(ExecutableDir, IsTheFolderOfTheRunningProgram) {
  const fs::path dir = get_executable_dir();
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_TRUE(fs::exists(dir / "core_app_paths_test"));
}

// ---- another user: the per-user temp folder is never adopted from someone else ---------------

class OtherUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as nobody";
    // Under /tmp itself: the test's own TMPDIR may be closed to other users.
    scratch_ = std::make_unique<test::TempDir>("/tmp");
    ::chmod(scratch_->path().c_str(), 0755);
    for (const char* name : {"local", "home", "bin"}) {
      fs::create_directory(scratch_->path() / name);
      ::chmod((scratch_->path() / name).c_str(), 0755);
    }
    fs::create_directory(tmp());
    ::chmod(tmp().c_str(), 01777);
    fs::copy_file(QUILLORA_CORE_PROBE, probe());
    ::chmod(probe().c_str(), 0755);
  }
  fs::path tmp() const { return scratch_->path() / "tmp"; }
  fs::path probe() const { return scratch_->path() / "bin" / "core_probe"; }
  fs::path nobody_temp_root() const { return tmp() / "Quillora-65534"; }

  test::ProcessResult run_as_nobody() {
    const fs::path base = scratch_->path();
    return test::run_process("runuser", {"-u", "nobody", "--", "env", "-u", "XDG_DATA_HOME",
                                         QString::fromStdString("LOCALAPPDATA=" + (base / "local").string()),
                                         QString::fromStdString("HOME=" + (base / "home").string()),
                                         QString::fromStdString("TMPDIR=" + tmp().string()),
                                         QString::fromStdString(probe().string()), "paths"});
  }

  std::unique_ptr<test::TempDir> scratch_;
};

TEST_F(OtherUserTest, MakesItsOwnPrivateTempFolder) {
  const auto result = run_as_nobody();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "ROOT " + nobody_temp_root().string() + "\n");
  EXPECT_EQ(owner_of(nobody_temp_root()), 65534u);
  EXPECT_EQ(mode_of(nobody_temp_root()), 0700u);
  // Only the warnings reach standard error before any logging set-up.
  EXPECT_NE(result.err.find("Could not create AppData directory: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("WARNING: Using non-persistent temp directory: " + nobody_temp_root().string()),
            std::string::npos)
      << result.err;
}

// Someone else made a folder of that name first, or put a link there: it is not adopted (nothing
// goes into it), and the root is a folder of nobody's own with a random ending beside it.
TEST_F(OtherUserTest, TakesAFolderOfItsOwnWhenSomeoneElseHasTheName) {
  struct Case {
    std::string name;
    std::function<fs::path()> take_name;  // gives the folder the name leads to
  };
  const std::vector<Case> cases = {
      {"a folder made by someone else",
       [&] {
         fs::create_directory(nobody_temp_root());
         ::chmod(nobody_temp_root().c_str(), 0777);  // even an open one
         return nobody_temp_root();
       }},
      {"a link planted by someone else",
       [&] {
         const fs::path target = scratch_->path() / "target";
         fs::create_directory(target);
         ::chmod(target.c_str(), 0777);
         fs::create_directory_symlink(target, nobody_temp_root());
         return target;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp());
    fs::create_directory(tmp());
    ::chmod(tmp().c_str(), 01777);
    const fs::path theirs = c.take_name();
    const auto result = run_as_nobody();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    ASSERT_TRUE(result.out.starts_with("ROOT " + nobody_temp_root().string() + "-")) << result.out;
    const fs::path own = result.out.substr(5, result.out.size() - 6);
    EXPECT_EQ(own.parent_path(), tmp());
    EXPECT_EQ(owner_of(own), 65534u);
    EXPECT_EQ(mode_of(own), 0700u);
    EXPECT_TRUE(fs::is_empty(theirs));
    EXPECT_EQ(owner_of(theirs), 0u);
    // The next start of nobody's meets in the same folder.
    EXPECT_EQ(run_as_nobody().out, result.out);
  }
}

}  // namespace
}  // namespace quillora

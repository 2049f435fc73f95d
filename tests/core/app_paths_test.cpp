#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  fs::create_directories(base() / "tmp");
  const fs::path temp_root = base() / "tmp" / ("Quillora-" + std::to_string(::geteuid()));
  fs::create_directory_symlink(base() / "local", temp_root);  // a link is never adopted
  EXPECT_THROW(get_app_data_dir(), fs::filesystem_error);
  fs::remove(temp_root);
  EXPECT_EQ(get_app_data_dir(), temp_root);  // not cached: the next call resolves again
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

TEST_F(OtherUserTest, RefusesAFolderMadeBySomeoneElse) {
  fs::create_directory(nobody_temp_root());
  ::chmod(nobody_temp_root().c_str(), 0777);  // even an open one
  const auto result = run_as_nobody();
  EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  EXPECT_TRUE(result.out.starts_with("ERROR ")) << result.out;
  EXPECT_EQ(owner_of(nobody_temp_root()), 0u);
  EXPECT_TRUE(fs::is_empty(nobody_temp_root()));
}

TEST_F(OtherUserTest, RefusesALinkPlantedBySomeoneElse) {
  fs::create_directory(scratch_->path() / "target");
  ::chmod((scratch_->path() / "target").c_str(), 0777);
  fs::create_directory_symlink(scratch_->path() / "target", nobody_temp_root());
  const auto result = run_as_nobody();
  EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  EXPECT_TRUE(fs::is_empty(scratch_->path() / "target"));
}

}  // namespace
}  // namespace quillora

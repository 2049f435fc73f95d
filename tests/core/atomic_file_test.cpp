// Whole-file saves and the clearing of what dead writers left: a real writer process is stopped
// and killed in the middle of its saves.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/atomic_file.h"
#include "core_test_util.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> temporary_files(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

bool held_by_someone(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// A writer saving 1 MB over and over: most of the time a temporary file of its own is open. It
// prints a line only when a save fails.
class LiveWriter {
 public:
  explicit LiveWriter(const fs::path& target) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl(QUILLORA_CORE_PROBE, QUILLORA_CORE_PROBE, "save-loop", target.c_str(), "1000000", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    output_fd_ = out[0];
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ~LiveWriter() {
    kill();
    ::close(output_fd_);
  }
  void stop() {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    ::waitpid(pid_, &status, WUNTRACED);
  }
  void resume() { ::kill(pid_, SIGCONT); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // What it printed; call after kill().
  std::string output() {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(output_fd_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
};

TEST(StaleTemporaryFiles, OnlyThoseOfDeadWritersAreRemoved) {
  test::TempDir dir;
  const fs::path target = dir.path() / "quillora_config.json";
  LiveWriter writer(target);
  std::mt19937 random(7);

  // Caught in the middle of a save: the temporary file that it holds stays, and the save then
  // completes. (Stopped in the instant between making its file and locking it, the file counts as
  // abandoned; the writer then makes a new one, so that case is skipped here.)
  int caught_mid_save = 0;
  for (int attempt = 0; attempt < 300 && caught_mid_save < 3; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 15)(random)));
    writer.stop();
    const auto before = temporary_files(dir.path());
    if (before.size() == 1 && held_by_someone(before[0])) {
      ++caught_mid_save;
      EXPECT_EQ(remove_stale_temporary_files(dir.path()), 0);
      EXPECT_EQ(temporary_files(dir.path()), before);
    }
    writer.resume();
  }
  ASSERT_GE(caught_mid_save, 3) << "the writer was never caught in the middle of a save";

  // Killed in the middle of a save: what it left is removed, the last complete save stays.
  bool killed_mid_save = false;
  for (int attempt = 0; attempt < 300 && !killed_mid_save; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 15)(random)));
    writer.stop();
    killed_mid_save = !temporary_files(dir.path()).empty() && fs::exists(target);
    if (!killed_mid_save) writer.resume();
  }
  ASSERT_TRUE(killed_mid_save);
  writer.kill();
  EXPECT_EQ(writer.output(), "");  // no save failed while the clearing ran
  EXPECT_EQ(remove_stale_temporary_files(dir.path()), 1);
  EXPECT_TRUE(temporary_files(dir.path()).empty());
  EXPECT_EQ(fs::file_size(target), 1000000u);
}

TEST(StaleTemporaryFiles, OtherFilesStay) {
  test::TempDir dir;
  const fs::path d = dir.path();
  for (const char* name : {".quillora_auth_token.tmp-Ab12Z9", "..keyfile.enc.tmp-000000"}) test::write_file(d / name, "x");
  const std::vector<std::string> kept = {
      "quillora_config.json",         // the file itself
      "quillora_config.json.tmp-abcdef",  // no leading dot
      ".quillora_config.json.tmp-abcde",  // not six characters
      ".quillora_config.json.tmp-abc_ef",
      ".tmp-abcdef",                  // no name
      ".quillora_config.json.corrupt",
  };
  for (const auto& name : kept) test::write_file(d / name, "x");
  fs::create_directory(d / ".folder.tmp-abcdef");
  fs::create_symlink(d / "quillora_config.json", d / ".link.tmp-abcdef");
  ::mkfifo((d / ".fifo.tmp-abcdef").c_str(), 0600);

  EXPECT_EQ(remove_stale_temporary_files(d), 2);
  EXPECT_FALSE(fs::exists(d / ".quillora_auth_token.tmp-Ab12Z9"));
  EXPECT_FALSE(fs::exists(d / "..keyfile.enc.tmp-000000"));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(d / name)) << name;
  EXPECT_TRUE(fs::is_directory(d / ".folder.tmp-abcdef"));
  EXPECT_TRUE(fs::is_symlink(d / ".link.tmp-abcdef"));
  EXPECT_TRUE(fs::is_fifo(d / ".fifo.tmp-abcdef"));
  EXPECT_EQ(remove_stale_temporary_files(d / "missing"), 0);
}

TEST(StaleTemporaryFiles, AnotherUsersFileStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  test::TempDir dir;
  const fs::path file = dir.path() / ".quillora_config.json.tmp-abcdef";
  test::write_file(file, "x");
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(remove_stale_temporary_files(dir.path()), 0);
  EXPECT_TRUE(fs::exists(file));
}

TEST(StaleTemporaryFiles, ClearingNeverBreaksAConcurrentSave) {
  test::TempDir dir;
  const fs::path target = dir.path() / "quillora_auth_token";
  std::atomic<bool> done{false};
  std::thread cleaner([&] {
    while (!done) remove_stale_temporary_files(dir.path());
  });
  int failures = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    try {
      write_file_atomically(target, std::to_string(round));
    } catch (const fs::filesystem_error&) {
      ++failures;
    }
  }
  done = true;
  cleaner.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

}  // namespace
}  // namespace quillora

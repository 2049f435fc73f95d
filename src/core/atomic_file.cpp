#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace quillora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempSuffixLength = 6;  // mkostemp's XXXXXX

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Closes the descriptor and removes the temporary file unless the rename went through.
struct TempFile {
  int fd = -1;
  std::string path;
  bool committed = false;
  ~TempFile() {
    if (!committed && !path.empty()) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
  }
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A new temporary file beside `path`, locked. A clean-up that found it unlocked in the moment
// between its creation and the lock has removed it; then another one is made.
void create_locked_temp_file(const fs::path& path, const fs::path& folder, TempFile& temp) {
  for (int attempt = 0;; ++attempt) {
    std::string pattern = (folder / ("." + path.filename().string() + std::string(kTempMarker) + "XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot create temporary file", path, errno);
    temp.fd = fd;
    temp.path = pattern;
    if (::flock(fd, LOCK_EX) != 0) fail("cannot lock temporary file", path, errno);
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && ::lstat(pattern.c_str(), &named) == 0 && same_file(opened, named)) return;
    temp.path.clear();  // the name is no longer ours to remove
    ::close(fd);
    temp.fd = -1;
    if (attempt >= 10) fail("cannot keep temporary file", path, ENOENT);
  }
}

bool is_temp_file_name(const std::string& name) {
  const std::size_t tail = kTempMarker.size() + kTempSuffixLength;
  if (name.size() < 2 + tail || name.front() != '.') return false;
  if (name.compare(name.size() - tail, kTempMarker.size(), kTempMarker) != 0) return false;
  for (std::size_t i = name.size() - kTempSuffixLength; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Removes one temporary file when no writer holds it; the lock is held while the name goes, so a
// writer that takes the lock afterwards sees that its file is gone.
bool remove_if_abandoned(const fs::path& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat opened {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && same_file(opened, named)) {
    removed = ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

std::string read_file(const fs::path& path, bool private_to_user) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open file", path, errno);
  if (private_to_user) make_private(fd);  // the content is read either way
  std::string data;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      fail("cannot read file", path, error);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";

  TempFile temp;
  create_locked_temp_file(path, folder, temp);

  if (::fchmod(temp.fd, mode) != 0) fail("cannot set file mode", path, errno);

  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(temp.fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("cannot write temporary file", path, errno);
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  if (::fsync(temp.fd) != 0) fail("cannot flush temporary file", path, errno);

  // Renamed while still open and locked: the name never stands unlocked.
  if (::rename(temp.path.c_str(), path.c_str()) != 0) fail("cannot replace file", path, errno);
  temp.committed = true;

  // Make the rename itself durable.
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

int remove_stale_temporary_files(const fs::path& folder) {
  int removed = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (is_temp_file_name(it->path().filename().string()) && remove_if_abandoned(it->path())) ++removed;
  }
  return removed;
}

void make_private(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & 07777) != 0600) {
    ::fchmod(fd, 0600);
  }
}

std::string read_whole_file(const fs::path& path) { return read_file(path, false); }

std::string read_private_file(const fs::path& path) { return read_file(path, true); }

std::optional<fs::path> move_aside(const fs::path& file, const std::string& tag) {
  for (int n = 0;; ++n) {
    fs::path aside = file;
    aside += n == 0 ? tag : tag + "." + std::to_string(n);
    try {
      detail::rename_without_replacing(file, aside);
      return aside;
    } catch (const fs::filesystem_error& error) {
      if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
      if (error.code() != std::errc::file_exists || n >= 100) throw;
    }
  }
}

ExclusiveFileLock::ExclusiveFileLock(const fs::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) fail("cannot open lock file", path, errno);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    fail("cannot lock file", path, error);
  }
}

ExclusiveFileLock::~ExclusiveFileLock() { ::close(fd_); }

namespace detail {

void rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (error != EINVAL && error != ENOSYS) {
    throw fs::filesystem_error("cannot rename file", from, to, std::error_code(error, std::generic_category()));
  }
  // The file system cannot rename without replacing: link (which never replaces), then unlink.
  if (::link(from.c_str(), to.c_str()) != 0 || ::unlink(from.c_str()) != 0) {
    throw fs::filesystem_error("cannot rename file", from, to, std::error_code(errno, std::generic_category()));
  }
}

}  // namespace detail
}  // namespace quillora

#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace quillora {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Closes the descriptor and removes the temporary file unless the rename went through.
struct TempFile {
  int fd = -1;
  std::string path;
  bool committed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!committed && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";

  TempFile temp;
  std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  temp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (temp.fd < 0) fail("cannot create temporary file", path, errno);
  temp.path = pattern;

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
  int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) fail("cannot close temporary file", path, errno);

  if (::rename(temp.path.c_str(), path.c_str()) != 0) fail("cannot replace file", path, errno);
  temp.committed = true;

  // Make the rename itself durable.
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

namespace detail {

void rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (error != EINVAL && error != ENOSYS) {
    throw std::filesystem::filesystem_error("cannot rename file", from, to,
                                            std::error_code(error, std::generic_category()));
  }
  // The file system cannot rename without replacing: link (which never replaces), then unlink.
  if (::link(from.c_str(), to.c_str()) != 0 || ::unlink(from.c_str()) != 0) {
    throw std::filesystem::filesystem_error("cannot rename file", from, to,
                                            std::error_code(errno, std::generic_category()));
  }
}

}  // namespace detail
}  // namespace quillora

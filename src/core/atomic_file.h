#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The client's own files: written whole or not at all, read back, set aside instead of being
// written over, and the leftovers of writers that died cleared away.
namespace quillora {

// Replaces the file at `path` with `bytes` so that a crash leaves either the old or the new
// content: writes a temporary file ".<name>.tmp-XXXXXX" in the same folder, fsyncs it, gives it
// `mode`, renames it over `path` and fsyncs the folder. The temporary file is locked (flock) for as
// long as it exists, so remove_stale_temporary_files can tell it from a dead writer's. Throws
// std::filesystem::filesystem_error on any failure (what() holds the reason); the temporary file is
// removed then and `path` is untouched.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           mode_t mode = 0600);

// Removes the temporary files that write_file_atomically left in `folder` when its process died;
// those that a living writer holds, and every other file, stay. Returns how many were removed.
// Never throws.
int remove_stale_temporary_files(const std::filesystem::path& folder);

// The whole content of a file. Throws std::filesystem::filesystem_error.
std::string read_whole_file(const std::filesystem::path& path);
// The same for a file that must stay private to this user (settings, keys, sessions): a file of
// this user's with any other mode is given 0600 on the way.
std::string read_private_file(const std::filesystem::path& path);

// Gives an open regular file of this user's mode 0600 unless it has it already; best effort, never
// throws. Files that hold settings, keys, sessions or the log stay readable by their user alone.
void make_private(int fd);

// Renames `file` to "<file><tag>", or to "<file><tag>.1", ".2" ... when that name is taken, never
// replacing anything. Returns the new path, or nothing when `file` does not exist. Throws
// std::filesystem::filesystem_error.
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& file, const std::string& tag);

// An exclusive lock (flock) on the file at `path`, made with mode 0600 when missing, held for the
// life of the object; the constructor waits while another process or object holds it. The lock
// goes with the process, so one that dies never leaves it taken. Throws
// std::filesystem::filesystem_error when the file cannot be opened.
class ExclusiveFileLock {
 public:
  explicit ExclusiveFileLock(const std::filesystem::path& path);
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

 private:
  int fd_ = -1;
};

namespace detail {
// Renames `from` to `to` unless something already exists at `to` (then throws with EEXIST).
void rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
}  // namespace detail

}  // namespace quillora

#include "core/app_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/ascii_text.h"
#include "core/atomic_file.h"
#include "core/logger_service.h"
#include "core/version.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

std::mutex g_cache_mutex;
std::optional<fs::path> g_app_data_dir_cache;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The system's text for the failure and the path, e.g. "Not a directory: '/home/u/.quillora'".
std::string describe(const fs::filesystem_error& error) {
  std::string text = error.code().message();
  if (!error.path1().empty()) text += ": '" + error.path1().string() + "'";
  return text;
}

}  // namespace

void detail::create_private_directories(const fs::path& target) {
  fs::path current;
  for (const auto& part : target) {
    current /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    fail("cannot create directory", current, error == EEXIST ? ENOTDIR : error);
  }
}

void detail::claim_private_directory(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create directory", folder, errno);

  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) fail("cannot inspect directory", folder, errno);
  if (!S_ISDIR(info.st_mode)) fail("not a private directory", folder, ENOTDIR);
  if (info.st_uid != ::geteuid()) fail("directory is owned by another user", folder, EPERM);
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    fail("cannot make directory private", folder, errno);
  }
}

std::string detail::private_directory_fault(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return "not a folder";
  if (info.st_uid != ::geteuid()) return "owned by another user";
  if ((info.st_mode & 0777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
    return std::string("open to others (mode ") + mode + ")";
  }
  return {};
}

namespace {
using detail::create_private_directories;

std::string env_value(const char* name, bool* is_set = nullptr) {
  const char* value = std::getenv(name);
  if (is_set) *is_set = value != nullptr;
  return value ? std::string(value) : std::string();
}

fs::path home_dir() {
  std::string home = env_value("HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir) return entry->pw_dir;
  return fs::path(".");
}

fs::path local_data_base() {
  bool set = false;
  std::string local = env_value("LOCALAPPDATA", &set);
  if (set) return local;  // taken unchecked, like the Windows variable
  std::string xdg = env_value("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  return home_dir() / ".local" / "share";
}

fs::path resolve_app_data_dir() {
  auto logger = getLogger("quillora.app_paths");
  fs::path candidate = local_data_base() / APP_DATA_DIR_NAME;
  try {
    create_private_directories(candidate);
    logger->info("Using app directory: {}", candidate.string());
    return candidate;
  } catch (const fs::filesystem_error& error) {
    logger->warn("Could not create AppData directory: {}", describe(error));
  }

  candidate = home_dir() / ("." + ascii_lowercase(APP_DATA_DIR_NAME));
  try {
    create_private_directories(candidate);
    logger->warn("Using home directory fallback: {}", candidate.string());
    return candidate;
  } catch (const fs::filesystem_error&) {
  }

  candidate = detail::private_temp_dir(detail::temp_folder());
  logger->critical("WARNING: Using non-persistent temp directory: {}", candidate.string());
  return candidate;
}

}  // namespace

fs::path get_app_data_dir() {
  std::lock_guard lock(g_cache_mutex);
  if (!g_app_data_dir_cache) g_app_data_dir_cache = resolve_app_data_dir();
  return *g_app_data_dir_cache;
}

namespace detail {

fs::path get_data_subdirectory(const std::string& name) {
  fs::path folder = get_app_data_dir() / name;
  try {
    create_private_directories(folder);
  } catch (const fs::filesystem_error& error) {
    getLogger("quillora.app_paths")->warn("Could not create {} directory: {}", name, describe(error));
  }
  return folder;
}

fs::path temp_folder() {
  const std::string tmp = env_value("TMPDIR");
  return !tmp.empty() && tmp.front() == '/' ? fs::path(tmp) : fs::path("/tmp");
}

fs::path private_temp_dir(const fs::path& temp) {
  create_private_directories(temp);
  const std::string name = std::string(APP_DATA_DIR_NAME) + "-" + std::to_string(::geteuid());
  try {
    const fs::path folder = temp / name;
    claim_private_directory(folder);
    return folder;
  } catch (const fs::filesystem_error& error) {
    // Someone else took the name first (in a shared temp folder anyone can): never adopted, and
    // never a reason to fail. This user's own folder of that name with a random ending is taken
    // instead; of several, always the same one, so every start of this user meets in it.
    if (error.code() != std::errc::operation_not_permitted && error.code() != std::errc::not_a_directory) throw;
  }
  const std::string prefix = name + "-";
  std::vector<fs::path> own;
  for (const auto& entry : fs::directory_iterator(temp)) {
    const std::string entry_name = entry.path().filename().string();
    struct stat info {};
    if (entry_name.size() == prefix.size() + 6 && entry_name.starts_with(prefix) &&
        ::lstat(entry.path().c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
      own.push_back(entry.path());
    }
  }
  if (own.empty()) {
    std::string pattern = (temp / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create directory", pattern, errno);
    own.emplace_back(pattern);
  }
  const fs::path folder = *std::min_element(own.begin(), own.end());
  claim_private_directory(folder);
  return folder;
}

void reset_app_data_dir_cache() {
  std::lock_guard lock(g_cache_mutex);
  g_app_data_dir_cache.reset();
}

}  // namespace detail

fs::path get_config_dir() {
  fs::path folder = detail::get_data_subdirectory("config");
  getLogger("quillora.app_paths")->debug("Config directory: {}", folder.string());
  return folder;
}

fs::path get_config_path(const std::string& filename) { return get_config_dir() / filename; }

fs::path get_logs_dir() { return detail::get_data_subdirectory("logs"); }

fs::path get_update_cache_dir() { return detail::get_data_subdirectory("updates"); }

void remove_stale_temporary_config_files() {
  try {
    const int removed = remove_stale_temporary_files(get_config_dir());
    if (removed > 0) getLogger("quillora.app_paths")->info("Removed {} stale temporary files", removed);
  } catch (const std::exception& error) {
    getLogger("quillora.app_paths")->warn("Could not clear stale temporary files: {}", error.what());
  }
}

fs::path get_executable_dir() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return fs::current_path(error);
  return executable.parent_path();
}

}  // namespace quillora

#pragma once

#include <filesystem>
#include <string>

// Per-user data folders. The root is resolved once per process ($LOCALAPPDATA, else $XDG_DATA_HOME,
// else ~/.local/share, each + "/Quillora"; then ~/.quillora; then a private per-user temp folder
// that no other user can take away) and created with mode 0700. Subfolders are created on demand, every time one is asked for.
namespace quillora {

// The root folder. Throws std::filesystem::filesystem_error when no candidate can be used.
std::filesystem::path get_app_data_dir();
// root/config, created on demand; logs "Config directory: <path>" at debug level.
std::filesystem::path get_config_dir();
// root/config/<filename>; creates only the folder.
std::filesystem::path get_config_path(const std::string& filename);
// root/logs, created on demand.
std::filesystem::path get_logs_dir();
// root/updates, created on demand.
std::filesystem::path get_update_cache_dir();
// Removes what writers of this client left in the config folder when they died (temporary files
// of settings, session and key saves) and logs how many; those of a living writer stay. Run at
// start. Never throws.
void remove_stale_temporary_config_files();
// The folder holding the running executable (from /proc/self/exe, links resolved).
std::filesystem::path get_executable_dir();

namespace detail {
// root/<name>, created on demand; a failure is logged and the path returned anyway.
std::filesystem::path get_data_subdirectory(const std::string& name);
// mkdir -p where every folder made gets mode 0700; existing folders are left untouched.
// Throws std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& target);
// `folder` as a private folder of this user: made with mode 0700 when missing; one that exists
// must be a folder (not a link) owned by this user, and is given mode 0700. Anything else, such
// as a folder that another user made first, is refused. Throws std::filesystem::filesystem_error.
void claim_private_directory(const std::filesystem::path& folder);
// Why `folder` is not a folder of this user alone (a folder, not a link, owned by this user, mode
// 0700, as the XDG base directory rules ask of a runtime folder), or empty when it is one. Changes
// nothing.
std::string private_directory_fault(const std::filesystem::path& folder);
// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_folder();
// <temp>/Quillora-<uid>, claimed as above; when another user holds that name, this user's own
// private <temp>/Quillora-<uid>-XXXXXX (the first by name when there are several; made with a
// random ending when there is none). The last resort for the root. Throws
// std::filesystem::filesystem_error when `temp` cannot be used.
std::filesystem::path private_temp_dir(const std::filesystem::path& temp);
// Forgets the resolved root so that a test can resolve it again.
void reset_app_data_dir_cache();
}  // namespace detail

}  // namespace quillora

#pragma once

// The update helper script: a fixed POSIX sh text that replaces the install folder after the client
// has exited. Every value reaches it as an argument; nothing is ever pasted into its text.
#include "updater/tuf/update_client.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillora {

// Arguments: PID STAGING_DIR INSTALL_DIR BACKUP_DIR RESTART_EXECUTABLE LOG_FILE LOCK_DIR
//            [POLL_SECONDS (1) [RETRY_WAIT_SECONDS (2) [WAIT_LIMIT_SECONDS (60)]]]
extern const char* const UPDATE_HELPER_SCRIPT;

// Lets one install run at a time: an flock on the updates folder itself, which no file removed or put in
// its place can take over. The client takes it before it touches the staging folder and holds it until
// it exits; the helper script that it starts shares it (the same open folder, handed over as standard
// input) and holds it for its whole run.
class InstallLock {
public:
    // Takes the lock without waiting; null when another install holds it. Throws std::system_error
    // when the folder cannot be opened or locked.
    static std::unique_ptr<InstallLock> try_take(const std::filesystem::path& folder);
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

    int descriptor() const { return fd_; }

private:
    explicit InstallLock(int fd) : fd_(fd) {}
    int fd_;
};

struct UpdateHelperValues {
    pid_t process_id = 0;
    std::filesystem::path src_dir;             // the unpacked update (staging folder)
    std::filesystem::path dst_dir;             // the install folder
    std::filesystem::path backup_dir;
    std::filesystem::path restart_executable;  // started again at the end
    std::filesystem::path update_log_path;
    std::filesystem::path install_lock_dir;    // the updates folder; the script's file is written in it
    int install_lock_descriptor = -1;          // the lock this process holds, handed over; -1: none
};

// The script's arguments for these values, in its order.
std::vector<std::string> update_helper_arguments(const UpdateHelperValues& values);

// Why these values must not be handed to the script (empty when they may): a path that is not
// absolute, the root folder or the home folder, or a staging folder without the program to restart or
// with one this user may not execute.
std::string check_update_helper_values(const UpdateHelperValues& values);

// Writes the script to a new file "quillora-update-XXXXXX.sh" (mkstemps, mode 0700) in `folder`.
// Throws std::system_error.
std::filesystem::path write_update_helper_script(const std::filesystem::path& folder);

// Removes the script files in `folder` whose script never ran: a running script removes its own file
// first. Call it while holding the install lock. Never throws.
void remove_abandoned_update_helpers(const std::filesystem::path& folder);

// Checks the values, writes the script in the install lock's folder and starts it detached under /bin/sh,
// with the held lock (if any) as its standard input. Returns its process id. Throws
// std::runtime_error (refused values) or std::system_error (not written or not started; the file is
// removed again then).
pid_t start_update_helper(const UpdateHelperValues& values);

// The install step of the update client: the staging and install folders from the request, the
// other values from its extras (process_id, restart_executable, backup_dir, update_log_path,
// install_lock_dir, install_lock_fd).
bool start_update_helper_step(const tuf::InstallRequest& request);

}  // namespace quillora

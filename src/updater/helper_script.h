#pragma once

// The update helper script: a fixed POSIX sh text that replaces the install folder after the client
// has exited. Every value reaches it as an argument; nothing is ever pasted into its text.
#include "updater/tuf/update_client.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillora {

// Arguments: PID STAGING_DIR INSTALL_DIR BACKUP_DIR RESTART_EXECUTABLE LOG_FILE
//            [POLL_SECONDS (1) [RETRY_WAIT_SECONDS (2)]]
extern const char* const UPDATE_HELPER_SCRIPT;

struct UpdateHelperValues {
    pid_t process_id = 0;
    std::filesystem::path src_dir;             // the unpacked update (staging folder)
    std::filesystem::path dst_dir;             // the install folder
    std::filesystem::path backup_dir;
    std::filesystem::path restart_executable;  // started again at the end
    std::filesystem::path update_log_path;
};

// The script's arguments for these values, in its order.
std::vector<std::string> update_helper_arguments(const UpdateHelperValues& values);

// Why these values must not be handed to the script (empty when they may): a path that is not
// absolute, the root folder or the home folder, or a staging folder without the program to restart.
std::string check_update_helper_values(const UpdateHelperValues& values);

// Writes the script to a new file (mkstemps, mode 0700) in `folder`, or in $TMPDIR (else /tmp) when
// empty. Throws std::system_error.
std::filesystem::path write_update_helper_script(const std::filesystem::path& folder = {});

// Checks the values, writes the script and starts it detached under /bin/sh. Returns its process id.
// Throws std::runtime_error (refused values) or std::system_error (not written or not started; the
// file is removed again then).
pid_t start_update_helper(const UpdateHelperValues& values);

// The install step of the update client: the staging and install folders from the request, the
// other values from its extras (process_id, restart_executable, backup_dir, update_log_path).
bool start_update_helper_step(const tuf::InstallRequest& request);

}  // namespace quillora

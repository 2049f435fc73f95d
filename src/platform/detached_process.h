#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillora::platform {

// Starts `program` (an absolute path) with `arguments` as a process of its own that outlives this one:
// a new session, standard streams on /dev/null, no other descriptor inherited, default signal
// handling and an empty signal mask. It is not waited for. Returns its process id; throws
// std::system_error when it cannot be started. `standard_input`, when not -1, is an open descriptor
// that becomes the process's standard input instead: the same open file, with any lock held on it.
pid_t start_detached_process(const std::string& program, const std::vector<std::string>& arguments,
                             int standard_input = -1);

}  // namespace quillora::platform

#include "platform/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace quillora::platform {
namespace {

// Frees the spawn attributes and file actions whatever happens.
struct SpawnSetup {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    bool attributes_ready = false;
    bool actions_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

void check(int result, const char* what) {
    if (result != 0) throw std::system_error(result, std::generic_category(), what);
}

}  // namespace

pid_t start_detached_process(const std::string& program, const std::vector<std::string>& arguments,
                             int standard_input) {
    SpawnSetup setup;
    check(posix_spawnattr_init(&setup.attributes), "posix_spawnattr_init");
    setup.attributes_ready = true;
    check(posix_spawn_file_actions_init(&setup.actions), "posix_spawn_file_actions_init");
    setup.actions_ready = true;

    // A worker thread may block signals or the process may ignore SIGPIPE; the helper starts clean.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    check(posix_spawnattr_setsigmask(&setup.attributes, &empty), "posix_spawnattr_setsigmask");
    check(posix_spawnattr_setsigdefault(&setup.attributes, &all), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setflags(&setup.attributes,
                                   POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
          "posix_spawnattr_setflags");

    if (standard_input < 0) {
        check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
              "posix_spawn_file_actions_addopen");
    } else {
        check(posix_spawn_file_actions_adddup2(&setup.actions, standard_input, STDIN_FILENO),
              "posix_spawn_file_actions_adddup2");
    }
    check(posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
          "posix_spawn_file_actions_addopen");
    check(posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO),
          "posix_spawn_file_actions_adddup2");
    // Sockets, lock files and the like of the client must not stay open in the helper.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1),
          "posix_spawn_file_actions_addclosefrom_np");

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    check(posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ),
          ("cannot start " + program).c_str());
    return pid;
}

}  // namespace quillora::platform

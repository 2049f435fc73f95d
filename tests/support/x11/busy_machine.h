#pragma once

// A loaded machine, as a desktop often is while people type: processes that spin on every core,
// and an application pinned to one of those busy cores, so that it is often runnable but not
// running. For one scope.

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::test {

class BusyMachine {
 public:
  explicit BusyMachine(int per_core = 2) {
    for (int core = 0; core < cores(); ++core) {
      for (int i = 0; i < per_core; ++i) {
        const pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          pin_to(0, core);
          for (;;) asm volatile("" ::: "memory");  // spins; the compiler may not drop it
        }
        _spinners.push_back(pid);
      }
    }
  }
  ~BusyMachine() {
    for (pid_t pid : _spinners) kill(pid, SIGKILL);
    for (pid_t pid : _spinners) waitpid(pid, nullptr, 0);
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;

  // The cores this process may run on.
  static int cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
  }

  // Pins every thread of process `pid` to the `core`-th core this process may run on; with a core
  // of -1, lets them run on all of those again.
  static void pin(pid_t pid, int core) {
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks) return;
    while (const dirent* task = readdir(tasks)) {
      if (task->d_name[0] != '.') pin_to(static_cast<pid_t>(std::stol(task->d_name)), core);
    }
    closedir(tasks);
  }

 private:
  static void pin_to(pid_t thread, int core) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    if (core < 0) {
      sched_setaffinity(thread, sizeof allowed, &allowed);
      return;
    }
    int seen = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed) || ++seen != core % cores()) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(thread, sizeof one, &one);
      return;
    }
  }

  std::vector<pid_t> _spinners;
};

}  // namespace quillora::test

#pragma once

// Counts how often threads of this process went to sleep and woke up again, from
// /proc/self/task/<tid>/status (voluntary_ctxt_switches). An idle thread that waits on a signal
// adds nothing; one that polls with a time-out adds one per time-out.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace quillora::test {

// ThreadSanitizer starts a helper thread of its own, which wakes on a timer, with the process's first
// new thread: one thread is started first, so that helper is never taken for the code under test's.
inline std::set<pid_t> thread_ids() {
  static const bool first_thread_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)first_thread_started;
  std::set<pid_t> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    ids.insert(static_cast<pid_t>(std::atol(entry.path().filename().c_str())));
  }
  return ids;
}

// The threads that exist now and did not exist in `before`.
inline std::set<pid_t> threads_since(const std::set<pid_t>& before) {
  std::set<pid_t> added;
  for (pid_t id : thread_ids()) {
    if (!before.count(id)) added.insert(id);
  }
  return added;
}

// The sum of voluntary context switches of the given threads (a thread that ended counts 0).
inline long voluntary_switches(const std::set<pid_t>& threads) {
  long total = 0;
  for (pid_t id : threads) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::atol(line.c_str() + sizeof("voluntary_ctxt_switches:") - 1);
      }
    }
  }
  return total;
}

}  // namespace quillora::test

// Start-up to the event loop (wall time and peak resident memory) of the client against a minimal
// Qt Widgets program with a window and a tray icon, as ratios from the same run, the shared
// libraries each has mapped, and the client's wake-ups per thread while idle (overlay faded, no key
// pressed), from the voluntary context switches in /proc/PID/task/*/status.
// Usage: app_startup_bench [runs=5] [idle_seconds=60]   (needs DISPLAY)
// Each client run gets fresh HOME, LOCALAPPDATA and XDG_RUNTIME_DIR folders under $TMPDIR.

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A numeric field of a /proc status file ("VmHWM", "voluntary_ctxt_switches").
long status_field(const fs::path& status, const std::string& field) {
  std::istringstream in(read_text(status));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

long status_kib(pid_t pid, const std::string& field) {
  return status_field("/proc/" + std::to_string(pid) + "/status", field);
}

// The distinct shared objects mapped into the process.
std::size_t shared_library_count(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/maps"));
  std::set<std::string> libraries;
  std::string line;
  while (std::getline(in, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libraries.insert(path);
  }
  return libraries.size();
}

struct ThreadSample {
  std::string name;
  long switches = 0;
};

// Voluntary context switches of each thread, by thread id.
std::map<pid_t, ThreadSample> thread_switches(pid_t pid) {
  std::map<pid_t, ThreadSample> threads;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    ThreadSample sample;
    sample.name = read_text(entry.path() / "comm");
    if (!sample.name.empty() && sample.name.back() == '\n') sample.name.pop_back();
    sample.switches = status_field(entry.path() / "status", "voluntary_ctxt_switches");
    threads[static_cast<pid_t>(std::atol(entry.path().filename().c_str()))] = sample;
  }
  return threads;
}

// utime + stime in clock ticks.
long cpu_ticks(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int index = 3; in >> field; ++index) {
    if (index == 14) utime = std::atol(field.c_str());
    if (index == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

// trayer for the whole benchmark, so that a later start of the client shows only the overlay and the
// tray icon, as on a desktop with a tray: without one it shows its main window as well.
class TrayHost {
 public:
  TrayHost() {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execlp("trayer", "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height",
               "32", "--SetDockType", "false", "--SetPartialStrut", "false", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~TrayHost() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Whether the host holds the tray selection within 10 s.
  bool ready() const {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    bool owned = false;
    for (const auto deadline = Clock::now() + std::chrono::seconds(10); !owned && Clock::now() < deadline;) {
      owned = XGetSelectionOwner(display, selection) != 0;
      if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(display);
    return owned;
  }

 private:
  pid_t pid_ = -1;
};

struct Run {
  double seconds = -1;
  long peak_kib = -1;
  long late_peak_kib = -1;
  std::size_t libraries = 0;
  pid_t pid = -1;
  fs::path folder;
};

// Starts `program` with private folders; returns once `marker` appears in its output.
Run start(const std::string& program, const std::string& marker) {
  Run run;
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillora-bench-XXXXXX";
  if (!::mkdtemp(folder.data())) return run;
  run.folder = folder;
  for (const char* name : {"home", "localappdata", "run"}) fs::create_directories(run.folder / name);
  fs::permissions(run.folder / "run", fs::perms::owner_all, fs::perm_options::replace);
  // A later run of the version: only the overlay and the tray icon come up, as on most starts.
  fs::create_directories(run.folder / "localappdata/Quillora/config");
  std::ofstream(run.folder / "localappdata/Quillora/config/quillora_config.json") << "{\"firstRun\": {\"0.2.1\": true}}";
  const fs::path output = run.folder / "output.log";

  const auto started = Clock::now();
  run.pid = ::fork();
  if (run.pid == 0) {
    setenv("HOME", (run.folder / "home").c_str(), 1);
    setenv("LOCALAPPDATA", (run.folder / "localappdata").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (run.folder / "run").c_str(), 1);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = started + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (read_text(output).find(marker) != std::string::npos) {
      run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
      // Let the first event-loop pass finish before reading the peak.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      run.peak_kib = status_kib(run.pid, "VmHWM");
      run.libraries = shared_library_count(run.pid);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return run;
}

void stop(Run& run) {
  if (run.pid > 0) {
    ::kill(run.pid, SIGKILL);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
  }
  std::error_code error;
  fs::remove_all(run.folder, error);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs an X display (run under xvfb-run)\n");
    return 2;
  }
  const TrayHost tray;
  if (!tray.ready()) {
    std::fprintf(stderr, "trayer did not take the system tray\n");
    return 2;
  }
  struct Program {
    const char* name;
    std::string path;
    std::string marker;
  } programs[] = {
      {"client", QUILLORA_TEST_CLIENT_PATH, "Subsequent run of 0.2.1 - starting minimized"},
      {"minimal Qt window + tray", QUILLORA_MINIMAL_QT_PATH, "EVENT LOOP"},
  };
  // The peak is read 300 ms after the marker and again 3 s after it: work moved past the first
  // reading still shows in the second.
  std::printf("%-26s %12s %14s %17s %10s  (median of %d runs)\n", "program", "to loop [ms]", "peak RSS [MiB]",
              "peak after 3 s", "libraries", runs);
  // The two programs take turns, so that a change in the machine's load falls on both alike.
  struct Samples {
    std::vector<double> times, peaks, late_peaks, libraries;
  } samples[2];
  for (int i = 0; i < runs; ++i) {
    for (int index = 0; index < 2; ++index) {
      Run run = start(programs[index].path, programs[index].marker);
      if (run.seconds >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2700));
        run.late_peak_kib = status_kib(run.pid, "VmHWM");
        samples[index].times.push_back(run.seconds * 1000);
        samples[index].peaks.push_back(run.peak_kib / 1024.0);
        samples[index].late_peaks.push_back(run.late_peak_kib / 1024.0);
        samples[index].libraries.push_back(static_cast<double>(run.libraries));
      }
      stop(run);
    }
  }
  double time_of[2] = {0, 0}, peak_of[2] = {0, 0}, late_peak_of[2] = {0, 0};
  for (int index = 0; index < 2; ++index) {
    time_of[index] = median(samples[index].times);
    peak_of[index] = median(samples[index].peaks);
    late_peak_of[index] = median(samples[index].late_peaks);
    std::printf("%-26s %12.1f %14.1f %17.1f %10.0f\n", programs[index].name, time_of[index], peak_of[index],
                late_peak_of[index], median(samples[index].libraries));
  }
  if (time_of[1] > 0 && peak_of[1] > 0 && late_peak_of[1] > 0) {
    std::printf("start-up ratio (client / minimal): %.2f\n", time_of[0] / time_of[1]);
    std::printf("peak memory ratio (client / minimal): %.2f at 300 ms, %.2f after 3 s\n", peak_of[0] / peak_of[1],
                late_peak_of[0] / late_peak_of[1]);
  }

  if (idle_seconds > 0) {
    Run run = start(programs[0].path, programs[0].marker);
    std::this_thread::sleep_for(std::chrono::seconds(6));  // past the overlay's fade-out
    const long before = cpu_ticks(run.pid);
    const std::map<pid_t, ThreadSample> first = thread_switches(run.pid);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const std::map<pid_t, ThreadSample> last = thread_switches(run.pid);
    const long after = cpu_ticks(run.pid);
    const double cpu_seconds = static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("client idle CPU over %d s: %.3f s (%.3f%%)\n", idle_seconds, cpu_seconds,
                100.0 * cpu_seconds / idle_seconds);
    std::printf("client idle wake-ups over %d s, per thread (voluntary context switches):\n", idle_seconds);
    long total = 0;
    for (const auto& [id, sample] : last) {
      const auto earlier = first.find(id);
      const long woken = sample.switches - (earlier == first.end() ? 0 : earlier->second.switches);
      total += woken;
      std::printf("  %7d %-16s %6ld%s\n", static_cast<int>(id), sample.name.c_str(), woken,
                  earlier == first.end() ? "  (started while idle)" : "");
    }
    for (const auto& [id, sample] : first) {
      if (!last.count(id)) std::printf("  %7d %-16s  ended while idle\n", static_cast<int>(id), sample.name.c_str());
    }
    std::printf("client idle wake-ups, total: %ld (%.2f per second)\n", total,
                static_cast<double>(total) / idle_seconds);
    stop(run);
  }
  return 0;
}

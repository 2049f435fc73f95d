// Start-up to the event loop (wall time and peak resident memory) of the client against a minimal
// Qt Widgets program with a window and a tray icon, and the client's CPU use while idle.
// Usage: app_startup_bench [runs=5] [idle_seconds=60]   (needs DISPLAY)
// Each client run gets fresh HOME, LOCALAPPDATA and XDG_RUNTIME_DIR folders under $TMPDIR.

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

long status_kib(pid_t pid, const std::string& field) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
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

struct Run {
  double seconds = -1;
  long peak_kib = -1;
  pid_t pid = -1;
  fs::path folder;
};

// Starts `program` with private folders; returns once `marker` appears in its output.
Run start(const std::string& program, const std::string& marker) {
  Run run;
  char pattern[] = "/tmp/quillora-bench-XXXXXX";
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillora-bench-XXXXXX";
  (void)pattern;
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
  struct Program {
    const char* name;
    std::string path;
    std::string marker;
  } programs[] = {
      {"client", QUILLORA_TEST_CLIENT_PATH, "Subsequent run of 0.2.1 - starting minimized"},
      {"minimal Qt window + tray", QUILLORA_MINIMAL_QT_PATH, "EVENT LOOP"},
  };
  std::printf("%-26s %12s %12s  (median of %d runs)\n", "program", "to loop [ms]", "peak RSS [MiB]", runs);
  for (const Program& program : programs) {
    std::vector<double> times, peaks;
    for (int i = 0; i < runs; ++i) {
      Run run = start(program.path, program.marker);
      if (run.seconds >= 0) {
        times.push_back(run.seconds * 1000);
        peaks.push_back(run.peak_kib / 1024.0);
      }
      stop(run);
    }
    std::printf("%-26s %12.1f %12.1f\n", program.name, median(times), median(peaks));
  }

  if (idle_seconds > 0) {
    Run run = start(programs[0].path, programs[0].marker);
    std::this_thread::sleep_for(std::chrono::seconds(6));  // past the overlay's fade-out
    const long before = cpu_ticks(run.pid);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const long after = cpu_ticks(run.pid);
    const double cpu_seconds = static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("client idle CPU over %d s: %.3f s (%.3f%%)\n", idle_seconds, cpu_seconds,
                100.0 * cpu_seconds / idle_seconds);
    stop(run);
  }
  return 0;
}

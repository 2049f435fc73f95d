#pragma once

// Runs the client as a real process with private folders, its standard output and error in a file.

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quillora::apptest {

namespace fs = std::filesystem;

using test::read_file;
using test::run_command;

// Client runs start slowly (a Qt application under Xvfb): a longer default limit.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return test::eventually(condition, limit, std::chrono::milliseconds(25));
}

// HOME, LOCALAPPDATA and XDG_RUNTIME_DIR of one client, under a fresh folder of $TMPDIR.
class ClientFolders {
 public:
  ClientFolders() : root_(dir_.path()) {
    for (const char* name : {"home", "localappdata", "run"}) fs::create_directories(root_ / name);
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ClientFolders(const ClientFolders&) = delete;
  ClientFolders& operator=(const ClientFolders&) = delete;

  const fs::path& root() const { return root_; }
  fs::path settings_file() const { return root_ / "localappdata" / "Quillora" / "config" / "quillora_config.json"; }
  std::map<std::string, std::string> environment() const {
    return {{"HOME", (root_ / "home").string()},
            {"LOCALAPPDATA", (root_ / "localappdata").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
  }

 private:
  test::TempDir dir_;
  fs::path root_;
};

// One run of a program; killed, with the processes it started, when the object goes before the
// program ends.
class ClientProcess {
 public:
  // `environment` overrides the test's own; a value of nullopt removes the variable.
  ClientProcess(const fs::path& program, const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& environment, fs::path output_file)
      : output_file_(std::move(output_file)) {
    std::map<std::string, std::string> env;
    for (char** item = environ; *item; ++item) {
      const std::string entry = *item;
      const auto equals = entry.find('=');
      if (equals != std::string::npos) env[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) {
      if (value) env[name] = *value;
      else env.erase(name);
    }
    std::vector<std::string> env_entries;
    for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);
    std::vector<std::string> argv_entries{program.string()};
    argv_entries.insert(argv_entries.end(), args.begin(), args.end());

    std::vector<char*> argv;
    for (auto& entry : argv_entries) argv.push_back(entry.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
      ::setpgid(0, 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~ClientProcess() {
    if (running()) {
      ::kill(-pid_, SIGKILL);  // the program leads a process group of its own
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (exit_status_ || pid_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return done == 0;
  }
  // The exit status (128 + signal for a signal), or nullopt when it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    eventually([this] { return !running(); }, limit);
    return exit_status_;
  }
  std::string output() const { return read_file(output_file_); }
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually([&] { return output().find(text) != std::string::npos; }, limit);
  }

 private:
  fs::path output_file_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Visible top-level windows of a process (of any process for 0) whose title matches `title_regex`.
inline std::vector<std::string> visible_windows(pid_t pid, const std::string& title_regex) {
  const std::string command = "xdotool search --all --onlyvisible" +
                              (pid > 0 ? " --pid " + std::to_string(pid) : std::string()) + " --name '" +
                              title_regex + "' 2>/dev/null";
  std::vector<std::string> ids;
  std::string output = run_command(command);
  std::size_t start = 0;
  while (start < output.size()) {
    const auto end = output.find('\n', start);
    const std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) ids.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return ids;
}

// How many windows of a process are on screen, of any kind: an open menu or submenu is one more.
inline std::size_t shown_window_count(pid_t pid) {
  const std::string ids =
      run_command("xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
  return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), '\n'));
}

// Closes a window as its close button would: Alt+F4 of the window manager (openbox).
inline bool close_with_alt_f4(const std::string& window) {
  return std::system(("xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4").c_str()) == 0;
}

}  // namespace quillora::apptest

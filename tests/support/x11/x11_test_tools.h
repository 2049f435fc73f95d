#pragma once

// Small helpers for tests that drive the X server with command-line peers.

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>
#include <string>
#include <thread>

#include "support/process.h"

namespace quillora::test {

inline int run(const std::string& command) {
  const int result = std::system(command.c_str());
  return WIFEXITED(result) ? WEXITSTATUS(result) : -1;
}

// Waits until `condition` holds or the time is up; gives the last answer.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A private Xvfb of its own (for tests that need a server configured differently from the
// shared one, e.g. without an extension). display() is its name, like ":5".
class PrivateXServer {
 public:
  explicit PrivateXServer(const std::vector<std::string>& extra_args = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    _pid = fork();
    if (_pid < 0) throw std::runtime_error("fork failed");
    if (_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test killed at its time limit leaves no server behind
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 2);
      dup2(fds[1], 3);
      // Without -noreset the server resets when its last client leaves, which drops a keymap
      // loaded with setxkbmap, and a client that connects during the reset can hang.
      std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
      args.insert(args.end(), extra_args.begin(), extra_args.end());
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    // No time limit: on a loaded machine the server (and the xkbcomp it runs) can take many seconds
    // to come up. The descriptor closes if it exits instead; a hang is left to the test's own limit.
    std::string number;
    char c = 0;
    ssize_t got = 0;
    while (((got = read(fds[0], &c, 1)) == 1 && c != '\n') || (got < 0 && errno == EINTR)) {
      if (got == 1) number += c;
    }
    close(fds[0]);
    if (got < 0 || number.empty()) throw std::runtime_error("Xvfb did not start");
    _display = ":" + number;
  }
  ~PrivateXServer() {
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    end_child(_pid, std::chrono::seconds(5));  // a server stuck in a loop never reads its SIGTERM flag
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  const std::string& display() const { return _display; }

 private:
  pid_t _pid = -1;
  std::string _display;
};

// Points DISPLAY elsewhere for one scope.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& display) {
    if (const char* old = std::getenv("DISPLAY")) _saved = old;
    setenv("DISPLAY", display.c_str(), 1);
  }
  ~ScopedDisplay() { setenv("DISPLAY", _saved.c_str(), 1); }

 private:
  std::string _saved;
};

}  // namespace quillora::test

#pragma once

// Real applications with a focused text field, started as X clients, whose contents a test reads
// back. Each is driven over a line protocol on its standard input and output:
//   it prints "READY <window id> [<pid>]" once its field has the keyboard focus (the pid of the
//   process that handles its X events, when that is not the started process);
//   dump -> "TEXT <contents as hex of UTF-8>", clear -> "OK", focus -> "OK" once it has the focus
//   again, quit.
// xterm cannot speak it, so a program inside xterm writes what it receives to a file instead.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace quillora::test {

class TextTarget {
 public:
  virtual ~TextTarget() = default;
  virtual std::string contents() = 0;
  virtual void clear() = 0;
  virtual void focus() = 0;
  // The process that reads the application's X events (stopped with SIGSTOP as a busy one).
  virtual pid_t pid() const = 0;
  // False once the application has ended.
  virtual bool running() = 0;

  // Polls the contents until they equal `expected` or the time is up; gives the last contents.
  std::string wait_for_contents(const std::string& expected,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string text = contents();
    while (text != expected && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      text = contents();
    }
    return text;
  }
};

// A started program with its standard input and output on pipes.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, bool pipes) {
    signal(SIGPIPE, SIG_IGN);  // a window that died must fail the test, not kill it
    int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
    if (pipes && (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)) {
      throw std::runtime_error("pipe failed");
    }
    _pid = fork();
    if (_pid < 0) throw std::runtime_error("fork failed");
    if (_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (pipes) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
      }
      std::vector<char*> args;
      for (auto& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (pipes) {
      close(to_child[0]);
      close(from_child[1]);
      _in = to_child[1];
      _out = from_child[0];
    }
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return _pid; }

  bool running() {
    if (_pid <= 0) return false;
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) != _pid) return true;
    _pid = -1;
    return false;
  }

  // A loaded machine can keep an application busy for long with thousands of keys still to handle.
  std::string command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const std::string text = line + "\n";
    if (write(_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("the application is gone");
    }
    return read_line(timeout);
  }

  std::string read_line(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto newline = _buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = _buffer.substr(0, newline);
        _buffer.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "(timed out)";
      pollfd fd{_out, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(_out, chunk, sizeof chunk);
      if (n <= 0) return "(closed)";
      _buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // Asks a protocol speaker to quit, and ends the process if it does not soon.
  void stop() {
    if (_pid <= 0) return;
    kill(_pid, SIGCONT);
    if (_in >= 0) {
      [[maybe_unused]] auto n = write(_in, "quit\n", 5);
    } else {
      kill(_pid, SIGTERM);
    }
    end_child(_pid, std::chrono::seconds(3));
    _pid = -1;
    if (_in >= 0) close(_in);
    if (_out >= 0) close(_out);
    _in = _out = -1;
  }

 private:
  pid_t _pid = -1;
  int _in = -1;
  int _out = -1;
  std::string _buffer;
};

inline std::string from_hex(const std::string& hex) {
  std::string text;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return text;
}

// An application that speaks the line protocol above.
class ProtocolTextTarget : public TextTarget {
 public:
  explicit ProtocolTextTarget(std::vector<std::string> argv, std::chrono::seconds start_limit = std::chrono::seconds(30))
      : _process(std::move(argv), true) {
    const std::string ready = _process.read_line(start_limit);
    if (ready.rfind("READY ", 0) != 0) {
      _process.stop();
      throw std::runtime_error("the application did not start: " + ready);
    }
    std::istringstream fields(ready.substr(6));
    pid_t reported = 0;
    fields >> _window_id >> reported;
    _event_pid = reported > 0 ? reported : _process.pid();
  }

  // The window id the application reported, e.g. "0x200007".
  const std::string& window_id() const { return _window_id; }
  pid_t pid() const override { return _event_pid; }
  bool running() override { return _process.running(); }

  std::string contents() override {
    const std::string line = _process.command("dump");
    if (line.rfind("TEXT ", 0) != 0) throw std::runtime_error("unexpected answer: " + line);
    return from_hex(line.substr(5));
  }
  void clear() override { expect_ok(_process.command("clear")); }
  void focus() override { expect_ok(_process.command("focus")); }

 protected:
  static void expect_ok(const std::string& line) {
    if (line != "OK") throw std::runtime_error("unexpected answer: " + line);
  }
  ChildProcess& process() { return _process; }
  void set_window_id(std::string id) { _window_id = std::move(id); }

 private:
  ChildProcess _process;
  std::string _window_id;
  pid_t _event_pid = -1;
};

// xterm running a program that echoes what it reads (as a shell does, so xterm draws it) and
// appends the bytes to a file.
class XtermTarget : public TextTarget {
 public:
  explicit XtermTarget(const std::string& folder)
      : _file(folder + "/xterm-received"),
        _process({"xterm", "-u8", "-geometry", "80x24+0+0", "-T", "Quillora xterm", "-e", "/usr/bin/python3",
                  std::string(QUILLORA_SOURCE_DIR) + "/tests/support/x11/xterm_reader.py", folder + "/xterm-received"},
                 false) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::ifstream(_file + ".ready") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!std::ifstream(_file + ".ready")) throw std::runtime_error("xterm did not start");
    FILE* search = popen(("xdotool search --sync --pid " + std::to_string(_process.pid()) + " 2>/dev/null").c_str(), "r");
    char line[64] = {0};
    if (!search || !std::fgets(line, sizeof line, search)) throw std::runtime_error("no xterm window");
    pclose(search);
    _window_id = std::string(line, std::strcspn(line, "\n"));
    focus();
  }
  pid_t pid() const override { return _process.pid(); }
  bool running() override { return _process.running(); }
  std::string contents() override {
    std::ifstream in(_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void clear() override { std::ofstream(_file, std::ios::trunc); }
  void focus() override {
    if (std::system(("xdotool windowactivate --sync " + _window_id + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("cannot activate xterm");
    }
  }

 private:
  std::string _file;
  std::string _window_id;
  ChildProcess _process;
};

}  // namespace quillora::test

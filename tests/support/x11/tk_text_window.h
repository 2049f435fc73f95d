#pragma once

// Starts tk_text_window.tcl (next to this header) under `wish` and talks to it: a real X client
// with a focused entry or text widget whose contents a test can read back.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef QUILLORA_SOURCE_DIR
#error "QUILLORA_SOURCE_DIR must name the source tree"
#endif

namespace quillora::test {

class TkTextWindow {
 public:
  enum class Kind { Entry, Text };

  explicit TkTextWindow(Kind kind = Kind::Entry, const std::string& title = "Quillora Test Target") {
    signal(SIGPIPE, SIG_IGN);  // a window that died must fail the test, not kill it
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    const std::string script = std::string(QUILLORA_SOURCE_DIR) + "/tests/support/x11/tk_text_window.tcl";
    const std::string widget = kind == Kind::Text ? "text" : "entry";
    _pid = fork();
    if (_pid < 0) throw std::runtime_error("fork failed");
    if (_pid == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      execlp("wish", "wish", script.c_str(), "-widget", widget.c_str(), "-title", title.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    _in = to_child[1];
    _out = from_child[0];
    const std::string ready = read_line(std::chrono::seconds(15));
    if (ready.rfind("READY ", 0) != 0) {
      stop();
      throw std::runtime_error("the Tk window did not start: " + ready);
    }
    _window_id = top_level(ready.substr(6));
  }

  ~TkTextWindow() { stop(); }
  TkTextWindow(const TkTextWindow&) = delete;
  TkTextWindow& operator=(const TkTextWindow&) = delete;

  // The top-level window id, e.g. "0x200007", usable with xdotool.
  const std::string& window_id() const { return _window_id; }
  // The wish process, e.g. to stop it for a while (SIGSTOP) as a busy application.
  pid_t pid() const { return _pid; }

  std::string contents() {
    const std::string line = command("dump");
    if (line.rfind("TEXT ", 0) != 0) throw std::runtime_error("unexpected answer: " + line);
    std::string text;
    const std::string hex = line.substr(5);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return text;
  }

  // Polls the contents until they equal `expected` or the time is up; gives the last contents.
  std::string wait_for_contents(const std::string& expected,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string text = contents();
    while (text != expected && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      text = contents();
    }
    return text;
  }

  void clear() { expect_ok(command("clear")); }
  void focus() { expect_ok(command("focus")); }
  void set_title(const std::string& title) { expect_ok(command("title " + title)); }
  // The wrapper window Tk puts around the top level; it carries WM_PROTOCOLS.
  std::string wrapper_id() {
    const std::string line = command("wrapper");
    if (line.rfind("WRAPPER ", 0) != 0) throw std::runtime_error("unexpected answer: " + line);
    return line.substr(8);
  }

 private:
  // Tk names an inner window as its frame when no window manager runs; the window that carries
  // the title (and that xdotool should address) is the one right below the root.
  static std::string top_level(std::string id) {
    for (int depth = 0; depth < 4; ++depth) {
      FILE* pipe = popen(("xwininfo -children -id " + id + " 2>/dev/null").c_str(), "r");
      if (!pipe) break;
      std::string output;
      char chunk[4096];
      size_t n = 0;
      while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
      pclose(pipe);
      const auto field = [&](const std::string& name) {
        const auto at = output.find(name);
        if (at == std::string::npos) return std::string();
        const auto start = at + name.size();
        return output.substr(start, output.find_first_of(" \n", start) - start);
      };
      const std::string root = field("Root window id: ");
      const std::string parent = field("Parent window id: ");
      if (parent.empty() || parent == root) break;
      id = parent;
    }
    return id;
  }

  static void expect_ok(const std::string& line) {
    if (line != "OK") throw std::runtime_error("unexpected answer: " + line);
  }

  std::string command(const std::string& line) {
    const std::string text = line + "\n";
    if (write(_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("the Tk window is gone");
    }
    return read_line(std::chrono::seconds(10));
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

  void stop() {
    if (_pid <= 0) return;
    if (_in >= 0) {
      [[maybe_unused]] auto n = write(_in, "quit\n", 5);
    }
    int status = 0;
    for (int i = 0; i < 100 && waitpid(_pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (i == 99) {
        kill(_pid, SIGKILL);
        waitpid(_pid, &status, 0);
      }
    }
    _pid = -1;
    if (_in >= 0) close(_in);
    if (_out >= 0) close(_out);
    _in = _out = -1;
  }

  pid_t _pid = -1;
  int _in = -1;
  int _out = -1;
  std::string _buffer;
  std::string _window_id;
};

}  // namespace quillora::test

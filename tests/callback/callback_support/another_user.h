#pragma once

// tests/callback/callback_support/another_user_peer.py run as another local user (nobody), for the
// tests of what other users can and cannot do to the callback server. Needs root; the script comes
// on standard input, so nobody needs no access to any file of the test, and it runs in "/".

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"

namespace quillora::testing {

class AnotherUsersPeer {
 public:
  // Why the tests of another user cannot run here, or empty when they can.
  static std::string unavailable() {
    if (::geteuid() != 0) return "needs root to act as another user (nobody)";
    if (::getpwnam("nobody") == nullptr) return "there is no user nobody";
    return {};
  }

  // Runs the peer with `args` (its command and that command's arguments).
  explicit AnotherUsersPeer(const std::vector<std::string>& args) {
    const std::string script =
        test::read_file(std::string(QUILLORA_SOURCE_DIR) + "/tests/callback/callback_support/another_user_peer.py");
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("no user nobody");
    std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                     "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                                     "/usr/bin/python3", "-"};
    argv.insert(argv.end(), args.begin(), args.end());
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      if (::chdir("/") != 0) ::_exit(126);
      std::vector<char*> raw;
      for (auto& arg : argv) raw.push_back(arg.data());
      raw.push_back(nullptr);
      ::execvp(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    output_ = output[0];
    for (std::size_t done = 0; done < script.size();) {
      const ssize_t count = ::write(input[1], script.data() + done, script.size() - done);
      if (count <= 0) break;
      done += static_cast<std::size_t>(count);
    }
    ::close(input[1]);
  }
  ~AnotherUsersPeer() {
    stop();
    ::close(output_);
  }
  AnotherUsersPeer(const AnotherUsersPeer&) = delete;
  AnotherUsersPeer& operator=(const AnotherUsersPeer&) = delete;

  // The next line it prints, without its line feed; empty when none comes within `limit`.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      const ssize_t count = ::read(output_, chunk, sizeof(chunk));
      if (count <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

  // Asks it to end (SIGTERM) and waits for it; safe more than once.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    test::end_child(pid_, std::chrono::seconds(5));
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffer_;
};

}  // namespace quillora::testing

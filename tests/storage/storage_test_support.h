#pragma once

// Small helpers of the secure-storage tests: a Python peer, a scripted credential store and private
// temporary folders.

#include "platform/credential_store.h"
#include "support/hex.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillora::test {

struct ProcessResult {
  int status = -1;
  std::string out;
};

// Runs argv with `input` on its standard input; standard error passes through.
inline ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {}) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = write(in_pipe[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(in_pipe[1]);
  });
  ProcessResult result;
  char buffer[8192];
  ssize_t n;
  while ((n = read(out_pipe[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<std::size_t>(n));
  close(out_pipe[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// One batch of requests to tests/storage/peer.py; answers in the same order.
inline nlohmann::json python_peer(const nlohmann::json& requests) {
  const auto result = run_process({"/usr/bin/python3", QUILLORA_SOURCE_DIR "/tests/storage/peer.py"}, requests.dump());
  if (result.status != 0) throw std::runtime_error("python peer failed with status " + std::to_string(result.status));
  return nlohmann::json::parse(result.out);
}

// A credential store whose answers a test sets, counting the calls it gets.
class FakeCredentialStore : public CredentialStore {
 public:
  CredentialReadResult read(const std::string& service, const std::string& username) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++reads;
    last_target = service + "/" + username;
    if (read_delay.count() > 0) std::this_thread::sleep_for(read_delay);
    if (read_status != CredentialReadResult::Status::found) {
      return {read_status, {}, read_error};
    }
    if (!stored) return {CredentialReadResult::Status::not_found, {}, {}};
    return {CredentialReadResult::Status::found, *stored, {}};
  }
  void write(const std::string& service, const std::string& username, const std::string& secret) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++writes;
    last_target = service + "/" + username;
    if (!write_error.empty()) throw CredentialStoreError(write_error);
    stored = secret;
  }

  std::mutex mutex;
  std::optional<std::string> stored;
  CredentialReadResult::Status read_status = CredentialReadResult::Status::found;  // found: `stored` decides
  std::string read_error;
  std::string write_error;  // non-empty: every write fails with it
  std::chrono::milliseconds read_delay{0};
  int reads = 0;
  int writes = 0;
  std::string last_target;
};

inline std::string read_all(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path.string());
  std::string data;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
  std::fclose(f);
  return data;
}

inline void write_all(const std::filesystem::path& path, const std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

}  // namespace quillora::test

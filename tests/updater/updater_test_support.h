#pragma once

// Shared helpers of the updater tests: small files, the repository builders of the update client's
// tooling, and stand-in processes.
#include <gtest/gtest.h>

#include "support/npm_test_tools.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quillora::testing {

namespace fs = std::filesystem;
using test::TempDir;
using test::command_line;
using test::eventually;
using test::read_file;
using test::run_command;

inline void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::none) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    if (perms != fs::perms::none) fs::permissions(path, perms);
}

// A scenario of the update client's repository builder: OUT/root.json and OUT/repo/{metadata,targets}.
inline void make_scenario_repo(const std::string& scenario, const fs::path& out) {
    ASSERT_TRUE(test::npm_test_tool_installed("tuf", "@tufjs/models"));
    const std::string output = run_command(command_line(
        {QUILLORA_NODE_EXECUTABLE, std::string(QUILLORA_TUF_TOOLS_DIR) + "/make-repo.mjs", scenario, out.string()}) +
                                               " 2>&1");
    ASSERT_TRUE(fs::exists(out / "root.json")) << output;
}

// A repository holding one release, VERSION, whose archive is the given file.
inline void make_release_repo(const fs::path& out, const std::string& version, const fs::path& archive) {
    ASSERT_TRUE(test::npm_test_tool_installed("tuf", "@tufjs/models"));
    const std::string output = run_command(command_line({QUILLORA_NODE_EXECUTABLE,
                                                         std::string(QUILLORA_SOURCE_DIR) +
                                                             "/tests/updater/tools/make-release-repo.mjs",
                                                         out.string(), version, archive.string()}) +
                                               " 2>&1");
    ASSERT_TRUE(fs::exists(out / "root.json")) << output;
}

// Starts a program from PATH; its process id.
inline pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Exit status of a child, -1 when it did not end by itself within the time limit (it is killed then).
inline int wait_for_child(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline bool child_running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Every regular file under `folder` with its content, keyed by the relative path.
inline std::map<std::string, std::string> folder_files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = read_file(it->path());
    }
    return files;
}

}  // namespace quillora::testing

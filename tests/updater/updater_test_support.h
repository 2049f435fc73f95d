#pragma once

// Shared helpers of the updater tests: temporary folders, small files, commands, the repository
// builders of the update client's tooling, and stand-in processes.
#include <gtest/gtest.h>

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

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::none) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    if (perms != fs::perms::none) fs::permissions(path, perms);
}

// A private folder under $TMPDIR, removed with everything in it (read-only folders included).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "quillora-updater") {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = fs::weakly_canonical(pattern);
    }
    ~TempDir() {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(path_, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            if (it->is_directory(error)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
        fs::remove_all(path_, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

// Runs a shell command line; its standard output and error.
inline std::string run_command(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int raw = ::pclose(pipe);
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

inline std::string command_line(const std::vector<std::string>& args) {
    std::string command;
    for (const auto& arg : args) command += (command.empty() ? "" : " ") + shell_quote(arg);
    return command;
}

// A scenario of the update client's repository builder: OUT/root.json and OUT/repo/{metadata,targets}.
inline void make_scenario_repo(const std::string& scenario, const fs::path& out) {
    const std::string output = run_command(command_line(
        {QUILLORA_NODE_EXECUTABLE, std::string(QUILLORA_TUF_TOOLS_DIR) + "/make-repo.mjs", scenario, out.string()}));
    ASSERT_TRUE(fs::exists(out / "root.json")) << output;
}

// A repository holding one release, VERSION, whose archive is the given file.
inline void make_release_repo(const fs::path& out, const std::string& version, const fs::path& archive) {
    const std::string output = run_command(command_line({QUILLORA_NODE_EXECUTABLE,
                                                         std::string(QUILLORA_SOURCE_DIR) +
                                                             "/tests/updater/tools/make-release-repo.mjs",
                                                         out.string(), version, archive.string()}));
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

// Waits until `condition` holds or the limit passes; whether it holds.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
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

#pragma once

// The update helper script run for real on temporary folders: a `sleep` process stands in for the
// client and small shell programs for the program that is started again. The permission roads run
// the script as user nobody on a tree that nobody owns, since root would override the permissions.
#include "updater/helper_script.h"

#include "updater_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace quillora::testing {

const std::string WAITING = "Waiting for Quillora to exit...\n";
const std::string BACKING_UP = "Backing up the current application...\n";
const std::string BACKUP_FAILED = "Backup failed. The previous version was kept.\n";
const std::string REPLACING = "Replacing application files...\n";
const std::string RESTORING = "Replacement failed. Restoring the previous application...\n";
const std::string RESTARTING = "Restarting Quillora...\n";
const std::string ANOTHER_INSTALL = "Refusing to update: another update is being installed\n";

// The program that is started again. Each start adds its process id to "restarted-VERSION.starts" beside
// the install folder, then writes "restarted-VERSION": the line of its /proc status that lists the
// signals it ignores, and its open descriptors.
inline std::string stub_program(const std::string& version) {
    return "#!/bin/sh\nm=\"${0%/*}/../restarted-" + version + "\"\necho $$ >> \"$m.starts\"\n" +
           "{ grep SigIgn /proc/$$/status; ls -l /proc/$$/fd/; } > \"$m.tmp$$\" && mv \"$m.tmp$$\" \"$m\"\n";
}

constexpr uid_t NOBODY = 65534;

// The script's own lines in a log, in order.
inline std::vector<std::string> progress_lines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        for (const std::string& known :
             {WAITING, BACKING_UP, BACKUP_FAILED, REPLACING, RESTORING, RESTARTING, ANOTHER_INSTALL}) {
            if (line + "\n" == known) lines.push_back(line);
        }
    }
    return lines;
}

// The number of the script's own command `line` in the trace of a whole run (the trace shows each command
// after its number); 0 when it did not run.
inline int command_number_of(const std::string& trace, const std::string& line) {
    std::istringstream in(trace);
    for (std::string traced; std::getline(in, traced);) {
        const std::size_t plus = traced.find("+ " + line);
        if (plus != std::string::npos && plus + 2 + line.size() == traced.size()) return std::stoi(traced.substr(0, plus));
    }
    return 0;
}

// Whether process `pid` is stopped (SIGSTOP).
inline bool stopped(pid_t pid) {
    return read_file("/proc/" + std::to_string(pid) + "/stat").find(") T ") != std::string::npos;
}

// When process `pid` started, in clock ticks since boot (field 22 of /proc/PID/stat); 0 when it is gone.
inline unsigned long long start_time_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end_of_name + 2));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 22) return std::stoull(field);
    }
    return 0;
}

inline fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

inline void set_mode(const fs::path& path, unsigned mode) { fs::permissions(path, static_cast<fs::perms>(mode)); }

// How the script is run besides its arguments.
struct ScriptRun {
    bool unprivileged = false;        // as nobody when this is root (root would override permissions)
    bool no_exchange = false;         // as on a file system that cannot exchange two folders in one step
    std::string wait_limit = "60";    // seconds the script waits for the client at most
    // Before its own command number `stop_at` (counted from 1; commands of its subshells do not count),
    // `signal` goes to its process group: the script and whatever it runs at that moment. 0: never.
    int stop_at = 0;
    std::string signal = "KILL";
};

// One install folder with the previous version, a staging folder with the new one and the script.
class HelperScript : public ::testing::Test {
protected:
    void prepare(const std::string& folder_name = "base") {
        base_ = dir_ / folder_name;
        install_ = base_ / "Programs" / "Quillora" / "app";
        cache_ = base_ / "updates";
        staging_ = cache_ / "staging";
        backup_ = cache_ / "backup";
        lock_ = cache_;
        log_ = base_ / "logs" / "quillora_update.log";
        write_file(install_ / "quillora", stub_program("0.2.1"), fs::perms::owner_all);
        write_file(install_ / "old-only.txt", "only in 0.2.1");
        write_file(install_ / ".hidden", "old hidden");
        write_file(install_ / "lib" / "a.so", "old a");
        write_file(staging_ / "quillora", stub_program("0.3.0"), fs::perms::owner_all);
        write_file(staging_ / ".hidden", "new hidden");
        write_file(staging_ / "lib" / "a.so", "new a");
        write_file(staging_ / "lib" / "b.so", "new b");
        write_file(backup_ / "stale.txt", "backup of an earlier run");
        fs::create_directories(log_.parent_path());
        set_mode(install_, 0755);
        set_mode(staging_, 0700);  // as the client makes it
        old_files_ = folder_files(install_);
        new_files_ = folder_files(staging_);
    }

    UpdateHelperValues values(pid_t client) const {
        return UpdateHelperValues{client, staging_, install_, backup_, install_ / "quillora", log_, lock_};
    }

    // Writes the script as the client does, or where folders cannot be exchanged in one step (the exchange
    // call then fails with ENOSYS: its number is one that no kernel has).
    fs::path write_script(bool no_exchange) {
        const fs::path script = write_update_helper_script(base_);
        if (no_exchange) {
            std::string text = UPDATE_HELPER_SCRIPT;
            const std::size_t call = text.find("\nrenameat2_call=");
            EXPECT_NE(call, std::string::npos);
            text.replace(call, text.find('\n', call + 1) - call, "\nrenameat2_call=99999");
            write_file(script, text);
        }
        return script;
    }

    // Starts the script with short waits; its process id. It leads a process group of its own.
    pid_t start(const std::vector<std::string>& arguments, const ScriptRun& how = {}) {
        script_ = write_script(how.no_exchange);
        std::vector<std::string> command = {"setsid"};
        if (how.unprivileged && ::geteuid() == 0) {
            hand_over_to_nobody();
            const std::string nobody = std::to_string(NOBODY);
            command.insert(command.end(), {"setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups"});
        }
        if (how.stop_at > 0) {
            // The prompt of the trace counts the shell's commands without starting a process; at the one to
            // stop before, it starts one that signals the group, unless a subshell expands the prompt.
            const std::string at = "trace_at_" + std::to_string(how.stop_at);
            command.insert(command.end(),
                           {"env", "TRACE_SIGNAL=" + how.signal,
                            "PS4=$(( trace_at_$((trace_count += 1)) = trace_count ))${" + at +
                                "+${trace_fired=$(read -r s < /proc/self/stat; set -- $s; "
                                "[ \"$4\" != \"$$\" ] || kill -s \"$TRACE_SIGNAL\" 0)}}+ ",
                            // The trace goes to the log once the script sends its output there; until then
                            // to nowhere.
                            "/bin/sh", "-c", "exec 2>/dev/null; exec /bin/sh -x \"$0\" \"$@\""});
        } else {
            command.push_back("/bin/sh");
        }
        command.push_back(script_.string());
        command.insert(command.end(), arguments.begin(), arguments.end());
        command.push_back("0.05");  // poll interval
        command.push_back("0");     // wait between copy retries
        command.push_back(how.wait_limit);
        return spawn(command);
    }

    // Runs the script to its end; its exit status, -1 when a signal ended it or it did not end in time.
    int run(const std::vector<std::string>& arguments, const ScriptRun& how = {}) {
        return wait_for_child(start(arguments, how), std::chrono::seconds(20));
    }
    int run(const UpdateHelperValues& v, const ScriptRun& how = {}) { return run(update_helper_arguments(v), how); }
    int run_unprivileged(const UpdateHelperValues& v) { return run(v, {.unprivileged = true}); }

    // Gives nobody the test folder and the prepared tree with everything in it, the script included;
    // what a test gave another user stays that user's.
    void hand_over_to_nobody() {
        ASSERT_EQ(::lchown(dir_.path().c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(::lchown(base_.c_str(), NOBODY, NOBODY), 0);
        for (const auto& entry : fs::recursive_directory_iterator(base_)) {
            struct stat info {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
            if (info.st_uid != ::geteuid()) continue;
            ASSERT_EQ(::lchown(entry.path().c_str(), NOBODY, NOBODY), 0) << entry.path();
        }
    }

    // Folders the script makes beside the install folder must be gone once it ends.
    std::vector<std::string> install_folder_siblings() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(install_.parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name != "app" && name.rfind("restarted-", 0) != 0) names.push_back(name);
        }
        return names;
    }

    pid_t gone_client() {
        const pid_t pid = spawn({"true"});
        wait_for_child(pid);
        return pid;
    }

    bool restarted(const std::string& version) const {
        return eventually([&] { return fs::exists(install_.parent_path() / ("restarted-" + version)); },
                          std::chrono::seconds(30));
    }
    std::size_t starts(const std::string& version) const {
        std::istringstream in(read_file(install_.parent_path() / ("restarted-" + version + ".starts")));
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    }

    TempDir dir_{"/tmp"};  // $TMPDIR may be closed to other users
    fs::path base_, install_, cache_, staging_, backup_, lock_, log_, script_;
    std::map<std::string, std::string> old_files_, new_files_;
};

}  // namespace quillora::testing

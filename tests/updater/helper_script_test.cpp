// The update helper script run for real on temporary folders: a `sleep` process stands in for the
// client and small shell programs for the program that is started again. The permission roads run
// the script as user nobody on a tree that nobody owns, since root would override the permissions.
#include "updater/helper_script.h"

#include "platform/detached_process.h"
#include "updater_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

const std::string WAITING = "Waiting for Quillora to exit...\n";
const std::string BACKING_UP = "Backing up the current application...\n";
const std::string REPLACING = "Replacing application files...\n";
const std::string RESTORING = "Replacement failed. Restoring the previous application...\n";
const std::string RESTARTING = "Restarting Quillora...\n";

// The program that is started again: it leaves a file named after its version beside the install folder,
// holding the line of its /proc status that lists the signals it ignores.
std::string stub_program(const std::string& version) {
    return "#!/bin/sh\nm=\"${0%/*}/../restarted-" + version +
           "\"\ngrep SigIgn /proc/$$/status > \"$m.tmp\" && mv \"$m.tmp\" \"$m\"\n";
}

// The standard signals (1 to 31) that a "SigIgn:" line of /proc/PID/status names. glibc's posix_spawn
// leaves its own two internal signals (32 and 33) ignored in the child; they are not the program's.
std::vector<int> ignored_standard_signals(const std::string& status_line) {
    const std::size_t tab = status_line.find('\t');
    if (status_line.rfind("SigIgn:", 0) != 0 || tab == std::string::npos) return {-1};
    const unsigned long long mask = std::stoull(status_line.substr(tab + 1), nullptr, 16);
    std::vector<int> signals;
    for (int signal = 1; signal <= 31; ++signal) {
        if (mask & (1ull << (signal - 1))) signals.push_back(signal);
    }
    return signals;
}

constexpr uid_t NOBODY = 65534;

std::vector<std::string> progress_lines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        for (const std::string& known : {WAITING, BACKING_UP, REPLACING, RESTORING, RESTARTING}) {
            if (line + "\n" == known) lines.push_back(line);
        }
    }
    return lines;
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

void set_mode(const fs::path& path, unsigned mode) { fs::permissions(path, static_cast<fs::perms>(mode)); }

// One install folder with the previous version, a staging folder with the new one and the script.
class HelperScript : public ::testing::Test {
protected:
    void prepare(const std::string& folder_name = "base") {
        base_ = dir_ / folder_name;
        install_ = base_ / "Programs" / "Quillora" / "app";
        cache_ = base_ / "updates";
        staging_ = cache_ / "staging";
        backup_ = cache_ / "backup";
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
        old_files_ = testing::folder_files(install_);
        new_files_ = testing::folder_files(staging_);
    }

    UpdateHelperValues values(pid_t client) const {
        return UpdateHelperValues{client, staging_, install_, backup_, install_ / "quillora", log_};
    }

    // Runs the script in the foreground with short waits; its exit status, -1 when it did not end in time.
    // `unprivileged`: as nobody when this is root (root would override the permissions under test).
    int run(const std::vector<std::string>& arguments, std::vector<std::string> prefix = {},
            bool unprivileged = false) {
        script_ = write_update_helper_script(dir_.path());
        if (unprivileged && ::geteuid() == 0) {
            hand_over_to_nobody();
            const std::string nobody = std::to_string(NOBODY);
            prefix.insert(prefix.begin(), {"setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups"});
        }
        std::vector<std::string> command = prefix;
        command.push_back("/bin/sh");
        command.push_back(script_.string());
        command.insert(command.end(), arguments.begin(), arguments.end());
        command.push_back("0.05");  // poll interval
        command.push_back("0");     // wait between copy retries
        const pid_t pid = testing::spawn(command);
        return testing::wait_for_child(pid, std::chrono::seconds(20));
    }
    int run(const UpdateHelperValues& v, const std::vector<std::string>& prefix = {}) {
        return run(update_helper_arguments(v), prefix);
    }
    int run_unprivileged(const UpdateHelperValues& v) { return run(update_helper_arguments(v), {}, true); }

    // Gives nobody the test folder with everything in it, the script included.
    void hand_over_to_nobody() {
        ASSERT_EQ(::lchown(dir_.path().c_str(), NOBODY, NOBODY), 0);
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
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
        const pid_t pid = testing::spawn({"true"});
        testing::wait_for_child(pid);
        return pid;
    }

    bool restarted(const std::string& version) const {
        return testing::eventually([&] { return fs::exists(install_.parent_path() / ("restarted-" + version)); },
                                   std::chrono::seconds(5));
    }

    TempDir dir_{"/tmp"};  // $TMPDIR may be closed to other users
    fs::path base_, install_, cache_, staging_, backup_, log_, script_;
    std::map<std::string, std::string> old_files_, new_files_;
};

class HelperScriptFolders : public HelperScript, public ::testing::WithParamInterface<const char*> {};

// The real launch: detached, default intervals, the client a `sleep` that ends a little later.
TEST_P(HelperScriptFolders, ReplacesTheInstallFolderAfterTheClientExits) {
    prepare(GetParam());
    const pid_t client = testing::spawn({"sleep", "0.6"});
    ASSERT_GT(client, 0);
    const pid_t helper = start_update_helper(values(client));

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(testing::child_running(helper)) << "it waits for the client";
    EXPECT_EQ(testing::folder_files(install_), old_files_);
    // The script's own file is its first argument: /bin/sh SCRIPT PID ...
    const std::string cmdline = read_file("/proc/" + std::to_string(helper) + "/cmdline");
    const std::size_t first = cmdline.find('\0');
    const fs::path script = cmdline.substr(first + 1, cmdline.find('\0', first + 1) - first - 1);
    EXPECT_TRUE(fs::exists(script)) << script;
    EXPECT_EQ(cmdline.substr(0, first), "/bin/sh");

    EXPECT_EQ(testing::wait_for_child(client), 0);
    EXPECT_EQ(testing::wait_for_child(helper), 0) << read_file(log_);

    EXPECT_EQ(testing::folder_files(install_), new_files_) << "files of 0.2.1 alone are gone";
    EXPECT_EQ(testing::folder_files(backup_), old_files_) << "the stale backup is replaced";
    EXPECT_TRUE(mode_of(install_ / "quillora") == fs::perms::owner_all);
    EXPECT_TRUE(mode_of(install_) == static_cast<fs::perms>(0755)) << "the install folder keeps its own mode";
    EXPECT_FALSE(fs::exists(staging_));
    EXPECT_EQ(install_folder_siblings(), std::vector<std::string>{});
    EXPECT_EQ(read_file(log_), WAITING + BACKING_UP + REPLACING + RESTARTING);
    ASSERT_TRUE(restarted("0.3.0"));
    EXPECT_EQ(ignored_standard_signals(read_file(install_.parent_path() / "restarted-0.3.0")), std::vector<int>{})
        << "the client and what it starts later (the browser) must be stoppable with Ctrl+C";
    EXPECT_FALSE(fs::exists(install_.parent_path() / "restarted-0.2.1"));

    EXPECT_FALSE(fs::exists(script)) << "the script removed its own file";
    EXPECT_FALSE(fs::exists("pwned"));
}

INSTANTIATE_TEST_SUITE_P(Names, HelperScriptFolders,
                         ::testing::Values("plain", "it's a \"test\" $HOME $(touch pwned) `touch pwned` * ; dir"),
                         [](const auto& info) { return info.index == 0 ? "plain" : "spaces_quotes_dollar"; });

TEST_F(HelperScript, ScriptFileIsPrivateExecutableAndFixed) {
    const fs::path script = write_update_helper_script(dir_.path());
    struct stat info {};
    ASSERT_EQ(::stat(script.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(read_file(script), UPDATE_HELPER_SCRIPT);
    EXPECT_EQ(script.extension(), ".sh");
}

// An exited client that its parent has not reaped yet is a zombie: it still answers kill -0, but it is gone.
TEST_F(HelperScript, ZombieClientCountsAsExited) {
    prepare();
    const pid_t zombie = testing::spawn({"true"});
    ASSERT_TRUE(testing::eventually([&] {
        const std::string stat = read_file("/proc/" + std::to_string(zombie) + "/stat");
        return stat.find(") Z ") != std::string::npos;
    }));
    const int status = run(values(zombie));
    testing::wait_for_child(zombie);
    EXPECT_EQ(status, 0) << "still waiting for the zombie? " << read_file(log_);
    EXPECT_EQ(testing::folder_files(install_), new_files_);
    EXPECT_TRUE(restarted("0.3.0"));
}

struct ReadOnlyFolder {
    const char* name;
    const char* folder;  // relative to the base folder
    bool in_new_version;
};

void PrintTo(const ReadOnlyFolder& r, std::ostream* os) { *os << r.name; }

class HelperScriptReadOnly : public HelperScript, public ::testing::WithParamInterface<ReadOnlyFolder> {};

// Release archives may hold read-only folders (the extractor keeps entry modes), so the install folder,
// the staging folder and the backup of the last update may too. None of them stops the update.
TEST_P(HelperScriptReadOnly, FolderIsReplacedAndRemoved) {
    prepare();
    write_file(install_ / "share" / "data.txt", "old data");
    write_file(staging_ / "share" / "data.txt", "new data");
    write_file(backup_ / "share" / "data.txt", "data of an earlier backup");
    old_files_ = testing::folder_files(install_);
    new_files_ = testing::folder_files(staging_);
    const fs::path read_only = base_ / GetParam().folder;
    set_mode(read_only, 0555);

    const int status = run_unprivileged(values(gone_client()));
    const std::string log = read_file(log_);
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(log, WAITING + BACKING_UP + REPLACING + RESTARTING);
    EXPECT_EQ(testing::folder_files(install_), new_files_);
    EXPECT_EQ(testing::folder_files(backup_), old_files_);
    EXPECT_FALSE(fs::exists(staging_));
    EXPECT_EQ(install_folder_siblings(), std::vector<std::string>{});
    if (GetParam().in_new_version) {
        EXPECT_TRUE(mode_of(read_only) == static_cast<fs::perms>(0555)) << "the release's own mode stays";
    }
    EXPECT_TRUE(restarted("0.3.0"));
    EXPECT_FALSE(fs::exists(install_.parent_path() / "restarted-0.2.1"));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, HelperScriptReadOnly,
    ::testing::Values(ReadOnlyFolder{"subfolder_of_the_install_folder", "Programs/Quillora/app/share", false},
                      ReadOnlyFolder{"install_folder_itself", "Programs/Quillora/app", true},
                      ReadOnlyFolder{"subfolder_of_the_staging_folder", "updates/staging/share", false},
                      ReadOnlyFolder{"subfolder_of_the_last_backup", "updates/backup/share", false}),
    [](const auto& info) { return std::string(info.param.name); });

std::size_t retries_in(const std::string& log) {
    std::size_t retries = 0;
    for (std::size_t at = log.find("Retrying in 0 seconds..."); at != std::string::npos;
         at = log.find("Retrying in 0 seconds...", at + 1)) {
        ++retries;
    }
    return retries;
}

// The update cannot be copied (a file that may not be read): after its retries the replacement fails and
// the previous version, whose read-only folder could not be emptied in place, starts again untouched.
TEST_F(HelperScript, RestoresThePreviousVersionWhenTheUpdateCannotBeCopied) {
    prepare();
    write_file(install_ / "share" / "data.txt", "old data");
    set_mode(install_ / "share", 0555);
    old_files_ = testing::folder_files(install_);
    write_file(staging_ / "unreadable.so", "new");
    set_mode(staging_ / "unreadable.so", 0);

    const int status = run_unprivileged(values(gone_client()));
    const std::string log = read_file(log_);
    EXPECT_NE(status, 0) << log;
    EXPECT_EQ(progress_lines(log), (std::vector<std::string>{"Waiting for Quillora to exit...",
                                                             "Backing up the current application...",
                                                             "Replacing application files...",
                                                             "Replacement failed. Restoring the previous application..."}));
    EXPECT_EQ(retries_in(log), 3u) << log;
    EXPECT_EQ(testing::folder_files(install_), old_files_);
    EXPECT_EQ(install_folder_siblings(), std::vector<std::string>{});
    EXPECT_TRUE(restarted("0.2.1"));
    EXPECT_FALSE(fs::exists(script_));
}

// Nothing may be moved into the install folder's place (a stand-in `mv` refuses): the replacement and the
// restore both fail and nothing is started; the backup still holds the previous version.
TEST_F(HelperScript, StartsNothingWhenReplacementAndRestoreFail) {
    prepare();
    const fs::path bin = dir_ / "bin";
    write_file(bin / "mv",
               "#!/bin/sh\nfor last; do :; done\n[ \"$last\" = \"$REFUSED_DESTINATION\" ] && exit 1\nexec /bin/mv \"$@\"\n",
               fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    const int status = run(values(gone_client()), {"env", "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"),
                                                   "REFUSED_DESTINATION=" + install_.string()});
    const std::string log = read_file(log_);
    EXPECT_NE(status, 0) << log;
    EXPECT_EQ(progress_lines(log).back(), "Replacement failed. Restoring the previous application...") << log;
    EXPECT_EQ(testing::folder_files(backup_), old_files_);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(install_.parent_path() / "restarted-0.2.1"));
    EXPECT_FALSE(fs::exists(install_.parent_path() / "restarted-0.3.0"));
    EXPECT_FALSE(fs::exists(script_));
}

TEST_F(HelperScript, FailedBackupLeavesTheInstallFolderAndRestartsIt) {
    prepare();
    fs::remove_all(backup_);
    set_mode(cache_, 0555);
    const int status = run_unprivileged(values(gone_client()));
    const std::string log = read_file(log_);
    EXPECT_NE(status, 0) << log;
    EXPECT_EQ(progress_lines(log), (std::vector<std::string>{"Waiting for Quillora to exit...",
                                                             "Backing up the current application..."}));
    EXPECT_EQ(testing::folder_files(install_), old_files_);
    EXPECT_TRUE(restarted("0.2.1"));
    EXPECT_FALSE(fs::exists(script_));
}

struct Refusal {
    const char* name;
    std::function<void(UpdateHelperValues&, const fs::path& home)> change;
    const char* log_line;    // what the script writes
    const char* check_text;  // what the client-side check answers
    bool restarts_previous = false;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class HelperScriptRefusals : public HelperScript, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HelperScriptRefusals, TouchesNoFolder) {
    prepare();
    const fs::path home = dir_ / "home";
    write_file(home / "precious.txt", "keep me");
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    struct RestoreHome {
        std::string value;
        ~RestoreHome() { ::setenv("HOME", value.c_str(), 1); }
    } restore_home{saved_home};
    UpdateHelperValues v = values(gone_client());
    GetParam().change(v, home);

    const std::string problem = check_update_helper_values(v);
    EXPECT_NE(problem.find(GetParam().check_text), std::string::npos) << problem;
    EXPECT_THROW(start_update_helper(v), std::runtime_error);

    std::vector<std::string> args = update_helper_arguments(v);
    if (std::string(GetParam().name) == "not_a_process_id") args[0] = "12; rm -rf /";
    const int status = run(args);
    EXPECT_EQ(status, 2);
    const std::string log = read_file(log_);
    EXPECT_NE(log.find(GetParam().log_line), std::string::npos) << log;
    EXPECT_EQ(log.find(BACKING_UP), std::string::npos);
    EXPECT_EQ(testing::folder_files(install_), old_files_);
    EXPECT_EQ(read_file(home / "precious.txt"), "keep me");
    EXPECT_EQ(testing::folder_files(backup_).count("stale.txt"), 1u);
    if (GetParam().restarts_previous) {
        EXPECT_TRUE(restarted("0.2.1"));
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(fs::exists(install_.parent_path() / "restarted-0.2.1"));
    }
    EXPECT_FALSE(fs::exists(script_));
}

INSTANTIATE_TEST_SUITE_P(
    Values, HelperScriptRefusals,
    ::testing::Values(
        Refusal{"install_folder_is_root", [](auto& v, auto&) { v.dst_dir = "/"; },
                "Refusing to update: the install folder is the root folder", "the install folder is the root folder"},
        Refusal{"install_folder_is_home", [](auto& v, const fs::path& home) { v.dst_dir = home.string() + "/"; },
                "Refusing to update: the install folder is the home folder", "the install folder is the home folder"},
        Refusal{"backup_folder_is_home", [](auto& v, const fs::path& home) { v.backup_dir = home / "."; },
                "Refusing to update: the backup folder is the home folder", "the backup folder is the home folder"},
        Refusal{"relative_staging_folder", [](auto& v, auto&) { v.src_dir = "updates/staging"; },
                "Refusing to update: the staging folder is not an absolute path",
                "the staging folder is not an absolute path"},
        Refusal{"staging_without_the_program",
                [](auto& v, auto&) { fs::remove(v.src_dir / "quillora"); },
                "The update does not hold quillora. Keeping the current application...",
                "the update does not hold quillora", true},
        Refusal{"not_a_process_id", [](auto& v, auto&) { v.process_id = 0; },
                "Refusing to update: not a process id", "not a process id"}),
    [](const auto& info) { return std::string(info.param.name); });

// The launch facility: own session, standard streams on /dev/null, no descriptor of the caller.
TEST(DetachedProcess, OwnSessionNullStreamsNoInheritedDescriptors) {
    const int leaked = ::open("/dev/zero", O_RDONLY);  // no O_CLOEXEC: a plain fork and exec would pass it on
    ASSERT_GE(leaked, 0);
    const pid_t pid = platform::start_detached_process("/bin/sleep", {"5"});
    ::close(leaked);
    const fs::path proc = "/proc/" + std::to_string(pid);
    ASSERT_TRUE(testing::eventually([&] { return fs::read_symlink(proc / "exe").filename() == "sleep"; }));

    // The program may open files for a moment while it starts (locale data); an inherited one stays.
    const std::map<std::string, std::string> expected = {{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
    std::map<std::string, std::string> descriptors;
    EXPECT_TRUE(testing::eventually([&] {
        descriptors.clear();
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(proc / "fd", error)) {
            descriptors[entry.path().filename().string()] = fs::read_symlink(entry.path(), error).string();
        }
        return descriptors == expected;
    }, std::chrono::seconds(3)));
    EXPECT_EQ(descriptors, expected);
    std::istringstream stat(read_file(proc / "stat"));
    std::string field;
    std::vector<std::string> fields;
    while (stat >> field) fields.push_back(field);
    ASSERT_GE(fields.size(), 6u);
    EXPECT_EQ(fields[5], std::to_string(pid)) << "the helper leads a session of its own";
    ::kill(pid, SIGTERM);
    testing::wait_for_child(pid);
}

TEST(DetachedProcess, MissingProgramIsReported) {
    EXPECT_THROW(platform::start_detached_process("/nonexistent/program", {}), std::system_error);
}

}  // namespace
}  // namespace quillora

// The update helper script run for real on temporary folders (helper_script_fixture.h): its roads, the
// refusals, and the facility that launches it.
#include "helper_script_fixture.h"

#include "platform/detached_process.h"

#include <fcntl.h>

namespace quillora {
namespace {

using namespace testing;
using ::testing::WithParamInterface;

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

class HelperScriptFolders : public HelperScript, public WithParamInterface<const char*> {};

// Whether descriptor 9 of process `pid`, where the script keeps the install lock, is `folder` and holds
// an flock on it.
bool holds_lock_on_descriptor_9(pid_t pid, const fs::path& folder) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    const fs::path target = fs::read_symlink(proc + "/fd/9", error);
    if (error || !fs::equivalent(target, folder, error)) return false;
    return read_file(proc + "/fdinfo/9").find("FLOCK") != std::string::npos;
}

// The real launch: detached, default intervals, the client a process that exits when the test lets it.
TEST_P(HelperScriptFolders, ReplacesTheInstallFolderAfterTheClientExits) {
    prepare(GetParam());
    const fs::path client_may_exit = dir_ / "client-may-exit";
    const pid_t client =
        testing::spawn({"/bin/sh", "-c", "until [ -e \"$0\" ]; do sleep 0.05; done", client_may_exit.string()});
    ASSERT_GT(client, 0);
    const pid_t helper = start_update_helper(values(client));

    ASSERT_TRUE(eventually([&] { return holds_lock_on_descriptor_9(helper, lock_); }))
        << "the script never took the install lock";
    EXPECT_TRUE(testing::child_running(helper)) << "it waits for the client";
    EXPECT_EQ(testing::folder_files(install_), old_files_);
    // The script's own file is its first argument: /bin/sh SCRIPT PID ... It lives in the updates folder,
    // and the running script needs it no more.
    const std::string cmdline = read_file("/proc/" + std::to_string(helper) + "/cmdline");
    const std::size_t first = cmdline.find('\0');
    const fs::path script = cmdline.substr(first + 1, cmdline.find('\0', first + 1) - first - 1);
    EXPECT_EQ(script.parent_path(), cache_);
    EXPECT_FALSE(fs::exists(script)) << script;
    EXPECT_EQ(cmdline.substr(0, first), "/bin/sh");
    EXPECT_EQ(InstallLock::try_take(lock_), nullptr) << "the script holds the install lock while it waits";

    write_file(client_may_exit, "");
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
    EXPECT_EQ(read_file(install_.parent_path() / "restarted-0.3.0").find(" -> " + lock_.string() + "\n"),
              std::string::npos)
        << "the restarted client must not hold the install lock, or no later update could start";
    EXPECT_FALSE(fs::exists(install_.parent_path() / "restarted-0.2.1"));
    EXPECT_NE(InstallLock::try_take(lock_), nullptr);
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

// Bytes of a real program of this machine, /bin/true, changed by `change`.
std::string true_program(const std::function<void(std::string&)>& change = {}) {
    std::string bytes = read_file("/bin/true");
    if (change) change(bytes);
    return bytes;
}

// Another program changes the install folder while the script backs it up, and the folder beside it
// cannot be written: the replacement and the restore both fail, nothing is started, and the log's last
// line tells where the previous version is.
TEST_F(HelperScript, SaysWhereThePreviousVersionIsWhenReplacementAndRestoreFail) {
    prepare("whole_run");
    ASSERT_EQ(run(values(gone_client()), {.stop_at = 1000}), 0) << read_file(log_);
    const int replacing = command_number_of(read_file(log_), "echo Replacing application files...");
    ASSERT_GT(replacing, 0) << read_file(log_);

    prepare();
    const pid_t script = start(update_helper_arguments(values(gone_client())),
                               {.unprivileged = true, .stop_at = replacing, .signal = "STOP"});
    ASSERT_TRUE(eventually([&] { return stopped(script); })) << read_file(log_);
    fs::remove(install_ / "old-only.txt");
    set_mode(install_.parent_path(), 0555);
    ::kill(-script, SIGCONT);
    const int status = wait_for_child(script, std::chrono::seconds(20));

    const std::string log = read_file(log_);
    EXPECT_NE(status, 0) << log;
    EXPECT_EQ(progress_lines(log).back(), "Replacement failed. Restoring the previous application...") << log;
    const std::size_t told =
        log.find("\nReplacement and restore failed. The previous version is in " + backup_.string() + "\n");
    EXPECT_NE(told, std::string::npos) << log;
    EXPECT_GT(told, log.find(RESTORING)) << log;
    EXPECT_EQ(testing::folder_files(backup_), old_files_);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(install_.parent_path() / "restarted-0.2.1"));
    EXPECT_FALSE(fs::exists(install_.parent_path() / "restarted-0.3.0"));
}

// The installed program changes after the script checked it (another program replaces it): the script
// says why it cannot be started and does not report success. The kernel's own answer counts: a file that
// it does not take for a program is not handed to a shell.
TEST_F(HelperScript, RestartThatFailsIsNotASuccess) {
    prepare("whole_run");
    ASSERT_EQ(run(values(gone_client()), {.stop_at = 1000}), 0) << read_file(log_);
    const int restarting = command_number_of(read_file(log_), "echo Restarting Quillora...");
    ASSERT_GT(restarting, 0) << read_file(log_);

    const std::vector<std::tuple<const char*, std::string, unsigned, const char*>> programs = {
        {"not_executable", stub_program("0.3.0"), 0644, "Permission denied"},
        {"interpreter_missing", "#!/nonexistent/sh\n", 0755, "No such file or directory"},
        {"text_without_interpreter_line", stub_program("0.3.0").substr(std::strlen("#!/bin/sh\n")), 0755,
         "Exec format error"},
        {"elf_cut_short", true_program([](std::string& b) { b.resize(64); }), 0755, "Exec format error"},
    };
    for (const auto& [what, text, mode, reason] : programs) {
        SCOPED_TRACE(what);
        prepare(what);
        const pid_t script =
            start(update_helper_arguments(values(gone_client())), {.stop_at = restarting, .signal = "STOP"});
        ASSERT_TRUE(eventually([&] { return stopped(script); })) << read_file(log_);
        write_file(install_ / "quillora", text);
        set_mode(install_ / "quillora", mode);
        ::kill(-script, SIGCONT);
        const int status = wait_for_child(script, std::chrono::seconds(20));

        const std::string log = read_file(log_);
        EXPECT_EQ(status, 1) << log;
        EXPECT_EQ(progress_lines(log).back(), "Restarting Quillora...") << log;
        EXPECT_NE(log.find("Cannot start " + (install_ / "quillora").string() + ": " + reason), std::string::npos)
            << log;
        EXPECT_EQ(testing::folder_files(install_).count("lib/b.so"), 1u) << "the new version is installed";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(fs::exists(install_.parent_path() / "restarted-0.3.0")) << "a shell ran the file";
    }
}

// Where folders cannot be exchanged in one step, the script swaps them by two renames and ends the same way.
TEST_F(HelperScript, SwapsByTwoRenamesWhereFoldersCannotBeExchanged) {
    prepare();
    EXPECT_EQ(run(values(gone_client()), {.no_exchange = true}), 0) << read_file(log_);
    EXPECT_EQ(read_file(log_), WAITING + BACKING_UP + REPLACING + RESTARTING);
    EXPECT_EQ(testing::folder_files(install_), new_files_);
    EXPECT_EQ(testing::folder_files(backup_), old_files_);
    EXPECT_EQ(install_folder_siblings(), std::vector<std::string>{});
    EXPECT_TRUE(restarted("0.3.0"));
}

struct UnstartableProgram {
    const char* name;
    std::string text;
    unsigned mode;
    std::string problem;  // what the script says before the swap
};

// /bin/true with the file name of its loader changed, so that no loader exists there.
UnstartableProgram program_without_its_loader() {
    std::string bytes = read_file("/bin/true");
    const std::size_t at = bytes.find("ld-linux");
    bytes[at] = 'x';
    const std::size_t start = bytes.rfind('\0', at) + 1;
    const std::string loader = bytes.substr(start, bytes.find('\0', at) - start);
    return {"elf_loader_missing", bytes, 0755, "its loader " + loader + " cannot be started"};
}

void PrintTo(const UnstartableProgram& p, std::ostream* os) { *os << p.name; }

const std::vector<UnstartableProgram>& unstartable_programs() {
    static const std::vector<UnstartableProgram> programs = {
        {"not_executable", stub_program("0.3.0"), 0644, "it is not executable"},
        {"text_without_interpreter_line", "echo a shell would run this\n", 0755,
         "it is no program (neither ELF nor #!)"},
        {"interpreter_missing", "#!/nonexistent/sh\n", 0755, "its interpreter /nonexistent/sh cannot be started"},
        {"elf_cut_in_half", true_program([](std::string& b) { b.resize(b.size() / 2); }), 0755, "it is cut short"},
        {"elf_header_only", true_program([](std::string& b) { b.resize(64); }), 0755, "it is cut short"},
        {"elf_of_another_machine",
         true_program([](std::string& b) {
             b[18] = b[18] == '\x3e' ? '\xb7' : '\x3e';  // x86-64 or else AArch64
             b[19] = 0;
         }), 0755,
         "it is built for another machine"},
        program_without_its_loader(),
    };
    return programs;
}

class HelperScriptUnstartable : public HelperScript, public WithParamInterface<UnstartableProgram> {};

// The update's program could not be started: it is not swapped in. The previous version stays, untouched,
// and starts again.
TEST_P(HelperScriptUnstartable, NewProgramIsCheckedBeforeTheSwap) {
    const UnstartableProgram& program = GetParam();
    prepare();
    write_file(staging_ / "quillora", program.text);
    set_mode(staging_ / "quillora", program.mode);
    new_files_ = testing::folder_files(staging_);

    const int status = run(values(gone_client()));
    const std::string log = read_file(log_);
    EXPECT_EQ(status, 2) << log;
    EXPECT_EQ(log, WAITING + "The update's quillora cannot be started: " + program.problem +
                       ". Keeping the current application...\n");
    EXPECT_EQ(testing::folder_files(install_), old_files_);
    EXPECT_EQ(testing::folder_files(staging_), new_files_);
    EXPECT_EQ(testing::folder_files(backup_).count("stale.txt"), 1u) << "no backup was made";
    EXPECT_EQ(install_folder_siblings(), std::vector<std::string>{});
    EXPECT_TRUE(restarted("0.2.1"));
    EXPECT_FALSE(fs::exists(install_.parent_path() / "restarted-0.3.0"));
}

INSTANTIATE_TEST_SUITE_P(Programs, HelperScriptUnstartable, ::testing::ValuesIn(unstartable_programs()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperScript, FailedBackupLeavesTheInstallFolderAndRestartsIt) {
    prepare();
    fs::remove_all(backup_);
    set_mode(cache_, 0555);
    const int status = run_unprivileged(values(gone_client()));
    const std::string log = read_file(log_);
    EXPECT_NE(status, 0) << log;
    EXPECT_EQ(progress_lines(log), (std::vector<std::string>{"Waiting for Quillora to exit...",
                                                             "Backing up the current application...",
                                                             "Backup failed. The previous version was kept."}));
    EXPECT_EQ(testing::folder_files(install_), old_files_);
    EXPECT_TRUE(restarted("0.2.1"));
    EXPECT_FALSE(fs::exists(script_));
}

// The client quit for the update: whatever the script cannot open, the user gets a client again. Without its
// log the update still goes ahead; without its lock nothing is installed and the installed version starts.
TEST_F(HelperScript, WhatCannotBeOpenedStillStartsTheClient) {
    struct Case {
        const char* name;
        bool lock_missing;  // else the log cannot be opened
        int status;
        const char* started;
    };
    for (const Case& c : {Case{"log_is_a_folder", false, 0, "0.3.0"}, Case{"lock_folder_missing", true, 2, "0.2.1"}}) {
        SCOPED_TRACE(c.name);
        prepare(c.name);
        UpdateHelperValues v = values(gone_client());
        if (c.lock_missing) {
            v.install_lock_dir = base_ / "no-such-folder";
        } else {
            fs::create_directories(log_);
        }
        const int status = run(v);
        const std::string log = c.lock_missing ? read_file(log_) : "";
        EXPECT_EQ(status, c.status) << log;
        EXPECT_TRUE(restarted(c.started)) << log;
        if (c.lock_missing) {
            EXPECT_EQ(testing::folder_files(install_), old_files_);
            EXPECT_NE(log.find("Refusing to update: cannot open " + v.install_lock_dir.string() + "\n"),
                      std::string::npos) << log;
            EXPECT_EQ(progress_lines(log).front(), "Waiting for Quillora to exit...");
            EXPECT_NE(log.find("\nKeeping the current application...\n"), std::string::npos) << log;
        } else {
            EXPECT_EQ(testing::folder_files(install_), new_files_);
            EXPECT_EQ(testing::folder_files(backup_), old_files_);
        }
    }
}

struct Refusal {
    const char* name;
    std::function<void(UpdateHelperValues&, const fs::path& home)> change;
    const char* log_line;    // what the script writes
    const char* check_text;  // what the client-side check answers
    bool restarts_previous = false;  // the refusal comes once the client has exited, and it can be started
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
        EXPECT_NE(log.find("Keeping the current application...\n"), std::string::npos) << log;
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
                "Refusing to update: the install folder is the root folder", "the install folder is the root folder",
                true},
        Refusal{"install_folder_is_home", [](auto& v, const fs::path& home) { v.dst_dir = home.string() + "/"; },
                "Refusing to update: the install folder is the home folder", "the install folder is the home folder",
                true},
        Refusal{"backup_folder_is_home", [](auto& v, const fs::path& home) { v.backup_dir = home / "."; },
                "Refusing to update: the backup folder is the home folder", "the backup folder is the home folder",
                true},
        Refusal{"relative_staging_folder", [](auto& v, auto&) { v.src_dir = "updates/staging"; },
                "Refusing to update: the staging folder is not an absolute path",
                "the staging folder is not an absolute path", true},
        Refusal{"staging_without_the_program",
                [](auto& v, auto&) { fs::remove(v.src_dir / "quillora"); },
                "The update does not hold quillora. Keeping the current application...",
                "the update does not hold quillora", true},
        Refusal{"program_not_executable",
                [](auto& v, auto&) { fs::permissions(v.src_dir / "quillora", static_cast<fs::perms>(0644)); },
                "The update's quillora cannot be started: it is not executable. Keeping the current application...",
                "the update's quillora is not executable", true},
        Refusal{"relative_program_to_restart", [](auto& v, auto&) { v.restart_executable = "app/quillora"; },
                "Refusing to update: the program to restart is not an absolute path",
                "the program to restart is not an absolute path"},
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
    }, std::chrono::seconds(30)));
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

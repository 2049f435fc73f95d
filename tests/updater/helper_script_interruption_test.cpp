// The update helper script (helper_script_fixture.h) when its run is cut short or crowded: killed before
// each of its commands, two scripts at once, the install lock handed over by the client, a full disk.
#include "helper_script_fixture.h"
#include "small_file_system.h"

#include <csignal>
#include <set>

namespace quillora {
namespace {

using namespace testing;
using ::testing::WithParamInterface;

struct KillCase {
    const char* name;
    bool replacement_fails;  // the update holds a file that may not be read
    const char* signal;
    bool no_exchange = false;  // folders are swapped by two renames
    bool from_the_swap = false;  // the kills start at the swap: what comes before is the road above
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class HelperScriptKilled : public HelperScript, public WithParamInterface<KillCase> {
protected:
    void prepare_road(const std::string& name) {
        prepare(name);
        if (GetParam().replacement_fails) {
            write_file(staging_ / "unreadable.so", "new");
            set_mode(staging_ / "unreadable.so", 0);
        }
    }
};

// The script is stopped before each of its own commands in turn (a log-out or a shut-down may come at
// any moment). The install folder holds one whole version after every kill: the previous one, or the
// new one once the update has replaced it. After SIGTERM nothing is left beside it, also where the swap
// takes two renames; after SIGKILL the next run of the script finishes the update.
TEST_P(HelperScriptKilled, BeforeEachCommandTheInstallFolderHoldsAWholeVersion) {
    const KillCase& road = GetParam();
    const bool term = std::string(road.signal) == "TERM";
    std::set<std::string> states;  // what the kills left in the install folder
    bool killed_while_restoring = false;
    int first = 1;
    if (road.from_the_swap) {
        prepare_road("whole_run");
        const ScriptRun whole_run = {.unprivileged = true, .no_exchange = road.no_exchange, .stop_at = 1000};
        ASSERT_EQ(run(values(gone_client()), whole_run), 0) << read_file(log_);
        first = command_number_of(read_file(log_), "swap_into_install_folder " + install_.string() + ".new");
        ASSERT_GT(first, 0) << read_file(log_);
    }
    for (int command = first;; ++command) {
        SCOPED_TRACE("killed before command " + std::to_string(command));
        prepare_road("run-" + std::to_string(command));
        const pid_t client = gone_client();
        const int status = run(values(client), {.unprivileged = true,
                                                 .no_exchange = road.no_exchange,
                                                 .stop_at = command,
                                                 .signal = road.signal});
        const std::string log = read_file(log_);
        // Before the script sets its traps, SIGTERM ends it like SIGKILL.
        if (status != -1 && !(term && status == 128 + SIGTERM)) {
            EXPECT_EQ(status, road.replacement_fails ? 1 : 0) << "past its last command, the script ran to its end\n"
                                                               << log;
            break;
        }
        const auto files = folder_files(install_);
        if (files == old_files_) {
            states.insert("previous");
        } else if (files == new_files_ && !road.replacement_fails) {
            states.insert("new");
        } else {
            ADD_FAILURE() << "the install folder holds neither whole version\n" << log;
        }
        killed_while_restoring = killed_while_restoring || log.find(RESTORING) != std::string::npos;
        if (command > 1) {
            EXPECT_FALSE(fs::exists(script_)) << "the script removes its file as its first command";
        }
        if (term) {
            EXPECT_EQ(install_folder_siblings(), std::vector<std::string>{}) << log;
        } else if (!road.replacement_fails) {
            const int again = run(values(client), {.unprivileged = true});
            EXPECT_EQ(folder_files(install_), new_files_) << "the next run finishes the update\n" << read_file(log_);
            EXPECT_EQ(install_folder_siblings(), std::vector<std::string>{});
            EXPECT_TRUE(again == 0 || again == 2) << again;  // 2: the update was installed, staging is gone
        }
        if (command > 1000) FAIL() << "the script never ran to its end";
    }
    if (road.replacement_fails) {
        EXPECT_TRUE(killed_while_restoring) << "the kills reached the restore";
    } else {
        EXPECT_EQ(states, (std::set<std::string>{"previous", "new"})) << "the kills reached both sides of the swap";
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, HelperScriptKilled,
                         ::testing::Values(KillCase{"update_installed_KILL", false, "KILL"},
                                           KillCase{"update_installed_TERM", false, "TERM"},
                                           KillCase{"update_installed_TERM_two_renames", false, "TERM", true, true},
                                           KillCase{"update_restored_KILL", true, "KILL"},
                                           KillCase{"update_restored_TERM", true, "TERM"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two scripts for the same update at once (a first one may still wait for its client when another
// starts): one installs, the other stops at once, one client is started, and the shared log tells both
// stories in order.
TEST_F(HelperScript, TwoScriptsAtOnceInstallOnce) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        prepare("round-" + std::to_string(round));
        const std::vector<std::string> arguments = update_helper_arguments(values(gone_client()));
        const pid_t first = start(arguments);
        const pid_t second = start(arguments);
        const std::multiset<int> statuses = {wait_for_child(first), wait_for_child(second)};
        const std::string log = read_file(log_);
        EXPECT_EQ(statuses, (std::multiset<int>{0, 2})) << log;
        EXPECT_EQ(folder_files(install_), new_files_);
        EXPECT_EQ(folder_files(backup_), old_files_);
        EXPECT_EQ(install_folder_siblings(), std::vector<std::string>{});
        ASSERT_TRUE(restarted("0.3.0"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(starts("0.3.0"), 1u);
        EXPECT_FALSE(fs::exists(install_.parent_path() / "restarted-0.2.1"));

        std::vector<std::string> lines = progress_lines(log);
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')))
            << "every line of the log is one of the scripts' own, whole\n" << log;
        const std::string waiting = "Waiting for Quillora to exit...";
        const std::string refused = "Refusing to update: another update is being installed";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), waiting), 2) << log;
        const auto refusal = std::find(lines.begin(), lines.end(), refused);
        ASSERT_NE(refusal, lines.end()) << log;
        EXPECT_EQ(std::count(lines.begin(), refusal, waiting), 2) << "the refusal comes after both scripts started\n"
                                                                 << log;
        std::erase_if(lines, [&](const std::string& line) { return line == waiting || line == refused; });
        EXPECT_EQ(lines, (std::vector<std::string>{"Backing up the current application...",
                                                   "Replacing application files...", "Restarting Quillora..."}))
            << log;
    }
}

// The client hands the lock it took for the download over to the script it starts: that script goes
// ahead although the client still holds the lock, and keeps it after the client has exited; a script
// started otherwise meanwhile stops.
TEST_F(HelperScript, LockHandedOverByTheClientKeepsOtherInstallsOut) {
    prepare();
    std::unique_ptr<InstallLock> client_lock = InstallLock::try_take(lock_);
    ASSERT_NE(client_lock, nullptr);
    const pid_t client = spawn({"sleep", "30"});
    UpdateHelperValues handed_over = values(client);
    handed_over.install_lock_descriptor = client_lock->descriptor();
    const pid_t helper = start_update_helper(handed_over);

    EXPECT_EQ(run(values(client)), 2) << "the client holds the lock";
    client_lock.reset();
    EXPECT_EQ(run(values(client)), 2) << "the first script holds the lock";

    ::kill(client, SIGTERM);
    wait_for_child(client);
    EXPECT_EQ(wait_for_child(helper), 0) << read_file(log_);
    EXPECT_EQ(folder_files(install_), new_files_);
    EXPECT_TRUE(restarted("0.3.0"));
    EXPECT_NE(InstallLock::try_take(lock_), nullptr);
}

// The lock is the updates folder itself: whatever files are removed from that folder while a script waits
// (the lock file of earlier versions among them), a second script stays out and the first installs alone.
TEST_F(HelperScript, NoFileRemovedFromTheUpdatesFolderLetsASecondScriptIn) {
    prepare();
    write_file(cache_ / "install.lock", "");
    const pid_t client = spawn({"sleep", "30"});
    const std::vector<std::string> arguments = update_helper_arguments(values(client));
    const pid_t first = start(arguments);
    ASSERT_TRUE(eventually([&] {
        return read_file("/proc/" + std::to_string(first) + "/fdinfo/9").find("FLOCK") != std::string::npos;
    })) << "the first script holds the lock while it waits\n" << read_file(log_);
    for (const auto& entry : fs::directory_iterator(cache_)) {
        if (entry.is_regular_file()) fs::remove(entry.path());
    }

    EXPECT_EQ(run(arguments), 2) << read_file(log_);
    ::kill(client, SIGTERM);
    wait_for_child(client);
    EXPECT_EQ(wait_for_child(first), 0) << read_file(log_);
    EXPECT_EQ(folder_files(install_), new_files_);
    EXPECT_EQ(folder_files(backup_), old_files_);
    ASSERT_TRUE(restarted("0.3.0"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(starts("0.3.0"), 1u);
}

// The client is gone and a process that started after the script has taken over its id (a long-lived one,
// as ids are reused): the script does not wait for that process. The script's shell starts first and stops
// itself; it learns the id once the other process runs.
TEST_F(HelperScript, ProcessThatTookOverTheClientsIdIsNotWaitedFor) {
    prepare();
    const fs::path id_file = base_ / "client-id";
    script_ = write_update_helper_script(base_);
    std::vector<std::string> command = {"setsid", "/bin/sh", "-c",
                                        "kill -STOP $$; read -r id < \"$1\"; script=$2; shift 2; "
                                        "exec /bin/sh \"$script\" \"$id\" \"$@\"",
                                        "wrapper", id_file.string(), script_.string()};
    const std::vector<std::string> arguments = update_helper_arguments(values(gone_client()));
    command.insert(command.end(), arguments.begin() + 1, arguments.end());
    command.insert(command.end(), {"0.05", "0", "60"});
    const pid_t script = spawn(command);
    ASSERT_TRUE(eventually([&] { return stopped(script); }));

    pid_t later = spawn({"sleep", "30"});
    while (start_time_of(later) <= start_time_of(script)) {  // within the same clock tick
        ::kill(later, SIGKILL);
        wait_for_child(later);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        later = spawn({"sleep", "30"});
    }
    write_file(id_file, std::to_string(later) + "\n");
    ::kill(script, SIGCONT);

    EXPECT_EQ(wait_for_child(script, std::chrono::seconds(20)), 0) << read_file(log_);
    EXPECT_TRUE(child_running(later));
    EXPECT_EQ(folder_files(install_), new_files_);
    EXPECT_TRUE(restarted("0.3.0"));
    ::kill(later, SIGKILL);
    wait_for_child(later);
}

// A client that does not exit is waited for a limited time: then the script installs nothing, starts nothing
// (the client still runs) and lets go of the lock, so that a later update can run.
TEST_F(HelperScript, ClientThatDoesNotExitIsGivenUpAfterTheLimit) {
    prepare();
    const pid_t client = spawn({"sleep", "30"});
    const int status = run(values(client), {.wait_limit = "1"});
    const std::string log = read_file(log_);
    EXPECT_EQ(status, 2) << log;
    EXPECT_EQ(log, WAITING + "Refusing to update: Quillora did not exit within 1 seconds\n");
    EXPECT_TRUE(child_running(client));
    EXPECT_EQ(folder_files(install_), old_files_);
    EXPECT_EQ(folder_files(staging_), new_files_);
    EXPECT_EQ(folder_files(backup_).count("stale.txt"), 1u);
    EXPECT_NE(InstallLock::try_take(lock_), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(install_.parent_path() / "restarted-0.2.1"));
    EXPECT_FALSE(fs::exists(install_.parent_path() / "restarted-0.3.0"));
    ::kill(client, SIGKILL);
    wait_for_child(client);
}

// The previous version held a folder of another user: once swapped out, the script cannot remove it, and
// it stays beside the install folder. It blocks no later update.
TEST_F(HelperScript, LeftoverOfAnotherUserBlocksNoLaterUpdate) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user are made as root";
    constexpr uid_t ANOTHER_USER = 65533;
    prepare();
    write_file(install_ / "foreign" / "file.txt", "another user's");
    ASSERT_EQ(::chown((install_ / "foreign" / "file.txt").c_str(), ANOTHER_USER, ANOTHER_USER), 0);
    ASSERT_EQ(::chown((install_ / "foreign").c_str(), ANOTHER_USER, ANOTHER_USER), 0);
    ASSERT_EQ(run_unprivileged(values(gone_client())), 0) << read_file(log_);
    ASSERT_EQ(folder_files(install_), new_files_);
    ASSERT_EQ(install_folder_siblings(), std::vector<std::string>{"app.new"}) << read_file(log_);

    write_file(staging_ / "quillora", stub_program("0.4.0"), fs::perms::owner_all);
    write_file(staging_ / "lib" / "c.so", "c of 0.4.0");
    set_mode(staging_, 0700);
    const auto next_files = folder_files(staging_);
    const int status = run_unprivileged(values(gone_client()));
    const std::string log = read_file(log_);
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(progress_lines(log).back(), "Restarting Quillora...") << log;
    EXPECT_EQ(folder_files(install_), next_files);
    EXPECT_EQ(folder_files(backup_), new_files_);
    EXPECT_EQ(install_folder_siblings(), std::vector<std::string>{"app.new"}) << "only what cannot be removed";
    EXPECT_TRUE(restarted("0.4.0"));
}

struct FullDisk {
    const char* name;
    std::uintmax_t free_kib;  // left free before the script starts; the install folder takes about 200
    std::vector<std::string> progress;
    bool backup_kept;
};

void PrintTo(const FullDisk& c, std::ostream* os) { *os << c.name; }

class HelperScriptFullDisk : public HelperScript, public WithParamInterface<FullDisk> {};

// The disk fills while the install folder is backed up or while the update is copied beside it: the
// install folder keeps the previous version, the half-made tree is removed, and the previous version
// starts again.
TEST_P(HelperScriptFullDisk, KeepsThePreviousVersionAndRemovesWhatWasHalfMade) {
    const SmallFileSystem small(dir_ / "full", 1024);
    if (!small.mounted()) GTEST_SKIP() << small.skip_reason();
    prepare("full");
    write_file(install_ / "lib" / "big.so", std::string(200 << 10, 'o'));
    write_file(staging_ / "lib" / "big.so", std::string(200 << 10, 'n'));
    old_files_ = folder_files(install_);
    const std::uintmax_t available = fs::space(base_).available;
    ASSERT_GT(available, GetParam().free_kib << 10);
    write_file(base_ / "filler", std::string(available - (GetParam().free_kib << 10), 'f'));

    const int status = run(values(gone_client()));
    const std::string log = read_file(log_);
    EXPECT_NE(status, 0) << log;
    EXPECT_EQ(progress_lines(log), GetParam().progress) << log;
    EXPECT_EQ(folder_files(install_), old_files_);
    EXPECT_EQ(install_folder_siblings(), std::vector<std::string>{});
    if (GetParam().backup_kept) {
        EXPECT_EQ(folder_files(backup_), old_files_);
    } else {
        EXPECT_FALSE(fs::exists(backup_)) << "a half-made backup is removed";
    }
    EXPECT_TRUE(restarted("0.2.1"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HelperScriptFullDisk,
    ::testing::Values(FullDisk{"during_the_backup", 100,
                               {"Waiting for Quillora to exit...", "Backing up the current application...",
                                "Backup failed. The previous version was kept."},
                               false},
                      FullDisk{"during_the_copy", 300,
                               {"Waiting for Quillora to exit...", "Backing up the current application...",
                                "Replacing application files...",
                                "Replacement failed. Restoring the previous application..."},
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillora

// One update from start to end: the manual check against a signed repository served on 127.0.0.1, the
// offer accepted, the verified download, the helper script started for real, the client's exit (a
// `sleep` process stands in for it), the replaced install folder and the restarted program.
#include "updater/controller.h"

#include "qt_test_support.h"
#include "tuf/repo_server.h"
#include "updater/helper_script.h"
#include "updater_test_support.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <csignal>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The program that is started again carries the name of the running executable (this test).
std::string stub_program(const std::string& version) {
    return "#!/bin/sh\necho started > \"${0%/*}/../restarted-" + version + "\"\n";
}

TEST(UpdateEndToEnd, CheckDownloadVerifyReplaceRestart) {
    testing::application();
    testing::TempDir dir;
    const std::string exe_name = fs::read_symlink("/proc/self/exe").filename().string();
    const fs::path install = dir / "Programs" / "Quillora" / "app";
    write_file(install / exe_name, stub_program("0.2.1"), fs::perms::owner_all);
    write_file(install / "only-in-0.2.1.txt", "old");
    write_file(dir / "new" / exe_name, stub_program("0.3.0"), fs::perms::owner_all);
    write_file(dir / "new" / "README.txt", "Quillora 0.3.0\n");
    int status = 1;
    const std::string tar_output = testing::run_command(
        testing::command_line({"tar", "-C", (dir / "new").string(), "-czf", (dir / "release.tar.gz").string(), exe_name,
                               "README.txt"}) +
            " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << tar_output;
    testing::make_release_repo(dir / "gen", "0.3.0", dir / "release.tar.gz");
    fs::copy_file(dir / "gen" / "root.json", install / "root.json");
    const auto old_files = testing::folder_files(install);
    auto new_files = testing::folder_files(dir / "new");

    tuf::testing::RepoServer server(dir / "gen" / "repo");
    const pid_t client = testing::spawn({"sleep", "60"});
    ASSERT_GT(client, 0);
    bool client_ended = false;
    struct EndClient {  // also when an assertion ends the test early; never a pid already reaped
        pid_t pid;
        const bool& ended;
        ~EndClient() {
            if (!ended) {
                ::kill(pid, SIGKILL);
                testing::wait_for_child(pid);
            }
        }
    } end_client{client, client_ended};

    auto service = std::make_shared<TufUpdateService>(TufUpdateServiceOptions{
        .install_dir = install,
        .expected_install_dir = install,
        .update_cache_dir = dir / "updates",
        .update_log_path = dir / "logs" / "quillora_update.log",
        .metadata_base_url = server.url() + "/metadata/",
        .target_base_url = server.url() + "/targets/",
        // The real install step, told to wait for the stand-in client instead of this test process.
        .install_step =
            [client](const tuf::InstallRequest& request) {
                tuf::InstallRequest changed = request;
                changed.extra["process_id"] = std::to_string(client);
                return start_update_helper_step(changed);
            },
    });

    testing::LogCapture log("updater.controller");
    testing::BoxDriver boxes;
    boxes.answer("Update and restart");
    int quits = 0;
    QWidget window;
    UpdateController controller(
        &window, [] { return false; }, [](const QString&, const QString&) {},
        [&] {
            ++quits;  // the client exits
            ::kill(client, SIGTERM);
            testing::wait_for_child(client);
            client_ended = true;
        },
        service);
    controller.start_update_check(true);

    ASSERT_TRUE(QTest::qWaitFor([&] { return quits > 0; }, 30000)) << boxes.seen().size();
    EXPECT_EQ(quits, 1);
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].text, "Update from 0.2.1 to 0.3.0?");
    EXPECT_EQ(log.lines(), (std::vector<testing::LogLine>{
                               {spdlog::level::info, "Verified update available: 0.2.1 -> 0.3.0"},
                               {spdlog::level::info, "Verified update is ready; exiting for replacement"}}));

    const fs::path restarted = install.parent_path() / "restarted-0.3.0";
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(restarted); }, std::chrono::seconds(20)))
        << read_file(dir / "logs" / "quillora_update.log");
    EXPECT_EQ(testing::folder_files(install), new_files);
    EXPECT_EQ(testing::folder_files(dir / "updates" / "backup"), old_files);
    EXPECT_FALSE(fs::exists(dir / "updates" / "staging"));
    EXPECT_TRUE(fs::exists(dir / "updates" / "last_update_check"));
    EXPECT_TRUE(testing::eventually([&] {
        return read_file(dir / "logs" / "quillora_update.log") ==
               "Waiting for Quillora to exit...\nBacking up the current application...\n"
               "Replacing application files...\nRestarting Quillora...\n";
    }));
    EXPECT_FALSE(fs::exists(install.parent_path() / "restarted-0.2.1"));
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }  // the helper was started by this process
}

}  // namespace
}  // namespace quillora

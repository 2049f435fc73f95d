// The update service against signed repositories built by the update client's tooling and served on
// 127.0.0.1: the check's outcomes and the marker, the download with its progress and install step.
#include "updater/client.h"

#include "support/stub_http_server.h"
#include "tuf/repo_server.h"
#include "updater/helper_script.h"
#include "updater_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <vector>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

constexpr uid_t NOBODY = 65534;

// Gives `tree` to user nobody and makes the file access of the calling thread nobody's (setfsuid), so
// that root's right to override file permissions, which the kernel takes away with it, cannot hide a
// fault. Everything else, and every other thread, stays root. Without root, file access is the test
// user's own already and nothing changes.
class FileAccessAsNobody {
public:
    explicit FileAccessAsNobody(const fs::path& tree) {
        if (::geteuid() != 0) return;
        EXPECT_EQ(::lchown(tree.c_str(), NOBODY, NOBODY), 0);
        for (const auto& entry : fs::recursive_directory_iterator(tree)) {
            EXPECT_EQ(::lchown(entry.path().c_str(), NOBODY, NOBODY), 0) << entry.path();
        }
        ::setfsgid(NOBODY);
        ::setfsuid(NOBODY);
        active_ = true;
        EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), static_cast<int>(NOBODY));
    }
    ~FileAccessAsNobody() {
        if (!active_) return;
        ::setfsuid(0);
        ::setfsgid(0);
    }
    FileAccessAsNobody(const FileAccessAsNobody&) = delete;
    FileAccessAsNobody& operator=(const FileAccessAsNobody&) = delete;

private:
    bool active_ = false;
};

class ServiceAgainstRepository : public ::testing::Test {
protected:
    void serve(const std::string& scenario) {
        testing::make_scenario_repo(scenario, dir_ / "gen");
        start_server();
    }
    // A repository with one release, 0.3.0, whose archive is the given file.
    void serve_release(const fs::path& archive) {
        testing::make_release_repo(dir_ / "gen", "0.3.0", archive);
        start_server();
    }
    void start_server() {
        server_ = std::make_unique<tuf::testing::RepoServer>(dir_ / "gen" / "repo");
        url_ = server_->url();
        // The server must be listening before it can be stopped cleanly, even by a test that sends nothing.
        httplib::Client probe(url_);
        ASSERT_TRUE(testing::eventually([&] { return static_cast<bool>(probe.Get("/metadata/root.json")); }));
        fs::create_directories(dir_ / "app");
        fs::copy_file(dir_ / "gen" / "root.json", dir_ / "app" / "root.json");
    }

    std::unique_ptr<TufUpdateService> service(std::optional<fs::path> expected_install_dir = std::nullopt) {
        return std::make_unique<TufUpdateService>(TufUpdateServiceOptions{
            .install_dir = dir_ / "app",
            .expected_install_dir = expected_install_dir.value_or(dir_ / "app"),
            .update_cache_dir = dir_ / "cache",
            .update_log_path = dir_ / "logs" / "quillora_update.log",
            .metadata_base_url = url_ + "/metadata/",
            .target_base_url = url_ + "/targets/",
            .client_factory =
                [this](const tuf::ClientConfig& config) {
                    return std::make_unique<tuf::UpdateClient>(config, client_options_);
                },
            .install_step =
                [this](const tuf::InstallRequest& request) {
                    installs_.push_back(request);
                    staged_when_installing_ = testing::folder_files(request.src_dir);
                    return install_answer_;
                },
        });
    }

    void set_marker(std::time_t when) {
        write_file(marker(), "");
        const utimbuf times{when, when};
        ASSERT_EQ(::utime(marker().c_str(), &times), 0);
    }
    std::time_t marker_time() const {
        struct stat info {};
        return ::stat(marker().c_str(), &info) == 0 ? info.st_mtime : 0;
    }
    fs::path marker() const { return dir_ / "cache" / "last_update_check"; }
    std::string archive(const std::string& name) const { return read_file(dir_ / "gen" / "repo" / "targets" / name); }

    TempDir dir_{"/tmp"};  // $TMPDIR may be closed to other users
    std::unique_ptr<tuf::testing::RepoServer> server_;
    std::string url_;
    std::vector<tuf::InstallRequest> installs_;
    std::map<std::string, std::string> staged_when_installing_;
    bool install_answer_ = true;
    tuf::UpdaterOptions client_options_ = [] {
        tuf::UpdaterOptions options;
        options.fetch.connect_timeout = std::chrono::milliseconds(2000);
        options.fetch.idle_timeout = std::chrono::milliseconds(2000);
        return options;
    }();
};

// A tar.gz archive of everything in `folder`.
fs::path make_archive(const fs::path& folder, const fs::path& archive) {
    std::vector<std::string> command = {"tar", "-C", folder.string(), "-czf", archive.string()};
    for (const auto& entry : fs::directory_iterator(folder)) command.push_back(entry.path().filename().string());
    int status = 1;
    const std::string output = testing::run_command(testing::command_line(command) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    return archive;
}

// The archive of a release holding the program and `payload_bytes` of random data.
fs::path make_release_archive(const fs::path& folder, std::size_t payload_bytes) {
    write_file(folder / "release" / "quillora", "#!/bin/sh\n", fs::perms::owner_all);
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string payload(payload_bytes, '\0');
    random.read(payload.data(), static_cast<std::streamsize>(payload.size()));
    write_file(folder / "release" / "payload.bin", payload);
    return make_archive(folder / "release", folder / "release.tar.gz");
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(ServiceAgainstRepository, NoUpdateRenewsTheMarkerAndANotDueCheckStaysOffline) {
    serve("no_update");
    auto s = service();
    const auto result = s->check_for_update();  // no marker yet: due
    EXPECT_TRUE(result.checked());
    EXPECT_FALSE(result.update().has_value());
    EXPECT_FALSE(s->_has_client());
    EXPECT_GE(std::time(nullptr) - marker_time(), 0);
    EXPECT_LE(std::time(nullptr) - marker_time(), 60);

    const int requests = server_->requests();
    EXPECT_FALSE(s->check_for_update().checked());
    EXPECT_EQ(server_->requests(), requests);

    set_marker(std::time(nullptr) - 60);
    EXPECT_TRUE(s->check_for_update(true).checked()) << "forced despite a fresh marker";
    EXPECT_GT(server_->requests(), requests);
    EXPECT_LE(std::time(nullptr) - marker_time(), 10);
}

TEST_F(ServiceAgainstRepository, UpdateFoundIsRetainedUntilTheNextCheckThatRuns) {
    serve("update");
    auto s = service();
    const auto result = s->check_for_update(true);
    ASSERT_TRUE(result.update().has_value());
    const UpdateInfo expected("0.3.0", "quillora-0.3.0.tar.gz",
                              static_cast<std::int64_t>(archive("quillora-0.3.0.tar.gz").size()), false);
    EXPECT_EQ(*result.update(), expected);
    EXPECT_EQ(s->_update_info(), expected);
    EXPECT_TRUE(s->_has_client());

    EXPECT_FALSE(s->check_for_update().checked());
    EXPECT_EQ(s->_update_info(), expected) << "a skipped check keeps the update";

    // A check that fails clears it and leaves the marker alone.
    set_marker(1'000'000'000);
    server_->set_root(dir_ / "empty");  // every file answers 404
    try {
        s->check_for_update(true);
        FAIL() << "no error";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.kind(), "network");
        EXPECT_NE(std::string(error.what()), "");
        EXPECT_TRUE(error.cause());
    }
    EXPECT_FALSE(s->_update_info().has_value());
    EXPECT_FALSE(s->_has_client());
    EXPECT_EQ(marker_time(), 1'000'000'000);
}

TEST_F(ServiceAgainstRepository, RequiredReleaseIsFlagged) {
    serve("required");
    const auto result = service()->check_for_update(true);
    ASSERT_TRUE(result.update().has_value());
    EXPECT_EQ(result.update()->version(), "0.2.2");
    EXPECT_TRUE(result.update()->required());
}

TEST_F(ServiceAgainstRepository, PrereleasesAreNotOffered) {
    serve("prerelease");
    const auto result = service()->check_for_update(true);
    EXPECT_TRUE(result.checked());
    EXPECT_FALSE(result.update().has_value());
}

struct FailingCheck {
    const char* scenario;
    std::string_view kind;
    bool refused_port = false;
};

void PrintTo(const FailingCheck& c, std::ostream* os) { *os << c.scenario; }

class FailingChecks : public ServiceAgainstRepository, public ::testing::WithParamInterface<FailingCheck> {};

TEST_P(FailingChecks, KindAndNoMarker) {
    serve(GetParam().scenario);
    if (GetParam().refused_port) url_ = "http://127.0.0.1:" + std::to_string(testing::free_port());
    set_marker(1'000'000'000);
    auto s = service();
    try {
        s->check_for_update(true);
        FAIL() << "no error";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.kind(), GetParam().kind) << error.what();
    }
    EXPECT_EQ(marker_time(), 1'000'000'000);
    EXPECT_FALSE(s->_update_info().has_value());
}

INSTANTIATE_TEST_SUITE_P(Repositories, FailingChecks,
                         ::testing::Values(FailingCheck{"unreachable", "network", true},
                                           FailingCheck{"expired_timestamp", "verification"},
                                           FailingCheck{"bad_signature", "verification"},
                                           FailingCheck{"too_few_signatures", "verification"},
                                           FailingCheck{"targets_hash_mismatch", "verification"},
                                           FailingCheck{"expired_snapshot", "verification"}),
                         [](const auto& info) { return std::string(info.param.scenario); });

// A repository that sends a byte every 50 ms is never idle; the time limit of a metadata download ends the
// check as a network failure, long before the drip would end (about 20 s for timestamp.json).
TEST_F(ServiceAgainstRepository, MetadataThatDripsInFailsAsANetworkTimeOut) {
    serve("no_update");
    server_->drip("timestamp.json", 1, std::chrono::milliseconds(50));
    client_options_.metadata_time_limit = std::chrono::milliseconds(1000);
    set_marker(1'000'000'000);
    const auto started = std::chrono::steady_clock::now();
    try {
        service()->check_for_update(true);
        FAIL() << "no error";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.kind(), "network");
        EXPECT_TRUE(ends_with(error.what(), "/metadata/timestamp.json timed out")) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(marker_time(), 1'000'000'000);
}

// The archive may take a base time plus its length at the lowest accepted rate: 0.1 s + 64 KiB at 64 KiB/s.
TEST_F(ServiceAgainstRepository, ArchiveTimeLimitGrowsWithItsLength) {
    serve_release(make_release_archive(dir_.path(), 64 * 1024));
    client_options_.target_time_limit = std::chrono::milliseconds(100);
    client_options_.target_min_bytes_per_second = 64 * 1024;
    auto s = service();
    ASSERT_TRUE(s->check_for_update(true).update().has_value());

    server_->drip("quillora-0.3.0.tar.gz", 1024, std::chrono::milliseconds(50));  // 20 KiB/s: over 3 s
    try {
        s->download_and_prepare_install();
        FAIL() << "no error";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.kind(), "network");
        EXPECT_TRUE(ends_with(error.what(), "/targets/quillora-0.3.0.tar.gz timed out")) << error.what();
    }
    EXPECT_TRUE(installs_.empty());

    // 320 KiB/s: about 0.2 s, longer than the base time alone.
    server_->drip("quillora-0.3.0.tar.gz", 8 * 1024, std::chrono::milliseconds(25));
    EXPECT_NO_THROW(s->download_and_prepare_install());
    ASSERT_EQ(installs_.size(), 1u);
    EXPECT_EQ(staged_when_installing_.at("payload.bin").size(), 64u * 1024);
}

TEST_F(ServiceAgainstRepository, FileSystemFailurePassesUnclassified) {
    serve("no_update");
    write_file(dir_ / "cache" / "metadata", "a file where a folder belongs");
    set_marker(1'000'000'000);
    EXPECT_THROW(service()->check_for_update(true), fs::filesystem_error);
    EXPECT_EQ(marker_time(), 1'000'000'000);
}

std::uint64_t root_version(const fs::path& file) {
    auto json = nlohmann::json::parse(read_file(file), nullptr, false);
    return json.is_object() ? json["signed"]["version"].get<std::uint64_t>() : 0;
}

// A damaged cached root is replaced by the shipped one, from which the chain of roots is verified again.
TEST_F(ServiceAgainstRepository, DamagedCachedRootIsReseededFromTheShippedRoot) {
    serve("root_rotation");
    auto s = service();
    ASSERT_TRUE(s->check_for_update(true).update().has_value());
    const fs::path cached = dir_ / "cache" / "metadata" / "root.json";
    ASSERT_EQ(root_version(cached), 3u);
    EXPECT_EQ(root_version(dir_ / "app" / "root.json"), 1u);

    write_file(cached, "{\"signed\": damaged");
    const auto result = s->check_for_update(true);
    ASSERT_TRUE(result.update().has_value());
    EXPECT_EQ(result.update()->version(), "0.2.2");
    EXPECT_EQ(root_version(cached), 3u);

    // A shipped root that is damaged as well cannot help: the check fails as before.
    write_file(cached, "{}");
    write_file(dir_ / "app" / "root.json", "[]");
    try {
        s->check_for_update(true);
        FAIL() << "no error";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.kind(), "verification");
    }
}

TEST_F(ServiceAgainstRepository, DownloadReportsProgressAndHandsTheStagingFolderToTheInstallStep) {
    serve("update");
    auto s = service();
    ASSERT_TRUE(s->check_for_update(true).update().has_value());
    write_file(dir_ / "cache" / "staging" / "left-over", "from an earlier attempt");
    write_file(dir_ / "logs" / "quillora_update.log", "the story of the last install\n");
    write_file(dir_ / "cache" / "quillora-update-Ab3dE9.sh", "a script killed before it ran");
    write_file(dir_ / "cache" / "quillora-update-notes.txt", "not a script");

    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    int asked = 0;
    s->download_and_prepare_install([&](std::int64_t done, std::int64_t expected) { progress.emplace_back(done, expected); },
                                    [&] { return ++asked > 0; });
    const auto size = static_cast<std::int64_t>(archive("quillora-0.3.0.tar.gz").size());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(size, size));
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);
    EXPECT_EQ(asked, 1);

    ASSERT_EQ(installs_.size(), 1u);
    const tuf::InstallRequest& request = installs_[0];
    EXPECT_EQ(request.src_dir, dir_ / "cache" / "staging");
    EXPECT_EQ(request.dst_dir, dir_ / "app");
    EXPECT_EQ(request.extra.at("process_id"), std::to_string(::getpid()));
    EXPECT_EQ(request.extra.at("restart_executable"),
              (dir_ / "app" / fs::read_symlink("/proc/self/exe").filename()).string());
    EXPECT_EQ(request.extra.at("backup_dir"), (dir_ / "cache" / "backup").string());
    EXPECT_EQ(request.extra.at("update_log_path"), (dir_ / "logs" / "quillora_update.log").string());
    EXPECT_EQ(request.extra.at("install_lock_dir"), (dir_ / "cache").string());
    EXPECT_NE(read_file("/proc/self/fdinfo/" + request.extra.at("install_lock_fd")).find("FLOCK"), std::string::npos)
        << "a descriptor of the lock, handed over";
    EXPECT_EQ(read_file(dir_ / "logs" / "quillora_update.log"), "") << "each install starts a new story";
    EXPECT_FALSE(fs::exists(dir_ / "cache" / "quillora-update-Ab3dE9.sh")) << "its script never ran";
    EXPECT_TRUE(fs::exists(dir_ / "cache" / "quillora-update-notes.txt"));
    EXPECT_EQ(InstallLock::try_take(dir_ / "cache"), nullptr) << "the client holds the lock until it exits";
    EXPECT_EQ(staged_when_installing_.count("left-over"), 0u);
    EXPECT_EQ(staged_when_installing_.at("app/README.txt"), "Quillora 0.3.0\n");

    // The archive is in the cache now: no download, no progress, same outcome.
    progress.clear();
    s->download_and_prepare_install([&](std::int64_t done, std::int64_t expected) { progress.emplace_back(done, expected); });
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(installs_.size(), 2u);
}

// Release archives may hold read-only folders, which keep their mode when unpacked. What one install left
// in the staging folder (the helper script clears it only after a successful replacement) must not make
// every later install fail.
TEST_F(ServiceAgainstRepository, ReadOnlyFolderLeftInStagingDoesNotStopTheNextInstall) {
    const fs::path release = dir_ / "release";
    write_file(release / "quillora", "#!/bin/sh\n", fs::perms::owner_all);
    write_file(release / "share" / "data.txt", "data");
    fs::permissions(release / "share", static_cast<fs::perms>(0555));
    serve_release(make_archive(release, dir_ / "release.tar.gz"));
    auto s = service();
    ASSERT_TRUE(s->check_for_update(true).update().has_value());

    FileAccessAsNobody nobody(dir_.path());
    s->download_and_prepare_install();
    const fs::path staged_share = dir_ / "cache" / "staging" / "share";
    ASSERT_TRUE(fs::status(staged_share).permissions() == static_cast<fs::perms>(0555));
    write_file(staged_share.parent_path() / "left-over", "from the first attempt");
    EXPECT_NO_THROW(s->download_and_prepare_install());
    EXPECT_EQ(installs_.size(), 2u);
    EXPECT_EQ(staged_when_installing_, (std::map<std::string, std::string>{{"quillora", "#!/bin/sh\n"},
                                                                            {"share/data.txt", "data"}}));
}

TEST_F(ServiceAgainstRepository, BusyAtInstallTimeInstallsNothing) {
    serve("update");
    auto s = service();
    ASSERT_TRUE(s->check_for_update(true).update().has_value());
    try {
        s->download_and_prepare_install(nullptr, [] { return false; });
        FAIL() << "no error";
    } catch (const UpdateInstallationError& error) {
        EXPECT_STREQ(error.what(), "Recording or transcription became active during download.");
    }
    EXPECT_TRUE(installs_.empty());
    EXPECT_TRUE(fs::exists(dir_ / "cache" / "staging" / "app" / "quillora")) << "the unpacked files stay";
    EXPECT_NE(InstallLock::try_take(dir_ / "cache"), nullptr) << "a failed install lets go of the lock";
}

// A helper script of an earlier install still runs: it waits for a client that has not exited yet. A new
// install must leave the update that script will install, and the log it writes, alone.
TEST_F(ServiceAgainstRepository, NoInstallWhileAHelperScriptRuns) {
    serve("update");
    auto s = service();
    ASSERT_TRUE(s->check_for_update(true).update().has_value());
    const fs::path staging = dir_ / "cache" / "staging";
    write_file(staging / "quillora", "#!/bin/sh\n", fs::perms::owner_all);
    fs::create_directories(dir_ / "logs");
    const pid_t waited_for = testing::spawn({"sleep", "30"});
    const pid_t helper = start_update_helper(
        UpdateHelperValues{waited_for, staging, dir_ / "app", dir_ / "cache" / "backup", dir_ / "app" / "quillora",
                           dir_ / "logs" / "quillora_update.log", dir_ / "cache"});
    ASSERT_TRUE(testing::eventually([&] {
        return read_file("/proc/" + std::to_string(helper) + "/fdinfo/9").find("FLOCK") != std::string::npos;
    })) << "the script holds the install lock";

    try {
        s->download_and_prepare_install();
        FAIL() << "no error";
    } catch (const UpdateInstallationError& error) {
        EXPECT_STREQ(error.what(), "Another update is being installed.");
    }
    EXPECT_TRUE(installs_.empty());
    EXPECT_EQ(testing::folder_files(staging), (std::map<std::string, std::string>{{"quillora", "#!/bin/sh\n"}}));
    EXPECT_EQ(read_file(dir_ / "logs" / "quillora_update.log"), "Waiting for Quillora to exit...\n");

    ::kill(waited_for, SIGTERM);
    testing::wait_for_child(waited_for);
    EXPECT_EQ(testing::wait_for_child(helper), 0) << read_file(dir_ / "logs" / "quillora_update.log");
    EXPECT_NO_THROW(s->download_and_prepare_install()) << "the lock is free again";
    EXPECT_EQ(installs_.size(), 1u);
}

// A signed archive of 100 KiB may hold an entry of 65 MiB (zeros pack well): past the bound for its length
// it is refused before anything is written, and the staging folder is gone.
TEST_F(ServiceAgainstRepository, ArchiveThatUnpacksPastItsBoundIsRefused) {
    const fs::path release = dir_ / "release";
    write_file(release / "quillora", "#!/bin/sh\n", fs::perms::owner_all);
    write_file(release / "zeros.bin", "");
    fs::resize_file(release / "zeros.bin", 65 << 20);
    serve_release(make_archive(release, dir_ / "release.tar.gz"));
    auto s = service();
    ASSERT_TRUE(s->check_for_update(true).update().has_value());
    ASSERT_LT(s->_update_info()->size_bytes(), 4 << 20);
    try {
        s->download_and_prepare_install();
        FAIL() << "no error";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.kind(), "verification") << error.what();
        EXPECT_NE(std::string(error.what()).find("bytes allowed"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(installs_.empty());
    EXPECT_FALSE(fs::exists(dir_ / "cache" / "staging"));
}

TEST_F(ServiceAgainstRepository, NotTheManagedInstallFolder) {
    serve("update");
    auto s = service(dir_ / "elsewhere");
    ASSERT_TRUE(s->check_for_update(true).update().has_value());
    write_file(dir_ / "cache" / "staging" / "left-over", "x");
    try {
        s->download_and_prepare_install();
        FAIL() << "no error";
    } catch (const UpdateInstallationError& error) {
        EXPECT_STREQ(error.what(), "Updates can only be installed from the managed app directory.");
    }
    EXPECT_TRUE(fs::exists(dir_ / "cache" / "staging" / "left-over"));
}

TEST_F(ServiceAgainstRepository, InstallStepThatStartsNothing) {
    serve("update");
    install_answer_ = false;
    auto s = service();
    ASSERT_TRUE(s->check_for_update(true).update().has_value());
    try {
        s->download_and_prepare_install();
        FAIL() << "no error";
    } catch (const UpdateInstallationError& error) {
        EXPECT_STREQ(error.what(), "The update helper was not started.");
    }
}

TEST_F(ServiceAgainstRepository, DownloadFailuresByKind) {
    serve("archive_bad_hash");
    auto s = service();
    ASSERT_TRUE(s->check_for_update(true).update().has_value());
    try {
        s->download_and_prepare_install();
        FAIL() << "no error";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.kind(), "verification") << error.what();
    }

    server_->set_root(dir_ / "empty");  // the archive is gone: HTTP 404
    try {
        s->download_and_prepare_install();
        FAIL() << "no error";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.kind(), "network") << error.what();
    }
    EXPECT_TRUE(installs_.empty());
}

}  // namespace
}  // namespace quillora

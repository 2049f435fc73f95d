// Update records, error kinds and their classification, and the service's folders, schedule and
// trusted root (everything that needs no repository).
#include "updater/client.h"

#include "updater/tuf/errors.h"
#include "updater_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

TEST(UpdateRecords, DefaultsAndEquality) {
    const UpdateInfo info("0.3.0", "quillora-0.3.0.tar.gz", 1234);
    EXPECT_FALSE(info.required());
    EXPECT_FALSE(UpdateCheckResult(true).update().has_value());

    EXPECT_EQ(info, UpdateInfo("0.3.0", "quillora-0.3.0.tar.gz", 1234, false));
    EXPECT_NE(info, UpdateInfo("0.3.1", "quillora-0.3.0.tar.gz", 1234));
    EXPECT_NE(info, UpdateInfo("0.3.0", "quillora-0.3.1.tar.gz", 1234));
    EXPECT_NE(info, UpdateInfo("0.3.0", "quillora-0.3.0.tar.gz", 1235));
    EXPECT_NE(info, UpdateInfo("0.3.0", "quillora-0.3.0.tar.gz", 1234, true));
    EXPECT_EQ(UpdateCheckResult(true, info), UpdateCheckResult(true, info));
    EXPECT_NE(UpdateCheckResult(true, info), UpdateCheckResult(true));
}

TEST(UpdateErrors, KindOnTypeAndObjectAndCaughtAsBase) {
    EXPECT_EQ(UpdateError::KIND, "update");
    EXPECT_EQ(UpdateConfigurationError::KIND, "configuration");
    EXPECT_EQ(UpdateNetworkError::KIND, "network");
    EXPECT_EQ(UpdateVerificationError::KIND, "verification");
    EXPECT_EQ(UpdateInstallationError::KIND, "installation");

    const std::vector<std::pair<std::unique_ptr<UpdateError>, std::string>> errors = [] {
        std::vector<std::pair<std::unique_ptr<UpdateError>, std::string>> list;
        list.emplace_back(std::make_unique<UpdateError>("m"), "update");
        list.emplace_back(std::make_unique<UpdateConfigurationError>("m"), "configuration");
        list.emplace_back(std::make_unique<UpdateNetworkError>("m"), "network");
        list.emplace_back(std::make_unique<UpdateVerificationError>("m"), "verification");
        list.emplace_back(std::make_unique<UpdateInstallationError>("m"), "installation");
        return list;
    }();
    for (const auto& [error, kind] : errors) {
        EXPECT_EQ(error->kind(), kind);
        try {
            error->raise();  // thrown with its own type, caught as the base
        } catch (const UpdateError& caught) {
            EXPECT_EQ(caught.kind(), kind);
            EXPECT_STREQ(caught.what(), "m");
        }
    }
}

struct Classification {
    const char* name;
    std::function<void()> fail;
    std::string_view kind;
    std::string text;
};

void PrintTo(const Classification& c, std::ostream* os) { *os << c.name; }

class ClassifiedError : public ::testing::TestWithParam<Classification> {};

TEST_P(ClassifiedError, SortsIntoNetworkOrVerificationWithTheSameText) {
    std::exception_ptr failure;
    try {
        GetParam().fail();
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    auto error = _classified_error(failure);
    EXPECT_EQ(error->kind(), GetParam().kind);
    EXPECT_EQ(error->what(), GetParam().text);
    EXPECT_EQ(error->cause(), failure);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ClassifiedError,
    ::testing::Values(
        Classification{"refused_connection",
                       [] { throw tuf::TufError(tuf::FailureReason::transport, "Connection refused"); }, "network",
                       "Connection refused"},
        Classification{"platform_timeout",
                       [] { throw std::system_error(std::make_error_code(std::errc::timed_out), "slow"); }, "network",
                       std::system_error(std::make_error_code(std::errc::timed_out), "slow").what()},
        Classification{"length_exceeded",
                       [] { throw tuf::TufError(tuf::FailureReason::length_exceeded, "too long"); }, "verification",
                       "too long"},
        Classification{"hash_mismatch",
                       [] { throw tuf::TufError(tuf::FailureReason::length_or_hash_mismatch, "hash"); },
                       "verification", "hash"},
        Classification{"expired", [] { throw tuf::TufError(tuf::FailureReason::expired, "expired"); },
                       "verification", "expired"},
        Classification{"file_error",
                       [] { throw fs::filesystem_error("disk", std::make_error_code(std::errc::no_space_on_device)); },
                       "verification",
                       fs::filesystem_error("disk", std::make_error_code(std::errc::no_space_on_device)).what()},
        Classification{"unknown_type", [] { throw 42; }, "verification", ""},
        Classification{"empty_text", [] { throw tuf::TufError(tuf::FailureReason::transport, ""); }, "network",
                       ""}));

// The folders of a service built with every default, under the test's private LOCALAPPDATA.
TEST(TufUpdateServiceFolders, DefaultsFollowTheExecutableAndTheDataFolders) {
    ASSERT_NE(std::getenv("LOCALAPPDATA"), nullptr) << "run with LOCALAPPDATA set, like CI";
    const TufUpdateService service;
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path data = fs::weakly_canonical(fs::path(std::getenv("LOCALAPPDATA")) / "Quillora");
    EXPECT_EQ(service.install_dir, exe_dir);
    EXPECT_EQ(service.root_metadata_path, exe_dir / "root.json");
    EXPECT_EQ(service.update_cache_dir, data / "updates");
    EXPECT_EQ(service.update_log_path, data / "logs" / "quillora_update.log");
    EXPECT_EQ(service.expected_install_dir,
              fs::weakly_canonical(fs::path(std::getenv("LOCALAPPDATA")) / "Programs" / "Quillora" / "app"));
    EXPECT_EQ(service.last_check_path, data / "updates" / "last_update_check");
    EXPECT_EQ(service.metadata_dir, data / "updates" / "metadata");
    EXPECT_EQ(service.target_dir, data / "updates" / "targets");
    EXPECT_EQ(service.extract_dir, data / "updates" / "staging");
    EXPECT_EQ(service.backup_dir, data / "updates" / "backup");
    EXPECT_EQ(service.check_interval_hours, 6);
    EXPECT_FALSE(service.managed_install());
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(TufUpdateServiceFolders, ExpectedInstallFolderWithoutLocalAppData) {
    TempDir dir;
    ScopedEnv local("LOCALAPPDATA", nullptr);
    {
        ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").c_str());
        EXPECT_EQ(get_expected_install_dir(), dir / "xdg" / "Programs" / "Quillora" / "app");
    }
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", dir.path().c_str());
    EXPECT_EQ(get_expected_install_dir(), dir / ".local" / "share" / "Programs" / "Quillora" / "app");
}

TEST(TufUpdateServiceFolders, ManagedInstallComparesResolvedFolders) {
    TempDir dir;
    fs::create_directories(dir / "real" / "app");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const TufUpdateService through_link({.install_dir = dir / "link" / "app", .expected_install_dir = dir / "real" / "app",
                                         .update_cache_dir = dir / "cache", .update_log_path = dir / "log"});
    EXPECT_TRUE(through_link.managed_install());
    const TufUpdateService elsewhere({.install_dir = dir / "portable", .expected_install_dir = dir / "real" / "app",
                                      .update_cache_dir = dir / "cache", .update_log_path = dir / "log"});
    EXPECT_FALSE(elsewhere.managed_install());
}

class UpdateSchedule : public ::testing::Test {
protected:
    TufUpdateService service(int hours = 6) {
        return TufUpdateService({.install_dir = dir_ / "app", .root_metadata_path = dir_ / "app" / "root.json",
                                 .update_cache_dir = dir_ / "cache", .update_log_path = dir_ / "log",
                                 .check_interval_hours = hours});
    }
    void set_marker_time(std::time_t when) {
        write_file(dir_ / "cache" / "last_update_check", "");
        const utimbuf times{when, when};
        ASSERT_EQ(::utime((dir_ / "cache" / "last_update_check").c_str(), &times), 0);
    }
    TempDir dir_;
};

TEST_F(UpdateSchedule, DueTestAgainstTheMarker) {
    EXPECT_TRUE(service().update_check_due()) << "no marker";
    const std::time_t marker = 1'800'000'000;
    set_marker_time(marker);
    EXPECT_TRUE(service().update_check_due(marker + 6 * 3600.0)) << "exactly the interval";
    EXPECT_FALSE(service().update_check_due(marker + 6 * 3600.0 - 1)) << "one second younger";
    EXPECT_FALSE(service().update_check_due(marker - 10.0)) << "clock set back";
    EXPECT_FALSE(service().update_check_due(marker - 10.0 + 6 * 3600.0));
    EXPECT_TRUE(service(0).update_check_due(marker)) << "interval 0";
    EXPECT_TRUE(service(1).update_check_due(marker + 3600.0));
}

TEST_F(UpdateSchedule, UnreadableMarkerReachesTheCaller) {
    write_file(dir_ / "cache", "a file where the cache folder should be");
    EXPECT_THROW(service().update_check_due(), fs::filesystem_error);
}

TEST_F(UpdateSchedule, MarkingRenewsTheTimeAndKeepsTheContent) {
    set_marker_time(1'000'000'000);
    TufUpdateService s = service();
    s._mark_check_complete();
    EXPECT_EQ(read_file(dir_ / "cache" / "last_update_check"), "");
    EXPECT_FALSE(s.update_check_due());
    fs::remove_all(dir_ / "cache");
    s._mark_check_complete();  // creates folder and marker
    EXPECT_TRUE(fs::is_regular_file(dir_ / "cache" / "last_update_check"));
}

TEST_F(UpdateSchedule, SeedingTheTrustedRoot) {
    TufUpdateService s = service();
    EXPECT_FALSE(s.runtime_ready());
    try {
        s._bootstrap_trusted_root();
        FAIL() << "no configuration error";
    } catch (const UpdateConfigurationError& error) {
        EXPECT_EQ(std::string(error.what()), "Trusted root metadata is missing: " + (dir_ / "app" / "root.json").string());
    }
    EXPECT_FALSE(fs::exists(dir_ / "cache")) << "no folder made";

    write_file(dir_ / "app" / "root.json", "shipped", fs::perms::owner_read | fs::perms::group_read);
    const utimbuf times{1'500'000'000, 1'600'000'000};
    ASSERT_EQ(::utime((dir_ / "app" / "root.json").c_str(), &times), 0);
    EXPECT_TRUE(s.runtime_ready());
    s._bootstrap_trusted_root();
    const fs::path cached = dir_ / "cache" / "metadata" / "root.json";
    struct stat info {};  // before reading it, which may move its access time
    ASSERT_EQ(::stat(cached.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0440u);
    EXPECT_EQ(info.st_mtime, 1'600'000'000);
    EXPECT_EQ(info.st_atime, 1'500'000'000);
    EXPECT_EQ(read_file(cached), "shipped");
    EXPECT_TRUE(fs::is_directory(dir_ / "cache" / "targets"));

    // From now on the cached root belongs to the update client.
    fs::permissions(cached, fs::perms::owner_write, fs::perm_options::add);
    write_file(cached, "newer root");
    s._bootstrap_trusted_root();
    EXPECT_EQ(read_file(cached), "newer root");
}

TEST_F(UpdateSchedule, NotDueCheckTouchesNothing) {
    set_marker_time(std::time(nullptr) - 60);
    const auto result = service().check_for_update();
    EXPECT_FALSE(result.checked());
    EXPECT_FALSE(result.update().has_value());
    EXPECT_FALSE(fs::exists(dir_ / "cache" / "metadata"));
}

TEST_F(UpdateSchedule, ForcedCheckWithoutShippedRootIsAConfigurationError) {
    set_marker_time(1'000'000'000);
    EXPECT_THROW(service().check_for_update(true), UpdateConfigurationError);
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "cache" / "last_update_check").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1'000'000'000) << "marker not renewed";
}

TEST_F(UpdateSchedule, DownloadWithoutACheckOrOutsideTheManagedFolderIsRefused) {
    write_file(dir_ / "cache" / "staging" / "left", "x");
    TufUpdateService unmanaged = service();
    try {
        unmanaged.download_and_prepare_install();
        FAIL();
    } catch (const UpdateInstallationError& error) {
        EXPECT_STREQ(error.what(), "No checked update is available.");
    }
    EXPECT_TRUE(fs::exists(dir_ / "cache" / "staging" / "left"));
}

}  // namespace
}  // namespace quillora

#pragma once

// The update service: records of a check, the update error kinds, and TufUpdateService, which drives the
// client of The Update Framework (updater/tuf) through one check, download and hand-over to the helper
// script at a time. Nothing here uses Qt, logs or shows anything; callers report the outcome.
#include "core/version.h"
#include "updater/tuf/update_client.h"

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillora {

class InstallLock;

// One available update. Fields are fixed when the record is made.
class UpdateInfo {
public:
    UpdateInfo() = default;  // an empty record, for Qt's queued signals
    UpdateInfo(std::string version, std::string filename, std::int64_t size_bytes, bool required = false)
        : version_(std::move(version)), filename_(std::move(filename)), size_bytes_(size_bytes), required_(required) {}

    const std::string& version() const { return version_; }
    const std::string& filename() const { return filename_; }
    std::int64_t size_bytes() const { return size_bytes_; }
    bool required() const { return required_; }

    bool operator==(const UpdateInfo&) const = default;

private:
    std::string version_;
    std::string filename_;
    std::int64_t size_bytes_ = 0;
    bool required_ = false;
};

// The answer of one check: `checked` is false when the check was skipped (not forced, not due).
class UpdateCheckResult {
public:
    explicit UpdateCheckResult(bool checked, std::optional<UpdateInfo> update = std::nullopt)
        : checked_(checked), update_(std::move(update)) {}

    bool checked() const { return checked_; }
    const std::optional<UpdateInfo>& update() const { return update_; }

    bool operator==(const UpdateCheckResult&) const = default;

private:
    bool checked_;
    std::optional<UpdateInfo> update_;
};

// Base of the update errors. KIND names the kind on the type, kind() on an object. cause() is the
// failure the error stands for, when there is one.
class UpdateError : public std::runtime_error {
public:
    static constexpr std::string_view KIND = "update";

    explicit UpdateError(const std::string& message, std::exception_ptr cause = nullptr)
        : std::runtime_error(message), cause_(std::move(cause)) {}

    virtual std::string_view kind() const noexcept { return KIND; }
    const std::exception_ptr& cause() const noexcept { return cause_; }
    // Throws a copy of this error with its dynamic type.
    [[noreturn]] virtual void raise() const { throw *this; }

private:
    std::exception_ptr cause_;
};

#define QUILLORA_UPDATE_ERROR(Name, kind_text)                                                 \
    class Name : public UpdateError {                                                          \
    public:                                                                                    \
        static constexpr std::string_view KIND = kind_text;                                    \
        using UpdateError::UpdateError;                                                        \
        std::string_view kind() const noexcept override { return KIND; }                       \
        [[noreturn]] void raise() const override { throw *this; }                              \
    };

QUILLORA_UPDATE_ERROR(UpdateConfigurationError, "configuration")
QUILLORA_UPDATE_ERROR(UpdateNetworkError, "network")
QUILLORA_UPDATE_ERROR(UpdateVerificationError, "verification")
QUILLORA_UPDATE_ERROR(UpdateInstallationError, "installation")

#undef QUILLORA_UPDATE_ERROR

// Sorts a failure of the update client (or of the service's own work during a check or an install)
// into a network or a verification error with the failure's own text, the failure attached as cause.
// Network: a transport failure of the update client, or a time-out of the platform. Everything else:
// verification.
std::unique_ptr<UpdateError> _classified_error(const std::exception_ptr& failure);

// The folder of the running program: the folder of its executable.
std::filesystem::path get_application_dir();
// The managed install folder: $LOCALAPPDATA (when set), else $XDG_DATA_HOME, else ~/.local/share,
// joined with Programs/Quillora/app, made absolute.
std::filesystem::path get_expected_install_dir();

// Makes the update client for one check.
using UpdateClientFactory = std::function<std::unique_ptr<tuf::UpdateClient>(const tuf::ClientConfig&)>;
// Starts the installation once the archive is verified and unpacked; true when the helper runs.
using InstallStep = tuf::InstallStep;
// Progress of the archive download: bytes received so far and the signed length.
using ProgressCallback = std::function<void(std::int64_t bytes_downloaded, std::int64_t bytes_expected)>;
using CanInstall = std::function<bool()>;

// What the update controller and the workers need of an update service; TufUpdateService is the one
// implementation, tests give fakes.
class UpdateService {
public:
    virtual ~UpdateService() = default;
    // The trusted root.json ships with the program.
    virtual bool runtime_ready() const = 0;
    // The program runs from the managed install folder.
    virtual bool managed_install() const = 0;
    virtual UpdateCheckResult check_for_update(bool force = false) = 0;
    // Returns once the helper script runs; throws an UpdateError (or a file-system error) otherwise.
    virtual void download_and_prepare_install(const ProgressCallback& progress_callback = nullptr,
                                              const CanInstall& can_install = nullptr) = 0;
};

// Construction values; an empty optional takes the derived default.
struct TufUpdateServiceOptions {
    std::optional<std::filesystem::path> install_dir = std::nullopt;
    std::optional<std::filesystem::path> expected_install_dir = std::nullopt;
    std::optional<std::filesystem::path> root_metadata_path = std::nullopt;
    std::optional<std::filesystem::path> update_cache_dir = std::nullopt;
    std::optional<std::filesystem::path> update_log_path = std::nullopt;
    std::string metadata_base_url = METADATA_BASE_URL;
    std::string target_base_url = TARGET_BASE_URL;
    UpdateClientFactory client_factory = nullptr;  // empty: _default_client_factory
    int check_interval_hours = UPDATE_CHECK_INTERVAL_HOURS;
    // The install step that starts the helper script; empty: start_update_helper (helper_script.h).
    InstallStep install_step = nullptr;
};

class TufUpdateService final : public UpdateService {
public:
    explicit TufUpdateService(TufUpdateServiceOptions options = {});
    ~TufUpdateService() override;

    bool runtime_ready() const override;
    bool managed_install() const override;
    // Due when the interval is 0, the marker is missing, or the marker is at least the interval old at
    // `now` (seconds since the epoch; the wall clock when empty). Other failures to read the marker throw.
    bool update_check_due(std::optional<double> now = std::nullopt) const;

    UpdateCheckResult check_for_update(bool force = false) override;
    // Takes the install lock before it touches the staging folder (UpdateInstallationError when a helper
    // script holds it) and hands it over to the script it starts.
    void download_and_prepare_install(const ProgressCallback& progress_callback = nullptr,
                                      const CanInstall& can_install = nullptr) override;

    void _mark_check_complete();
    // Copies the shipped root.json into the metadata cache when the cache holds none. Throws
    // UpdateConfigurationError when the shipped root is missing.
    void _bootstrap_trusted_root();

    static std::unique_ptr<tuf::UpdateClient> _default_client_factory(const tuf::ClientConfig& config);

    const std::filesystem::path install_dir;
    const std::filesystem::path expected_install_dir;
    const std::filesystem::path root_metadata_path;
    const std::filesystem::path update_cache_dir;
    const std::filesystem::path update_log_path;
    const std::string metadata_base_url;
    const std::string target_base_url;
    const UpdateClientFactory client_factory;
    const int check_interval_hours;
    const std::filesystem::path last_check_path;
    const std::filesystem::path metadata_dir;
    const std::filesystem::path target_dir;
    const std::filesystem::path extract_dir;
    const std::filesystem::path backup_dir;

    // The outcome of the last check that found an update.
    const std::optional<UpdateInfo>& _update_info() const { return update_info_; }
    bool _has_client() const { return client_ != nullptr; }

private:
    tuf::ClientConfig client_config() const;
    std::unique_ptr<tuf::UpdateClient> build_client();

    InstallStep install_step_;
    std::unique_ptr<InstallLock> install_lock_;  // held from a successful install until the process ends
    std::unique_ptr<tuf::UpdateClient> client_;
    std::optional<UpdateInfo> update_info_;
};

}  // namespace quillora

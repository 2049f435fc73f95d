#include "updater/client.h"

#include "core/app_paths.h"
#include "updater/helper_script.h"
#include "updater/tuf/archive_extractor.h"
#include "updater/tuf/errors.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quillora {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Absolute, with links followed as far as the path exists.
fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

fs::path or_default(const std::optional<fs::path>& value, const std::function<fs::path()>& fallback) {
    return value && !value->empty() ? resolved(*value) : resolved(fallback());
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies content, permission bits and access and modification times.
void copy_with_times(const fs::path& from, const fs::path& to) {
    struct stat info {};  // before the copy, which reads the file and may move its access time
    if (::stat(from.c_str(), &info) != 0) fail("cannot read", from, errno);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, static_cast<fs::perms>(info.st_mode & 07777));
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) fail("cannot set times of", to, errno);
}

// The helper script appends its story to the log; each install starts it empty, so that it tells the
// latest install (and any script that ran beside it) only.
void empty_the_log(const fs::path& log) {
    if (::truncate(log.c_str(), 0) != 0 && errno != ENOENT) fail("cannot empty the update log", log, errno);
}

}  // namespace

std::unique_ptr<UpdateError> _classified_error(const std::exception_ptr& failure) {
    auto network = [&](const char* text) -> std::unique_ptr<UpdateError> {
        return std::make_unique<UpdateNetworkError>(text, failure);
    };
    auto verification = [&](const char* text) -> std::unique_ptr<UpdateError> {
        return std::make_unique<UpdateVerificationError>(text, failure);
    };
    try {
        std::rethrow_exception(failure);
    } catch (const tuf::TufError& error) {
        return error.is_transport() ? network(error.what()) : verification(error.what());
    } catch (const std::system_error& error) {
        return error.code() == std::errc::timed_out ? network(error.what()) : verification(error.what());
    } catch (const std::exception& error) {
        return verification(error.what());
    } catch (...) {
        return verification("");
    }
}

fs::path get_application_dir() { return get_executable_dir(); }

fs::path get_expected_install_dir() {
    fs::path base;
    if (const char* local = std::getenv("LOCALAPPDATA")) {
        base = local;  // used unchanged, even when empty
    } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        fs::path home;
        if (const char* env = std::getenv("HOME"); env && *env) {
            home = env;
        } else if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir) {
            home = entry->pw_dir;
        }
        base = home / ".local" / "share";
    }
    return resolved(base / "Programs" / APP_DATA_DIR_NAME / "app");
}

TufUpdateService::TufUpdateService(TufUpdateServiceOptions options)
    : install_dir(or_default(options.install_dir, get_application_dir)),
      expected_install_dir(or_default(options.expected_install_dir, get_expected_install_dir)),
      root_metadata_path(or_default(options.root_metadata_path, [this] { return install_dir / "root.json"; })),
      update_cache_dir(or_default(options.update_cache_dir, get_update_cache_dir)),
      update_log_path(or_default(options.update_log_path, [] { return get_logs_dir() / "quillora_update.log"; })),
      metadata_base_url(std::move(options.metadata_base_url)),
      target_base_url(std::move(options.target_base_url)),
      client_factory(options.client_factory ? std::move(options.client_factory) : _default_client_factory),
      check_interval_hours(options.check_interval_hours),
      last_check_path(update_cache_dir / "last_update_check"),
      metadata_dir(update_cache_dir / "metadata"),
      target_dir(update_cache_dir / "targets"),
      extract_dir(update_cache_dir / "staging"),
      backup_dir(update_cache_dir / "backup"),
      install_step_(options.install_step ? std::move(options.install_step) : start_update_helper_step) {}

TufUpdateService::~TufUpdateService() = default;

bool TufUpdateService::runtime_ready() const {
    std::error_code error;
    return fs::is_regular_file(root_metadata_path, error);
}

// Linux paths are case-sensitive, so the resolved paths are compared as they are.
bool TufUpdateService::managed_install() const {
    return install_dir.lexically_normal() == expected_install_dir.lexically_normal();
}

bool TufUpdateService::update_check_due(std::optional<double> now) const {
    if (check_interval_hours == 0) return true;
    struct stat info {};
    if (::stat(last_check_path.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        fail("cannot read the update marker", last_check_path, errno);
    }
    const double marker = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
    const double current =
        now ? *now
            : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return current - marker >= static_cast<double>(check_interval_hours) * 60 * 60;
}

void TufUpdateService::_mark_check_complete() {
    detail::create_private_directories(update_cache_dir);
    const int fd = ::open(last_check_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create the update marker", last_check_path, errno);
    const int result = ::futimens(fd, nullptr);
    const int error = errno;
    ::close(fd);
    if (result != 0) fail("cannot touch the update marker", last_check_path, error);
}

void TufUpdateService::_bootstrap_trusted_root() {
    if (!runtime_ready()) throw UpdateConfigurationError("Trusted root metadata is missing: " + root_metadata_path.string());
    detail::create_private_directories(metadata_dir);
    detail::create_private_directories(target_dir);
    const fs::path cached = metadata_dir / "root.json";
    if (!fs::exists(fs::symlink_status(cached))) copy_with_times(root_metadata_path, cached);
}

std::unique_ptr<tuf::UpdateClient> TufUpdateService::_default_client_factory(const tuf::ClientConfig& config) {
    return std::make_unique<tuf::UpdateClient>(config);
}

tuf::ClientConfig TufUpdateService::client_config() const {
    return tuf::ClientConfig{APP_NAME,   install_dir,     APP_VERSION, metadata_dir, metadata_base_url,
                             target_dir, target_base_url, extract_dir};
}

// A cached root.json that the client cannot load (damaged on disk) would fail every later check: it is
// replaced by the shipped root once, and the client then verifies the chain of newer roots from there.
std::unique_ptr<tuf::UpdateClient> TufUpdateService::build_client() {
    const tuf::ClientConfig config = client_config();
    try {
        return client_factory(config);
    } catch (const tuf::TufError&) {
        const fs::path cached = metadata_dir / "root.json";
        if (read_bytes(cached) == read_bytes(root_metadata_path)) throw;
        copy_with_times(root_metadata_path, cached);
    }
    return client_factory(config);
}

UpdateCheckResult TufUpdateService::check_for_update(bool force) {
    if (!force && !update_check_due()) return UpdateCheckResult(false);
    client_.reset();
    update_info_.reset();
    _bootstrap_trusted_root();

    std::unique_ptr<tuf::UpdateClient> client;
    std::optional<tuf::ReleaseTarget> target;
    try {
        client = build_client();
        target = client->check_for_updates(ALLOW_PRERELEASE_UPDATES ? std::optional<std::string>("b") : std::nullopt);
    } catch (const UpdateError&) {
        throw;
    } catch (const std::exception&) {
        _classified_error(std::current_exception())->raise();
    }
    if (const std::exception_ptr refresh_error = client->refresh_error()) _classified_error(refresh_error)->raise();
    if (!target && !client->new_targets()) throw UpdateVerificationError("TUF metadata refresh did not complete.");

    _mark_check_complete();
    if (!target) return UpdateCheckResult(true);

    const auto& archive = client->new_archive_info();
    update_info_ = UpdateInfo(target->version.text(), target->filename,
                              archive ? static_cast<std::int64_t>(archive->length) : 0, target->required);
    client_ = std::move(client);
    return UpdateCheckResult(true, update_info_);
}

void TufUpdateService::download_and_prepare_install(const ProgressCallback& progress_callback,
                                                    const CanInstall& can_install) {
    if (!client_ || !update_info_) throw UpdateInstallationError("No checked update is available.");
    if (!managed_install()) throw UpdateInstallationError("Updates can only be installed from the managed app directory.");

    // A helper script that still runs (it may wait for a client whose process id another process took
    // over) installs from the staging folder and writes the log: neither may be touched then.
    detail::create_private_directories(update_cache_dir);
    std::unique_ptr<InstallLock> lock =
        install_lock_ ? std::move(install_lock_) : InstallLock::try_take(update_cache_dir);
    if (!lock) throw UpdateInstallationError("Another update is being installed.");
    remove_abandoned_update_helpers(update_cache_dir);
    tuf::remove_unpacked_tree(extract_dir);
    detail::create_private_directories(extract_dir);
    detail::create_private_directories(update_log_path.parent_path());
    empty_the_log(update_log_path);

    InstallStep step = install_step_;
    if (can_install) {
        step = [can_install, own = install_step_](const tuf::InstallRequest& request) {
            if (!can_install()) throw UpdateInstallationError("Recording or transcription became active during download.");
            return own(request);
        };
    }
    std::map<std::string, std::string> extra = {
        {"process_id", std::to_string(::getpid())},
        {"restart_executable", (install_dir / fs::read_symlink("/proc/self/exe").filename()).string()},
        {"backup_dir", backup_dir.string()},
        {"update_log_path", update_log_path.string()},
        {"install_lock_dir", update_cache_dir.string()},
        {"install_lock_fd", std::to_string(lock->descriptor())},
    };
    tuf::ProgressCallback hook;
    if (progress_callback) {
        hook = [progress_callback](std::uint64_t downloaded, std::uint64_t expected) {
            progress_callback(static_cast<std::int64_t>(downloaded), static_cast<std::int64_t>(expected));
        };
    }

    bool started = false;
    try {
        started = client_->download_and_apply_update(hook, step, true, std::move(extra));
    } catch (const UpdateInstallationError&) {
        throw;
    } catch (const std::exception& error) {
        auto classified = _classified_error(std::current_exception());
        if (classified->kind() == UpdateNetworkError::KIND) classified->raise();
        throw UpdateVerificationError(error.what(), std::current_exception());
    }
    if (!started) throw UpdateInstallationError("The update helper was not started.");
    install_lock_ = std::move(lock);  // the script shares it; this process holds it until it exits
}

}  // namespace quillora

#pragma once

// Client of The Update Framework for Quillora's releases.
//
// The repository publishes top-level metadata (root, timestamp, snapshot, targets) under
// `metadata_base_url` and release archives named "<app name>-<version>.tar.gz" under `target_base_url`.
// Delegated targets roles are not followed: releases must be listed by the top-level targets role.
//
// Typical use, one object per check, on one thread:
//
//   tuf::UpdateClient client(config);            // loads metadata_dir/root.json (no network)
//   auto release = client.check_for_updates();   // refresh + choice of release, or nullopt
//   if (!release && client.refresh_error()) ...  // the refresh failed (the client absorbed it)
//   client.download_and_apply_update(progress, install_step);
//
// Errors: every failure of this client is a tuf::TufError; `is_transport()` tells a repository that
// could not be reached (network) from everything else (verification). A failed refresh that
// check_for_updates absorbs is kept in refresh_error(). Errors thrown by the caller's callbacks (progress,
// install step) pass through unchanged.
#include "updater/tuf/errors.h"
#include "updater/tuf/metadata.h"
#include "updater/tuf/release_version.h"
#include "updater/tuf/updater.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora::tuf {

struct ClientConfig {
    std::string app_name;                   // archives are "<app_name>-<version>.tar.gz"
    std::filesystem::path app_install_dir;  // destination handed to the install step
    std::string current_version;            // the running release, e.g. "0.2.1"
    std::filesystem::path metadata_dir;     // trusted metadata; must hold root.json
    std::string metadata_base_url;
    std::filesystem::path target_dir;       // downloaded archives
    std::string target_base_url;
    std::filesystem::path extract_dir;      // the archive is unpacked here (the staging folder)
};

// A release archive listed by the signed targets metadata.
struct ReleaseTarget {
    std::string filename;  // "<app_name>-<version>.tar.gz"; only names of this form become a ReleaseTarget
    ReleaseVersion version;
    TargetFile info;       // signed length, hashes and custom metadata
    bool required = false; // custom.internal.required is true
};

// What the install step receives once the archive is downloaded, verified and unpacked.
struct InstallRequest {
    std::filesystem::path src_dir;             // the unpacked release (extract_dir)
    std::filesystem::path dst_dir;             // the install folder (app_install_dir)
    bool purge_dst_dir = true;
    std::map<std::string, std::string> extra;  // passed through unchanged
};

// Starts the installation (for Quillora: the helper script that runs after exit). Returns true when it
// was started; an exception it throws passes through download_and_apply_update unchanged.
using InstallStep = std::function<bool(const InstallRequest&)>;

class UpdateClient {
public:
    // Loads and checks the trusted root in config.metadata_dir. No network traffic. Throws TufError
    // (a missing, damaged or not self-signed root; a current version that is not a release version).
    explicit UpdateClient(ClientConfig config, UpdaterOptions options = {});
    ~UpdateClient();

    // Refreshes the top-level metadata. On failure the error is kept in refresh_error() and thrown.
    void refresh();

    // Refreshes, then chooses the release to install among the signed archives newer than the
    // current version: only final releases, or with `prerelease` ("a", "b" or "rc") also pre-releases
    // of that kind and later ones ("b" admits betas and release candidates). The newest one wins,
    // except that when newer releases are marked required the oldest of those wins, since it cannot
    // be skipped. Patch files are not supported and never considered.
    //
    // A refresh that fails for transport, a length cap or missing signatures is absorbed: logged, kept
    // in refresh_error(), answered with nullopt while new_targets() stays nullopt. Any other failure
    // is thrown.
    std::optional<ReleaseTarget> check_for_updates(const std::optional<std::string>& prerelease = std::nullopt);

    // Newer releases found by the last check (oldest first); nullopt until a check compared targets.
    const std::optional<std::vector<ReleaseTarget>>& new_targets() const { return new_targets_; }
    // Signed information of the archive the last check chose; nullopt when none.
    const std::optional<TargetFile>& new_archive_info() const { return new_archive_info_; }
    // The failure of the last refresh, or null.
    std::exception_ptr refresh_error() const { return refresh_error_; }

    // Brings the chosen archive into target_dir (a cached copy is reused only when its length and
    // hashes verify; otherwise it is downloaded with `progress` called after every chunk), unpacks it
    // into extract_dir within the limits for its signed length (extract_dir is removed when that fails)
    // and calls `install` once. Returns what `install` returns; false without a chosen release or
    // without an install step (nothing is downloaded then).
    bool download_and_apply_update(const ProgressCallback& progress, const InstallStep& install,
                                   bool purge_dst_dir = true, std::map<std::string, std::string> extra = {});

    const ClientConfig& config() const { return config_; }

private:
    std::optional<ReleaseTarget> release_from_target(const TargetFile& target) const;

    ClientConfig config_;
    ReleaseVersion current_version_;
    std::unique_ptr<Updater> updater_;
    std::exception_ptr refresh_error_;
    std::optional<std::vector<ReleaseTarget>> new_targets_;
    std::optional<ReleaseTarget> chosen_;
    std::optional<TargetFile> new_archive_info_;
};

}  // namespace quillora::tuf

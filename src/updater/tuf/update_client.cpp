#include "updater/tuf/update_client.h"

#include "core/logger_service.h"
#include "updater/tuf/archive_extractor.h"

#include <algorithm>

namespace quillora::tuf {
namespace {

ReleaseVersion parse_current(const std::string& text) {
    auto version = ReleaseVersion::parse(text);
    if (!version) throw TufError(FailureReason::malformed, "Current version is not a release version: " + text);
    return *version;
}

bool absorbed(const TufError& e) {
    return e.is_transport() || e.reason() == FailureReason::length_exceeded ||
           e.reason() == FailureReason::unsigned_metadata;
}

}  // namespace

UpdateClient::UpdateClient(ClientConfig config, UpdaterOptions options)
    : config_(std::move(config)), current_version_(parse_current(config_.current_version)) {
    updater_ = std::make_unique<Updater>(config_.metadata_dir, config_.metadata_base_url, config_.target_dir,
                                         config_.target_base_url, std::move(options));
}

UpdateClient::~UpdateClient() = default;

void UpdateClient::refresh() {
    refresh_error_ = nullptr;
    try {
        updater_->refresh();
    } catch (...) {
        refresh_error_ = std::current_exception();
        throw;
    }
}

std::optional<ReleaseTarget> UpdateClient::release_from_target(const TargetFile& target) const {
    const std::string prefix = config_.app_name + "-";
    const std::string suffix = ".tar.gz";
    const std::string& name = target.path;
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    auto version =
        ReleaseVersion::parse(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    if (!version) return std::nullopt;
    ReleaseTarget release{name, *version, target, false};
    if (target.custom.is_object()) {
        auto internal = target.custom.find("internal");
        if (internal != target.custom.end() && internal->is_object()) {
            auto required = internal->find("required");
            release.required = required != internal->end() && required->is_boolean() && required->get<bool>();
        }
    }
    return release;
}

std::optional<ReleaseTarget> UpdateClient::check_for_updates(const std::optional<std::string>& prerelease) {
    new_targets_.reset();
    chosen_.reset();
    new_archive_info_.reset();
    try {
        refresh();
    } catch (const TufError& e) {
        if (!absorbed(e)) throw;
        get_logger("updater.tuf")->warn("Metadata refresh failed: {}", e.what());
        return std::nullopt;
    }

    std::vector<ReleaseTarget> newer;
    for (const auto& [name, target] : updater_->trusted_targets()->targets) {
        auto release = release_from_target(target);
        if (!release || !(release->version > current_version_)) continue;
        if (release->version.is_prerelease() &&
            (!prerelease || release->version.prerelease_kind() < *prerelease)) {
            continue;  // "a" < "b" < "rc" as text, too
        }
        newer.push_back(std::move(*release));
    }
    std::sort(newer.begin(), newer.end(),
              [](const ReleaseTarget& a, const ReleaseTarget& b) { return a.version < b.version; });
    new_targets_ = newer;
    if (newer.empty()) return std::nullopt;

    auto required = std::find_if(newer.begin(), newer.end(), [](const ReleaseTarget& r) { return r.required; });
    chosen_ = required != newer.end() ? *required : newer.back();
    new_archive_info_ = chosen_->info;
    return chosen_;
}

bool UpdateClient::download_and_apply_update(const ProgressCallback& progress, const InstallStep& install,
                                             bool purge_dst_dir, std::map<std::string, std::string> extra) {
    if (!chosen_ || !install) return false;
    const std::filesystem::path archive = config_.target_dir / chosen_->filename;
    if (!updater_->is_cached(chosen_->info, archive)) updater_->download_target(chosen_->info, archive, progress);
    extract_archive(archive, config_.extract_dir, unpack_limits(chosen_->info.length, config_.extract_dir));
    InstallRequest request{config_.extract_dir, config_.app_install_dir, purge_dst_dir, std::move(extra)};
    return install(request);
}

}  // namespace quillora::tuf

#include "updater/tuf/updater.h"

#include "core/atomic_file.h"
#include "core/logger_service.h"
#include "core/url_encoding.h"
#include "updater/tuf/errors.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unistd.h>

namespace quillora::tuf {
namespace {

// Streams a file through every supported hash of the target and compares length and digests.
void verify_target_file(const TargetFile& target, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw TufError(FailureReason::local_io, "Cannot read " + path.string());
    std::vector<std::pair<std::string, std::unique_ptr<Hasher>>> hashers;
    for (const auto& [algorithm, digest] : target.hashes) {
        if (is_supported_hash(algorithm)) hashers.emplace_back(digest, std::make_unique<Hasher>(algorithm));
    }
    if (hashers.empty()) {
        throw TufError(FailureReason::length_or_hash_mismatch, target.path + " has no hash in a supported algorithm");
    }
    std::uint64_t size = 0;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        size += n;
        if (size > target.length) break;
        for (auto& [digest, hasher] : hashers) hasher->update(buffer, n);
    }
    if (size != target.length) {
        throw TufError(FailureReason::length_or_hash_mismatch,
                       target.path + " length does not match expected " + std::to_string(target.length));
    }
    for (auto& [digest, hasher] : hashers) {
        if (!digest_equal(hasher->hex_digest(), digest)) {
            throw TufError(FailureReason::length_or_hash_mismatch, target.path + " hash does not match");
        }
    }
}

// `base` plus the time that `length` bytes take at `min_rate` bytes per second (at most a year).
std::chrono::milliseconds download_time_limit(std::uint64_t length, std::chrono::milliseconds base,
                                              std::uint64_t min_rate) {
    constexpr std::uint64_t a_year_ms = 365ull * 24 * 60 * 60 * 1000;
    const std::uint64_t rate = std::max<std::uint64_t>(1, min_rate);
    const std::uint64_t seconds = length / rate;
    const std::uint64_t transfer_ms =
        seconds >= a_year_ms / 1000 ? a_year_ms : seconds * 1000 + length % rate * 1000 / rate;
    return base + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(transfer_ms));
}

}  // namespace

std::string join_url(const std::string& base, const std::string& path) {
    std::string url = base;
    if (url.empty() || url.back() != '/') url.push_back('/');
    std::size_t start = 0;
    while (start < path.size() && path[start] == '/') ++start;
    return url + path.substr(start);
}

Updater::Updater(std::filesystem::path metadata_dir, std::string metadata_base_url, std::filesystem::path target_dir,
                 std::string target_base_url, UpdaterOptions options)
    : metadata_dir_(std::move(metadata_dir)),
      metadata_base_url_(std::move(metadata_base_url)),
      target_dir_(std::move(target_dir)),
      target_base_url_(std::move(target_base_url)),
      options_(std::move(options)),
      fetcher_(options_.fetch) {
    auto bytes = read_local("root");
    if (!bytes) throw TufError(FailureReason::local_io, "Cannot read trusted root " + (metadata_dir_ / "root.json").string());
    root_ = parse_metadata(*bytes, "root");
    verify_delegate(root_, "root", root_);
}

Updater::~Updater() = default;

std::optional<std::string> Updater::read_local(const std::string& name) const {
    std::ifstream in(metadata_dir_ / (name + ".json"), std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

void Updater::persist(const std::string& name, const std::string& bytes) const {
    try {
        write_file_atomically(metadata_dir_ / (name + ".json"), bytes, 0644);
    } catch (const std::exception& e) {
        throw TufError(FailureReason::local_io, "Cannot store " + name + ".json: " + e.what());
    }
}

std::string Updater::metadata_url(const std::string& name) const { return join_url(metadata_base_url_, name); }

std::string Updater::fetch_metadata(const std::string& name, std::uint64_t max_length) {
    return fetcher_.fetch_bytes(metadata_url(name), max_length, options_.metadata_time_limit);
}

void Updater::refresh() {
    reference_time_ = options_.clock ? options_.clock() : std::time(nullptr);
    timestamp_.reset();
    snapshot_.reset();
    targets_.reset();
    update_root();
    update_timestamp();
    update_snapshot();
    update_targets();
}

void Updater::update_root() {
    const std::uint64_t first = root_.version + 1;
    for (std::uint64_t next = first; next < first + options_.max_root_rotations; ++next) {
        std::string bytes;
        try {
            bytes = fetch_metadata(std::to_string(next) + ".root.json", options_.root_max_length);
        } catch (const TufError& e) {
            // No further root version published.
            if (e.is_transport() && (fetcher_.last_status() == 404 || fetcher_.last_status() == 403)) break;
            throw;
        }
        Metadata candidate = parse_metadata(bytes, "root");
        verify_delegate(root_, "root", candidate);
        if (candidate.version != root_.version + 1) {
            throw TufError(FailureReason::bad_version, "Expected root version " + std::to_string(root_.version + 1) +
                                                           ", got " + std::to_string(candidate.version));
        }
        verify_delegate(candidate, "root", candidate);
        root_ = std::move(candidate);
        persist("root", bytes);
        get_logger("updater.tuf")->info("Trusted root updated to version {}", root_.version);
    }
    if (root_.is_expired(reference_time_)) throw TufError(FailureReason::expired, "Final root.json is expired");
}

void Updater::update_timestamp() {
    // The cached timestamp only serves as the rollback reference; it must verify under the current root,
    // so one signed by rotated-out keys is dropped here. Its expiry does not matter for that purpose.
    if (auto local = read_local("timestamp")) {
        try {
            Metadata md = parse_metadata(*local, "timestamp");
            verify_delegate(root_, "timestamp", md);
            timestamp_ = std::move(md);
        } catch (const TufError& e) {
            get_logger("updater.tuf")->debug("Cached timestamp not used: {}", e.what());
        }
    }
    std::string bytes = fetch_metadata("timestamp.json", options_.timestamp_max_length);
    Metadata fresh = parse_metadata(bytes, "timestamp");
    verify_delegate(root_, "timestamp", fresh);
    bool keep_old = false;
    if (timestamp_) {
        if (fresh.version < timestamp_->version) {
            throw TufError(FailureReason::bad_version, "New timestamp version " + std::to_string(fresh.version) +
                                                           " is lower than " + std::to_string(timestamp_->version));
        }
        if (fresh.snapshot_meta.version < timestamp_->snapshot_meta.version) {
            throw TufError(FailureReason::bad_version,
                           "New snapshot version " + std::to_string(fresh.snapshot_meta.version) + " is lower than " +
                               std::to_string(timestamp_->snapshot_meta.version));
        }
        keep_old = fresh.version == timestamp_->version;
    }
    if (!keep_old) {
        timestamp_ = std::move(fresh);
        persist("timestamp", bytes);
    }
    if (timestamp_->is_expired(reference_time_)) throw TufError(FailureReason::expired, "timestamp.json is expired");
}

void Updater::update_snapshot() {
    const MetaFile& expected = timestamp_->snapshot_meta;
    // A cached snapshot that verifies is the rollback reference for the one fetched now, even when it is
    // no longer current.
    if (auto local = read_local("snapshot")) {
        try {
            Metadata md = parse_metadata(*local, "snapshot");
            verify_delegate(root_, "snapshot", md);
            snapshot_ = std::move(md);
            if (snapshot_->version == expected.version && !snapshot_->is_expired(reference_time_)) return;
        } catch (const TufError&) {
        }
    }
    const std::string name = root_.consistent_snapshot ? std::to_string(expected.version) + ".snapshot.json"
                                                       : std::string("snapshot.json");
    std::string bytes = fetch_metadata(name, expected.length.value_or(options_.snapshot_max_length));
    verify_length_and_hashes(bytes, expected.length, expected.hashes, "snapshot.json");
    Metadata fresh = parse_metadata(bytes, "snapshot");
    verify_delegate(root_, "snapshot", fresh);
    if (snapshot_) {
        for (const auto& [file, old_meta] : snapshot_->meta) {
            auto it = fresh.meta.find(file);
            if (it == fresh.meta.end()) throw TufError(FailureReason::repository, "New snapshot lacks " + file);
            if (it->second.version < old_meta.version) {
                throw TufError(FailureReason::bad_version, "New version " + std::to_string(it->second.version) +
                                                               " of " + file + " is lower than " +
                                                               std::to_string(old_meta.version));
            }
        }
    }
    if (fresh.is_expired(reference_time_)) throw TufError(FailureReason::expired, "snapshot.json is expired");
    if (fresh.version != expected.version) {
        throw TufError(FailureReason::bad_version, "Snapshot version " + std::to_string(fresh.version) +
                                                       " does not match timestamp's " + std::to_string(expected.version));
    }
    snapshot_ = std::move(fresh);
    persist("snapshot", bytes);
}

void Updater::update_targets() {
    auto meta_it = snapshot_->meta.find("targets.json");
    if (meta_it == snapshot_->meta.end()) throw TufError(FailureReason::repository, "Snapshot lacks targets.json");
    const MetaFile& expected = meta_it->second;
    auto accept = [&](const std::string& bytes) {
        verify_length_and_hashes(bytes, expected.length, expected.hashes, "targets.json");
        Metadata md = parse_metadata(bytes, "targets");
        verify_delegate(root_, "targets", md);
        if (md.version != expected.version) {
            throw TufError(FailureReason::bad_version, "Targets version " + std::to_string(md.version) +
                                                           " does not match snapshot's " + std::to_string(expected.version));
        }
        if (md.is_expired(reference_time_)) throw TufError(FailureReason::expired, "targets.json is expired");
        return md;
    };
    if (auto local = read_local("targets")) {
        try {
            targets_ = accept(*local);
            return;
        } catch (const TufError&) {
        }
    }
    const std::string name = root_.consistent_snapshot ? std::to_string(expected.version) + ".targets.json"
                                                       : std::string("targets.json");
    std::string bytes = fetch_metadata(name, expected.length.value_or(options_.targets_max_length));
    targets_ = accept(bytes);
    persist("targets", bytes);
}

bool Updater::is_cached(const TargetFile& target, const std::filesystem::path& path) const {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    try {
        verify_target_file(target, path);
        return true;
    } catch (const TufError&) {
        return false;
    }
}

void Updater::download_target(const TargetFile& target, const std::filesystem::path& destination,
                              const ProgressCallback& progress) {
    std::string remote = target.path;
    if (root_.consistent_snapshot) {
        if (target.hashes.empty()) throw TufError(FailureReason::malformed, target.path + " has no hashes");
        const auto slash = remote.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : remote.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? remote : remote.substr(slash + 1);
        remote = dir + target.hashes.front().second + "." + base;
    }
    const std::string url = join_url(target_base_url_, percent_encode_path(remote));

    std::error_code ec;
    std::filesystem::create_directories(destination.parent_path(), ec);
    std::string pattern = (destination.parent_path() / ("." + destination.filename().string() + ".XXXXXX")).string();
    int fd = mkstemp(pattern.data());
    if (fd < 0) throw TufError(FailureReason::local_io, "Cannot create a temporary file beside " + destination.string());
    ::close(fd);
    const std::filesystem::path temp(pattern);
    try {
        const auto time_limit =
            download_time_limit(target.length, options_.target_time_limit, options_.target_min_bytes_per_second);
        fetcher_.fetch_to_file(url, target.length, time_limit, temp, [&](std::uint64_t received) {
            if (progress) progress(received, target.length);
        });
        verify_target_file(target, temp);
        std::filesystem::rename(temp, destination, ec);
        if (ec) throw TufError(FailureReason::local_io, "Cannot move the download to " + destination.string());
    } catch (...) {
        std::filesystem::remove(temp, ec);
        throw;
    }
}

}  // namespace quillora::tuf

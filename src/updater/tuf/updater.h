#pragma once

#include "updater/tuf/fetcher.h"
#include "updater/tuf/metadata.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillora::tuf {

struct UpdaterOptions {
    FetchOptions fetch;
    // Whole-download limits. Metadata is small (the caps below bound it), so a fixed limit serves; an
    // archive may take this base time plus its signed length at the lowest transfer rate accepted.
    std::chrono::milliseconds metadata_time_limit{60000};
    std::chrono::milliseconds target_time_limit{60000};
    std::uint64_t target_min_bytes_per_second = 16384;
    std::uint32_t max_root_rotations = 32;
    std::uint64_t root_max_length = 512000;
    std::uint64_t timestamp_max_length = 16384;
    std::uint64_t snapshot_max_length = 2000000;  // when timestamp records no length
    std::uint64_t targets_max_length = 5000000;   // when snapshot records no length
    // Source of the reference time (seconds since the epoch) read once per refresh; wall clock when empty.
    std::function<std::time_t()> clock;
};

// Progress of one target download: bytes received so far and the signed length.
using ProgressCallback = std::function<void(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected)>;

// The detailed client workflow of The Update Framework for the four top-level roles (delegated targets
// roles are not followed). Trusted metadata lives in `metadata_dir` as root.json, timestamp.json,
// snapshot.json and targets.json; every file is replaced by temporary file and rename.
//
// Every failure throws TufError (see errors.h). One object serves one thread.
class Updater {
public:
    // Loads metadata_dir/root.json as the trusted root and checks that it is signed by its own root
    // threshold. No network traffic. Throws TufError (malformed, repository, unsigned_metadata,
    // local_io when the file cannot be read).
    Updater(std::filesystem::path metadata_dir, std::string metadata_base_url, std::filesystem::path target_dir,
            std::string target_base_url, UpdaterOptions options = {});
    ~Updater();

    // Root rotation, then timestamp, snapshot and targets, all checked against one reference time.
    void refresh();

    const Metadata& trusted_root() const { return root_; }
    // Top-level targets of the last successful refresh; null before it.
    const Metadata* trusted_targets() const { return targets_ ? &*targets_ : nullptr; }

    // True when `path` holds a file of exactly the target's signed length and hashes.
    bool is_cached(const TargetFile& target, const std::filesystem::path& path) const;

    // Downloads the target into a temporary file beside `destination` (stopping past the signed
    // length or past its time limit), checks length and every supported hash, then renames it to
    // `destination`. The callback is called after every chunk.
    void download_target(const TargetFile& target, const std::filesystem::path& destination,
                         const ProgressCallback& progress);

private:
    void update_root();
    void update_timestamp();
    void update_snapshot();
    void update_targets();
    std::optional<std::string> read_local(const std::string& name) const;
    void persist(const std::string& name, const std::string& bytes) const;
    std::string metadata_url(const std::string& name) const;
    std::string fetch_metadata(const std::string& name, std::uint64_t max_length);

    std::filesystem::path metadata_dir_;
    std::string metadata_base_url_;
    std::filesystem::path target_dir_;
    std::string target_base_url_;
    UpdaterOptions options_;
    Fetcher fetcher_;
    std::time_t reference_time_ = 0;

    Metadata root_;
    std::optional<Metadata> timestamp_;
    std::optional<Metadata> snapshot_;
    std::optional<Metadata> targets_;
};

// Base address joined with a relative path, with exactly one "/" between them.
std::string join_url(const std::string& base, const std::string& path);

}  // namespace quillora::tuf

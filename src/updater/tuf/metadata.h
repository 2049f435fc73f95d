#pragma once

#include "updater/tuf/crypto.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::tuf {

using Json = nlohmann::ordered_json;

// Version, and optionally length and hashes, of a metadata file as the referring role records it.
struct MetaFile {
    std::uint64_t version = 0;
    std::optional<std::uint64_t> length;
    std::map<std::string, std::string> hashes;  // algorithm -> hex digest
};

// One target file entry of the targets role.
struct TargetFile {
    std::string path;
    std::uint64_t length = 0;
    std::vector<std::pair<std::string, std::string>> hashes;  // in the order the metadata lists them
    Json custom;  // the entry's "custom" member, null when absent
};

struct RoleKeys {
    std::vector<std::string> keyids;
    std::uint64_t threshold = 1;
};

// Signed metadata of one of the four top-level roles, parsed and in canonical form for verification.
// Only the members of the role's own type are filled.
struct Metadata {
    std::string type;  // "root", "timestamp", "snapshot", "targets"
    std::uint64_t version = 0;
    std::time_t expires = 0;  // seconds since the epoch, UTC
    std::string canonical_signed;
    std::vector<std::pair<std::string, std::string>> signatures;  // keyid, hex signature

    // root
    bool consistent_snapshot = false;
    std::map<std::string, PublicKey> keys;
    std::map<std::string, RoleKeys> roles;
    // timestamp
    MetaFile snapshot_meta;
    // snapshot
    std::map<std::string, MetaFile> meta;
    // targets
    std::map<std::string, TargetFile> targets;

    bool is_expired(std::time_t reference_time) const { return reference_time >= expires; }
};

// Parses metadata bytes of the given role type. Throws TufError: malformed for anything that is not
// well-formed metadata of a supported specification version, repository when "_type" differs.
Metadata parse_metadata(std::string_view bytes, std::string_view expected_type);

// Checks that `delegated` carries valid signatures of at least the threshold of distinct keys that
// `root` assigns to `role`. Throws TufError(unsigned_metadata) otherwise.
void verify_delegate(const Metadata& root, const std::string& role, const Metadata& delegated);

// Checks `data` against the length (when recorded) and every supported hash recorded for it; hashes
// recorded only in unsupported algorithms cannot be checked and fail. Throws
// TufError(length_or_hash_mismatch).
void verify_length_and_hashes(std::string_view data, std::optional<std::uint64_t> length,
                              const std::map<std::string, std::string>& hashes, const std::string& what);

// "YYYY-MM-DDTHH:MM:SSZ" to seconds since the epoch; nullopt when the text has another form.
std::optional<std::time_t> parse_utc_time(std::string_view text);

}  // namespace quillora::tuf

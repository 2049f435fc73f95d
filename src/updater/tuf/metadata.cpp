#include "updater/tuf/metadata.h"

#include "updater/tuf/canonical_json.h"
#include "updater/tuf/errors.h"

#include <cstdio>
#include <set>

namespace quillora::tuf {
namespace {

constexpr int kMaxJsonDepth = 64;

[[noreturn]] void malformed(const std::string& what) { throw TufError(FailureReason::malformed, what); }

const Json& member(const Json& object, const char* name, const std::string& where) {
    auto it = object.find(name);
    if (it == object.end()) malformed(where + " lacks \"" + name + "\"");
    return *it;
}

std::uint64_t positive_integer(const Json& value, const std::string& what, bool allow_zero = false) {
    if (!value.is_number_integer()) malformed(what + " is not an integer");
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v == 0 && !allow_zero) malformed(what + " must be positive");
        return v;
    }
    auto v = value.get<std::int64_t>();
    if (v < 0 || (v == 0 && !allow_zero)) malformed(what + " must be positive");
    return static_cast<std::uint64_t>(v);
}

const std::string& text(const Json& value, const std::string& what) {
    if (!value.is_string()) malformed(what + " is not a string");
    return value.get_ref<const std::string&>();
}

std::map<std::string, std::string> parse_hashes(const Json& value, const std::string& what) {
    if (!value.is_object() || value.empty()) malformed(what + " hashes must be a non-empty object");
    std::map<std::string, std::string> hashes;
    for (auto it = value.begin(); it != value.end(); ++it) hashes[it.key()] = text(it.value(), what + " hash");
    return hashes;
}

MetaFile parse_meta_file(const Json& value, const std::string& what) {
    if (!value.is_object()) malformed(what + " is not an object");
    MetaFile meta;
    meta.version = positive_integer(member(value, "version", what), what + " version");
    if (auto it = value.find("length"); it != value.end()) meta.length = positive_integer(*it, what + " length");
    if (auto it = value.find("hashes"); it != value.end()) meta.hashes = parse_hashes(*it, what);
    return meta;
}

void parse_root(const Json& s, Metadata& md) {
    const Json& cs = member(s, "consistent_snapshot", "root");
    if (!cs.is_boolean()) malformed("root consistent_snapshot is not a boolean");
    md.consistent_snapshot = cs.get<bool>();
    const Json& keys = member(s, "keys", "root");
    if (!keys.is_object()) malformed("root keys is not an object");
    for (auto it = keys.begin(); it != keys.end(); ++it) md.keys.emplace(it.key(), PublicKey::from_json(it.value()));
    const Json& roles = member(s, "roles", "root");
    if (!roles.is_object()) malformed("root roles is not an object");
    for (const char* name : {"root", "timestamp", "snapshot", "targets"}) {
        const Json& role = member(roles, name, "root roles");
        if (!role.is_object()) malformed(std::string("role ") + name + " is not an object");
        RoleKeys entry;
        entry.threshold = positive_integer(member(role, "threshold", name), std::string(name) + " threshold");
        const Json& keyids = member(role, "keyids", name);
        if (!keyids.is_array()) malformed(std::string(name) + " keyids is not an array");
        std::set<std::string> seen;
        for (const auto& id : keyids) {
            const std::string& keyid = text(id, "keyid");
            if (!seen.insert(keyid).second) malformed(std::string(name) + " lists a key id twice");
            entry.keyids.push_back(keyid);
        }
        md.roles.emplace(name, std::move(entry));
    }
}

void parse_targets(const Json& s, Metadata& md) {
    const Json& targets = member(s, "targets", "targets");
    if (!targets.is_object()) malformed("targets is not an object");
    for (auto it = targets.begin(); it != targets.end(); ++it) {
        const Json& entry = it.value();
        const std::string what = "target " + it.key();
        if (!entry.is_object()) malformed(what + " is not an object");
        TargetFile file;
        file.path = it.key();
        file.length = positive_integer(member(entry, "length", what), what + " length", true);
        const Json& hashes = member(entry, "hashes", what);
        parse_hashes(hashes, what);
        for (auto h = hashes.begin(); h != hashes.end(); ++h) file.hashes.emplace_back(h.key(), h.value().get<std::string>());
        if (auto c = entry.find("custom"); c != entry.end()) file.custom = *c;
        md.targets.emplace(it.key(), std::move(file));
    }
}

}  // namespace

std::optional<std::time_t> parse_utc_time(std::string_view t) {
    // Exactly YYYY-MM-DDTHH:MM:SSZ.
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z') {
        return std::nullopt;
    }
    auto num = [&](std::size_t pos, std::size_t len, int& out) {
        out = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    std::tm tm{};
    int year, month, day, hour, minute, second;
    if (!num(0, 4, year) || !num(5, 2, month) || !num(8, 2, day) || !num(11, 2, hour) || !num(14, 2, minute) ||
        !num(17, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

Metadata parse_metadata(std::string_view bytes, std::string_view expected_type) {
    Json doc;
    try {
        // The depth limit keeps hostile nesting from exhausting the stack of the recursive steps below.
        doc = Json::parse(bytes, [](int depth, Json::parse_event_t, Json&) {
            if (depth > kMaxJsonDepth) throw TufError(FailureReason::malformed, "Metadata is nested too deeply");
            return true;
        });
    } catch (const Json::exception& e) {
        malformed(std::string("Metadata is not valid JSON: ") + e.what());
    }
    if (!doc.is_object()) malformed("Metadata is not a JSON object");
    const Json& s = member(doc, "signed", "metadata");
    if (!s.is_object()) malformed("signed is not an object");

    Metadata md;
    md.type = text(member(s, "_type", "signed"), "_type");
    if (md.type != expected_type) {
        throw TufError(FailureReason::repository,
                       "Expected " + std::string(expected_type) + " metadata, got " + md.type);
    }
    const std::string& spec = text(member(s, "spec_version", "signed"), "spec_version");
    auto dot = spec.find('.');
    if (dot == std::string::npos || spec.substr(0, dot) != "1" || spec.find('.', dot + 1) == std::string::npos) {
        malformed("Unsupported specification version " + spec);
    }
    md.version = positive_integer(member(s, "version", "signed"), "version");
    auto expires = parse_utc_time(text(member(s, "expires", "signed"), "expires"));
    if (!expires) malformed("expires is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ");
    md.expires = *expires;

    const Json& sigs = member(doc, "signatures", "metadata");
    if (!sigs.is_array()) malformed("signatures is not an array");
    std::set<std::string> seen;
    for (const auto& sig : sigs) {
        if (!sig.is_object()) malformed("signature is not an object");
        const std::string& keyid = text(member(sig, "keyid", "signature"), "signature keyid");
        if (!seen.insert(keyid).second) malformed("Several signatures for key id " + keyid);
        md.signatures.emplace_back(keyid, text(member(sig, "sig", "signature"), "signature sig"));
    }

    if (md.type == "root") {
        parse_root(s, md);
    } else if (md.type == "timestamp") {
        const Json& meta = member(s, "meta", "timestamp");
        if (!meta.is_object() || meta.size() != 1 || !meta.contains("snapshot.json")) {
            malformed("timestamp meta must hold snapshot.json only");
        }
        md.snapshot_meta = parse_meta_file(meta["snapshot.json"], "snapshot.json");
    } else if (md.type == "snapshot") {
        const Json& meta = member(s, "meta", "snapshot");
        if (!meta.is_object()) malformed("snapshot meta is not an object");
        for (auto it = meta.begin(); it != meta.end(); ++it) md.meta.emplace(it.key(), parse_meta_file(it.value(), it.key()));
    } else if (md.type == "targets") {
        parse_targets(s, md);
    }
    md.canonical_signed = canonical_json(s);
    return md;
}

void verify_delegate(const Metadata& root, const std::string& role, const Metadata& delegated) {
    auto role_it = root.roles.find(role);
    if (role_it == root.roles.end()) throw TufError(FailureReason::unsigned_metadata, "No role " + role + " in root");
    const RoleKeys& keys = role_it->second;
    std::set<std::string> counted;  // key material already counted
    for (const std::string& keyid : keys.keyids) {
        auto key_it = root.keys.find(keyid);
        if (key_it == root.keys.end()) continue;
        for (const auto& [sig_keyid, sig] : delegated.signatures) {
            if (sig_keyid != keyid) continue;
            if (key_it->second.verify(delegated.canonical_signed, sig)) counted.insert(key_it->second.identity());
            break;
        }
    }
    if (counted.size() < keys.threshold) {
        throw TufError(FailureReason::unsigned_metadata,
                       role + " was signed by " + std::to_string(counted.size()) + "/" +
                           std::to_string(keys.threshold) + " keys");
    }
}

void verify_length_and_hashes(std::string_view data, std::optional<std::uint64_t> length,
                              const std::map<std::string, std::string>& hashes, const std::string& what) {
    if (length && data.size() != *length) {
        throw TufError(FailureReason::length_or_hash_mismatch,
                       what + " length " + std::to_string(data.size()) + " does not match expected " +
                           std::to_string(*length));
    }
    bool checked = false;
    for (const auto& [algorithm, digest] : hashes) {
        if (!is_supported_hash(algorithm)) continue;
        Hasher hasher(algorithm);
        hasher.update(data.data(), data.size());
        if (!digest_equal(hasher.hex_digest(), digest)) {
            throw TufError(FailureReason::length_or_hash_mismatch, what + " " + algorithm + " hash does not match");
        }
        checked = true;
    }
    if (!hashes.empty() && !checked) {
        throw TufError(FailureReason::length_or_hash_mismatch, what + " has no hash in a supported algorithm");
    }
}

}  // namespace quillora::tuf

#include "updater/tuf/metadata.h"

#include "updater/tuf/canonical_json.h"
#include "updater/tuf/errors.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace quillora::tuf {
namespace {

std::string hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

struct TestKey {
    std::shared_ptr<EVP_PKEY> pkey;
    Json json;
    std::string sign(const std::string& message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey.get());
        unsigned char sig[64];
        std::size_t len = sizeof sig;
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return hex(sig, len);
    }
};

TestKey make_key() {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    unsigned char pub[32];
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(raw, pub, &len);
    return {std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free),
            Json{{"keytype", "ed25519"}, {"scheme", "ed25519"}, {"keyval", {{"public", hex(pub, len)}}}}};
}

// Root metadata whose targets role lists `targets_keyids` with `threshold`; every key id maps to the key
// of the same index in `keys`.
Json root_signed(const std::vector<std::pair<std::string, const TestKey*>>& keys, std::uint64_t threshold) {
    Json signed_part = {{"_type", "root"},   {"spec_version", "1.0.31"}, {"version", 1},
                        {"expires", "2099-01-01T00:00:00Z"}, {"consistent_snapshot", false}};
    Json key_map = Json::object();
    Json ids = Json::array();
    for (const auto& [id, key] : keys) {
        key_map[id] = key->json;
        ids.push_back(id);
    }
    signed_part["keys"] = key_map;
    Json roles = Json::object();
    for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
        roles[role] = {{"keyids", ids}, {"threshold", threshold}};
    }
    signed_part["roles"] = roles;
    return signed_part;
}

std::string envelope(const Json& signed_part, const std::vector<std::pair<std::string, const TestKey*>>& signers) {
    const std::string canonical = canonical_json(signed_part);
    Json sigs = Json::array();
    for (const auto& [id, key] : signers) sigs.push_back({{"keyid", id}, {"sig", key->sign(canonical)}});
    return Json{{"signatures", sigs}, {"signed", signed_part}}.dump(2);
}

FailureReason verify_failure(const std::string& bytes) {
    try {
        Metadata md = parse_metadata(bytes, "root");
        verify_delegate(md, "root", md);
    } catch (const TufError& e) {
        return e.reason();
    }
    return FailureReason::transport;  // stands for "accepted"
}

TEST(MetadataTest, ThresholdCountsDistinctKeysNotKeyIds) {
    const TestKey a = make_key();
    const TestKey b = make_key();
    // Two different keys, both signing: accepted at threshold 2.
    EXPECT_EQ(verify_failure(envelope(root_signed({{"ka", &a}, {"kb", &b}}, 2), {{"ka", &a}, {"kb", &b}})),
              FailureReason::transport);
    // One key listed under two key ids, signing twice: still one key.
    EXPECT_EQ(verify_failure(envelope(root_signed({{"ka", &a}, {"ka2", &a}}, 2), {{"ka", &a}, {"ka2", &a}})),
              FailureReason::unsigned_metadata);
    // A signature by a key the role does not list does not count.
    const TestKey outsider = make_key();
    EXPECT_EQ(verify_failure(envelope(root_signed({{"ka", &a}, {"kb", &b}}, 2), {{"ka", &a}, {"kb", &outsider}})),
              FailureReason::unsigned_metadata);
}

TEST(MetadataTest, SignatureCoversTheCanonicalFormNotTheBytes) {
    const TestKey a = make_key();
    Json s = root_signed({{"ka", &a}}, 1);
    const std::string good = envelope(s, {{"ka", &a}});
    // Re-indenting keeps the signature valid; changing a value breaks it.
    EXPECT_EQ(verify_failure(Json::parse(good).dump()), FailureReason::transport);
    Json altered = Json::parse(good);
    altered["signed"]["expires"] = "2098-01-01T00:00:00Z";
    EXPECT_EQ(verify_failure(altered.dump()), FailureReason::unsigned_metadata);
}

TEST(MetadataTest, RefusesMalformedMetadata) {
    const TestKey a = make_key();
    auto with = [&](const char* field, Json value) {
        Json s = root_signed({{"ka", &a}}, 1);
        s[field] = std::move(value);
        return envelope(s, {{"ka", &a}});
    };
    EXPECT_EQ(verify_failure(with("expires", "2099-01-01 00:00:00")), FailureReason::malformed);
    EXPECT_EQ(verify_failure(with("spec_version", "2.0.0")), FailureReason::malformed);
    EXPECT_EQ(verify_failure(with("version", 0)), FailureReason::malformed);
    Json fractional = Json::parse(with("version", 1));
    fractional["signed"]["version"] = 1.5;
    EXPECT_EQ(verify_failure(fractional.dump()), FailureReason::malformed);
    EXPECT_EQ(verify_failure(with("_type", "targets")), FailureReason::repository);
    EXPECT_EQ(verify_failure("{\"signed\": "), FailureReason::malformed);
    EXPECT_EQ(verify_failure(std::string(200, '[') + std::string(200, ']')), FailureReason::malformed);
    // Two signatures under one key id are ambiguous.
    Json twice = Json::parse(envelope(root_signed({{"ka", &a}}, 1), {{"ka", &a}}));
    twice["signatures"].push_back(twice["signatures"][0]);
    EXPECT_EQ(verify_failure(twice.dump()), FailureReason::malformed);
}

TEST(MetadataTest, ChecksLengthAndEverySupportedHash) {
    const std::string data = "payload";
    const std::string sha256 = "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5";
    EXPECT_NO_THROW(verify_length_and_hashes(data, 7, {{"sha256", sha256}}, "x"));
    EXPECT_NO_THROW(verify_length_and_hashes(data, std::nullopt, {{"sha256", sha256}, {"blake7", "00"}}, "x"));
    EXPECT_THROW(verify_length_and_hashes(data, 8, {{"sha256", sha256}}, "x"), TufError);
    EXPECT_THROW(verify_length_and_hashes(data, 7, {{"sha256", sha256}, {"sha512", "00"}}, "x"), TufError);
    EXPECT_THROW(verify_length_and_hashes(data, 7, {{"blake7", "00"}}, "x"), TufError);
}

}  // namespace
}  // namespace quillora::tuf

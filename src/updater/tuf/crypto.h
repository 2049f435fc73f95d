#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quillora::tuf {

// A public key of the repository as root metadata lists it. Supported:
//   keytype "ed25519",                        scheme "ed25519",             public: 64 hex digits
//   keytype "ecdsa" or "ecdsa-sha2-nistp256", scheme "ecdsa-sha2-nistp256", public: PEM (P-256 only)
//   keytype "rsa",                            scheme "rsassa-pss-sha256",   public: PEM
// A key of another type or scheme parses (so that metadata naming it stays readable) but never
// verifies a signature.
class PublicKey {
public:
    // Throws TufError(malformed) when the fields are missing or a supported key cannot be read.
    static PublicKey from_json(const nlohmann::ordered_json& key);

    // True when `signature_hex` is a valid signature of `message` by this key.
    bool verify(std::string_view message, std::string_view signature_hex) const;

    // Identity of the key material (type, scheme, public value), used so that one key listed under
    // two key ids never counts twice towards a threshold.
    const std::string& identity() const { return identity_; }

private:
    struct EvpKey;
    std::shared_ptr<EvpKey> key_;  // null for an unsupported key
    std::string scheme_;
    std::string identity_;
};

// Hash algorithms this client can check ("sha256", "sha512").
bool is_supported_hash(std::string_view algorithm);

// Incremental hash over one of the supported algorithms.
class Hasher {
public:
    explicit Hasher(std::string_view algorithm);  // throws std::invalid_argument when unsupported
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(const void* data, std::size_t size);
    std::string hex_digest();  // lower-case hex; ends the hash

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

std::string sha256_hex(std::string_view data);

// Constant-time comparison of two hex digests without regard to letter case.
bool digest_equal(std::string_view a, std::string_view b);

}  // namespace quillora::tuf

#include "updater/tuf/crypto.h"

#include "updater/tuf/errors.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>
#include <stdexcept>
#include <vector>

namespace quillora::tuf {
namespace {

bool decode_hex(std::string_view hex, std::vector<unsigned char>& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    out.reserve(hex.size() / 2);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]);
        int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

std::string to_hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

EVP_PKEY* read_pem_public_key(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

const EVP_MD* md_for(std::string_view algorithm) {
    if (algorithm == "sha256") return EVP_sha256();
    if (algorithm == "sha512") return EVP_sha512();
    return nullptr;
}

}  // namespace

struct PublicKey::EvpKey {
    EVP_PKEY* pkey = nullptr;
    ~EvpKey() { EVP_PKEY_free(pkey); }
};

PublicKey PublicKey::from_json(const nlohmann::ordered_json& key) {
    if (!key.is_object() || !key.contains("keytype") || !key.contains("scheme") || !key.contains("keyval") ||
        !key["keytype"].is_string() || !key["scheme"].is_string() || !key["keyval"].is_object()) {
        throw TufError(FailureReason::malformed, "Key lacks keytype, scheme or keyval");
    }
    const std::string keytype = key["keytype"].get<std::string>();
    PublicKey result;
    result.scheme_ = key["scheme"].get<std::string>();
    const auto& keyval = key["keyval"];
    std::string public_value;
    if (keyval.contains("public") && keyval["public"].is_string()) public_value = keyval["public"].get<std::string>();
    result.identity_ = keytype + '\n' + result.scheme_ + '\n' + public_value;

    auto evp = std::make_shared<EvpKey>();
    if (keytype == "ed25519" && result.scheme_ == "ed25519") {
        std::vector<unsigned char> raw;
        if (!decode_hex(public_value, raw) || raw.size() != 32) {
            throw TufError(FailureReason::malformed, "ed25519 public key is not 32 bytes of hex");
        }
        evp->pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    } else if ((keytype == "ecdsa" || keytype == "ecdsa-sha2-nistp256") && result.scheme_ == "ecdsa-sha2-nistp256") {
        evp->pkey = read_pem_public_key(public_value);
        if (evp->pkey) {
            char group[64] = {};
            std::size_t len = 0;
            if (!EVP_PKEY_is_a(evp->pkey, "EC") ||
                EVP_PKEY_get_utf8_string_param(evp->pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
                std::string_view(group, len) != "prime256v1") {
                throw TufError(FailureReason::malformed, "ecdsa-sha2-nistp256 key is not a P-256 key");
            }
        }
    } else if (keytype == "rsa" && result.scheme_ == "rsassa-pss-sha256") {
        evp->pkey = read_pem_public_key(public_value);
        if (evp->pkey && !EVP_PKEY_is_a(evp->pkey, "RSA")) {
            throw TufError(FailureReason::malformed, "rsassa-pss-sha256 key is not an RSA key");
        }
    } else {
        return result;  // unsupported: parses, never verifies
    }
    if (!evp->pkey) throw TufError(FailureReason::malformed, "Public key of type " + keytype + " cannot be read");
    result.key_ = std::move(evp);
    return result;
}

bool PublicKey::verify(std::string_view message, std::string_view signature_hex) const {
    if (!key_) return false;
    std::vector<unsigned char> signature;
    if (!decode_hex(signature_hex, signature) || signature.empty()) return false;

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    EVP_PKEY_CTX* pctx = nullptr;
    const EVP_MD* md = scheme_ == "ed25519" ? nullptr : EVP_sha256();
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key_->pkey) == 1;
    if (ok && scheme_ == "rsassa-pss-sha256") {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
    }
    ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool is_supported_hash(std::string_view algorithm) { return md_for(algorithm) != nullptr; }

struct Hasher::Ctx {
    EVP_MD_CTX* md = nullptr;
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Hasher::Hasher(std::string_view algorithm) : ctx_(std::make_unique<Ctx>()) {
    const EVP_MD* md = md_for(algorithm);
    if (!md) throw std::invalid_argument("Unsupported hash algorithm");
    ctx_->md = EVP_MD_CTX_new();
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, md, nullptr) != 1) throw std::runtime_error("Hash set-up failed");
}

Hasher::~Hasher() = default;

void Hasher::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_->md, data, size) != 1) throw std::runtime_error("Hash update failed");
}

std::string Hasher::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_->md, digest, &size) != 1) throw std::runtime_error("Hash finish failed");
    return to_hex(digest, size);
}

std::string sha256_hex(std::string_view data) {
    Hasher hasher("sha256");
    hasher.update(data.data(), data.size());
    return hasher.hex_digest();
}

bool digest_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(a[i])) ^
                                           std::tolower(static_cast<unsigned char>(b[i])));
    }
    return diff == 0;
}

}  // namespace quillora::tuf

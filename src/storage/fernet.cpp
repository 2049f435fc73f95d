#include "storage/fernet.h"

#include "core/base64url.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>

namespace quillora::fernet {
namespace {

constexpr std::uint8_t kVersion = 0x80;
constexpr std::size_t kHeaderSize = 1 + 8 + 16;  // version, time, IV
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kBlock = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::array<std::uint8_t, kMacSize> hmac_sha256(const std::array<std::uint8_t, 16>& key,
                                                const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, kMacSize> mac{};
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, mac.data(),
           &mac_len) == nullptr ||
      mac_len != kMacSize) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return mac;
}

}  // namespace

std::string urlsafe_b64encode(std::string_view bytes) { return base64url_encode(bytes, /*padded=*/true); }

bool urlsafe_b64decode(std::string_view text, std::string& out) { return base64url_decode_padded(text, out); }

std::string generate_key() {
  std::array<std::uint8_t, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  std::string key = urlsafe_b64encode(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

void check_key(std::string_view key) {
  std::string raw;
  if (!urlsafe_b64decode(key, raw)) {
    throw InvalidKey("Fernet key must be URL-safe base64-encoded bytes");
  }
  const bool right_size = raw.size() == 32;
  OPENSSL_cleanse(raw.data(), raw.size());
  if (!right_size) throw InvalidKey("Fernet key must be 32 URL-safe base64-encoded bytes");
}

Fernet::Fernet(std::string_view key) {
  check_key(key);
  std::string raw;
  urlsafe_b64decode(key, raw);
  std::copy(raw.begin(), raw.begin() + 16, _signing_key.begin());
  std::copy(raw.begin() + 16, raw.end(), _encryption_key.begin());
  OPENSSL_cleanse(raw.data(), raw.size());
}

Fernet::~Fernet() {
  OPENSSL_cleanse(_signing_key.data(), _signing_key.size());
  OPENSSL_cleanse(_encryption_key.data(), _encryption_key.size());
}

std::string Fernet::encrypt(std::string_view plaintext) const {
  std::array<std::uint8_t, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return encrypt_at(plaintext, static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds), iv);
}

std::string Fernet::encrypt_at(std::string_view plaintext, std::uint64_t unix_seconds,
                               const std::array<std::uint8_t, 16>& iv) const {
  std::string data;
  data.resize(kHeaderSize + (plaintext.size() / kBlock + 1) * kBlock + kMacSize);
  auto* out = reinterpret_cast<std::uint8_t*>(data.data());
  out[0] = kVersion;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(unix_seconds >> (56 - 8 * i));
  std::copy(iv.begin(), iv.end(), out + 9);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len1 = 0;
  int len2 = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, _encryption_key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kHeaderSize, &len1,
                        reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kHeaderSize + len1, &len2) != 1) {
    throw std::runtime_error("AES-128-CBC encryption failed");
  }
  const std::size_t signed_size = kHeaderSize + static_cast<std::size_t>(len1 + len2);
  const auto mac = hmac_sha256(_signing_key, out, signed_size);
  std::copy(mac.begin(), mac.end(), out + signed_size);
  data.resize(signed_size + kMacSize);
  return urlsafe_b64encode(data);
}

std::string Fernet::decrypt(std::string_view token) const {
  std::string data;
  if (!urlsafe_b64decode(token, data)) throw InvalidToken();
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  if (data.empty() || p[0] != kVersion) throw InvalidToken();
  if (data.size() < kHeaderSize + kBlock + kMacSize) throw InvalidToken();
  const std::size_t cipher_size = data.size() - kHeaderSize - kMacSize;
  if (cipher_size % kBlock != 0) throw InvalidToken();

  // The MAC is checked, in constant time, before a single byte is decrypted.
  const std::size_t signed_size = data.size() - kMacSize;
  const auto mac = hmac_sha256(_signing_key, p, signed_size);
  if (CRYPTO_memcmp(mac.data(), p + signed_size, kMacSize) != 0) throw InvalidToken();

  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len1 = 0;
  int len2 = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, _encryption_key.data(), p + 9) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len1, p + kHeaderSize, static_cast<int>(cipher_size)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len1, &len2) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw InvalidToken();
  }
  plain.resize(static_cast<std::size_t>(len1 + len2));
  return plain;
}

}  // namespace quillora::fernet

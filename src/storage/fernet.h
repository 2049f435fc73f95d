#pragma once

// The Fernet token format on OpenSSL: version byte 0x80, big-endian seconds, a random IV,
// AES-128-CBC with PKCS#7 padding, and an HMAC-SHA256 over all of it, in URL-safe base64.
// No time-to-live is ever applied: a token of any age, or dated in the future, opens.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillora::fernet {

// A key that is not 32 bytes of URL-safe base64.
class InvalidKey : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A token that fails its check. The text never holds any byte of the token.
class InvalidToken : public std::runtime_error {
 public:
  InvalidToken() : std::runtime_error("") {}
};

// Base64 with '-' and '_' and '=' padding. Decoding is strict: the URL-safe alphabet only,
// length a multiple of four, padding only at the end. Returns false for anything else.
std::string urlsafe_b64encode(std::string_view bytes);
bool urlsafe_b64decode(std::string_view text, std::string& out);

// 32 bytes from the OS random source, URL-safe base64 (44 characters).
std::string generate_key();

// Throws InvalidKey naming what is wrong (never the key itself).
void check_key(std::string_view key);

class Fernet {
 public:
  explicit Fernet(std::string_view key);  // throws InvalidKey
  ~Fernet();
  Fernet(const Fernet&) = delete;
  Fernet& operator=(const Fernet&) = delete;

  std::string encrypt(std::string_view plaintext) const;
  // For reproducible tokens (test vectors): a given time and IV.
  std::string encrypt_at(std::string_view plaintext, std::uint64_t unix_seconds,
                         const std::array<std::uint8_t, 16>& iv) const;
  // Throws InvalidToken for anything but an intact token under this key.
  std::string decrypt(std::string_view token) const;

 private:
  std::array<std::uint8_t, 16> _signing_key{};
  std::array<std::uint8_t, 16> _encryption_key{};
};

}  // namespace quillora::fernet

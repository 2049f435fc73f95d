#include "auth/pkce.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <openssl/sha.h>

namespace quillora {

std::string pkce_challenge_for(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url_encode(digest.data(), digest.size());
}

std::string random_url_safe_text(std::size_t byte_count) {
  std::vector<unsigned char> bytes(byte_count);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error(std::string("Secure random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return base64url_encode(bytes.data(), bytes.size());
}

PkcePair generate_pkce_pair() {
  PkcePair pair;
  pair.verifier = random_url_safe_text(32);
  pair.challenge = pkce_challenge_for(pair.verifier);
  return pair;
}

}  // namespace quillora

#include "auth/pkce.h"

#include <openssl/sha.h>

#include <array>

namespace quillora {

std::string pkce_challenge_for(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url_encode(digest.data(), digest.size());
}

PkcePair generate_pkce_pair() {
  PkcePair pair;
  pair.verifier = random_url_safe_text(32);
  pair.challenge = pkce_challenge_for(pair.verifier);
  return pair;
}

}  // namespace quillora

#pragma once

// PKCE (S256) pair for the authorization-code sign-in, and the encodings its addresses need.

#include <string>
#include <string_view>

#include "core/base64url.h"
#include "core/url_encoding.h"

namespace quillora {

struct PkcePair {
  std::string verifier;
  std::string challenge;
};

// S256: base64url(SHA-256(verifier as UTF-8 bytes)), unpadded.
std::string pkce_challenge_for(std::string_view verifier);

// 32 random bytes as the verifier (43 characters), and its challenge. Throws std::runtime_error
// when the random source fails.
PkcePair generate_pkce_pair();

}  // namespace quillora

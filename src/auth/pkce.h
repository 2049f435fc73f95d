#pragma once

// PKCE (S256) pair for the authorization-code sign-in, the random texts a sign-in is bound by, and
// the encodings its addresses need.

#include <cstddef>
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

// `byte_count` bytes from the kernel's secure random source, base64url without padding. Throws
// std::runtime_error when the random source fails.
std::string random_url_safe_text(std::size_t byte_count);

// 32 random bytes as the verifier (43 characters), and its challenge. Throws std::runtime_error
// when the random source fails.
PkcePair generate_pkce_pair();

}  // namespace quillora

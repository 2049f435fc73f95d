#pragma once

// PKCE (S256) pair for the authorization-code sign-in, and the encodings its addresses need.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base64url.h"

namespace quillora {

struct PkcePair {
  std::string verifier;
  std::string challenge;
};

// S256: base64url(SHA-256(verifier as UTF-8 bytes)), unpadded.
std::string pkce_challenge_for(std::string_view verifier);

// 32 bytes from the kernel's secure random source as the verifier (43 characters), and its
// challenge. Throws std::runtime_error when the random source fails.
PkcePair generate_pkce_pair();

// Percent-encodes all but ASCII letters, digits, "-", ".", "_", "~" and "/" (a path as RFC 3986
// allows it), upper-case hexadecimal.
std::string percent_encode_path(std::string_view text);
// The same without "/" kept: safe as one query value, so a value cannot add query terms.
std::string percent_encode_component(std::string_view text);

}  // namespace quillora

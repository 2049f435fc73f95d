#pragma once

// PKCE (S256) pair for the authorization-code sign-in, and the encodings its addresses need.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora {

struct PkcePair {
  std::string verifier;
  std::string challenge;
};

// base64url (RFC 4648 section 5) without the trailing "=".
std::string base64url_encode(const unsigned char* data, std::size_t size);
std::string base64url_encode(std::string_view bytes);
// Decodes base64url with or without padding; false when a character is outside the alphabet.
bool base64url_decode(std::string_view text, std::string& out);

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

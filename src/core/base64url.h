#pragma once

// base64url (RFC 4648 section 5): the one encoder/decoder shared by sign-in (PKCE, token claims,
// the random state of a sign-in) and the Fernet key/token format.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora {

// Unpadded by default (PKCE, JWT); `padded` appends the "=" that Fernet keys and tokens carry.
std::string base64url_encode(const unsigned char* data, std::size_t size, bool padded = false);
std::string base64url_encode(std::string_view bytes, bool padded = false);

// Accepts the text with or without trailing "="; false when a character is outside the alphabet
// or the length cannot be base64.
bool base64url_decode(std::string_view text, std::string& out);

// Strict form: length a multiple of four, at most two "=" and only at the end.
bool base64url_decode_padded(std::string_view text, std::string& out);

// `byte_count` bytes from the kernel's secure random source, base64url without padding. Throws
// std::runtime_error when the random source fails.
std::string random_url_safe_text(std::size_t byte_count);

}  // namespace quillora

#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth/file_storage.h"

// The signed-in user's session between runs: the session record kept as JSON text under the item
// "session" of the encrypted session document. No operation reaches the network, and no log line
// holds a character of a token.
//
// The session record, one line of JSON, members in this order:
//   {"access_token": "...", "refresh_token": "...", "expires_at": 1767225600 | null,
//    "token_type": "bearer", "user": {"id": "...", "email": "..." | null, "user_metadata": {...}} | null}
// written with ", " and ": " separators and every character outside printable ASCII escaped, so the
// text is plain ASCII. A record whose refresh_token is missing, null or empty counts as no session.
namespace quillora {

class SessionManager {
 public:
  // `supabase_client` is the hosted auth client, kept for the manager's life and never called here.
  explicit SessionManager(std::shared_ptr<SecureFileStorage> storage,
                          std::shared_ptr<void> supabase_client = nullptr);

  // Stores the session object of the hosted auth client (its JSON form: access_token, refresh_token
  // and token_type must be there; expires_at and user may be missing or null; a user needs an id,
  // its email and user_metadata may be missing). A null value means "no session": nothing is stored.
  // Never throws.
  void save_session(const nlohmann::ordered_json& session);
  // The stored record as a map, or nullopt (nothing stored, unreadable, not JSON, or without a
  // refresh token). A record that is not JSON at all is removed. Never throws.
  std::optional<nlohmann::ordered_json> get_cached_session();
  // The stored user (every member of the stored "user" object), or nullopt. Never throws.
  std::optional<nlohmann::ordered_json> restore_session();
  // Removes the record. True when no session is stored afterwards; false (with an error line) when
  // it could not be removed. A document that can no longer be read is deleted. Never throws.
  bool clear_session();
  // Whether any value is stored under "session" (an empty text counts). Never throws.
  bool has_session();

  const std::shared_ptr<SecureFileStorage> storage;
  const std::shared_ptr<void> supabase;
};

// "%Y-%m-%d %H:%M:%S" in local time, or "<value> (invalid timestamp)" after a warning when the value
// cannot be converted.
std::string format_expiration_timestamp(std::int64_t expires_at);

// The record's JSON text form (see above); throws nlohmann::json::exception for text that is not UTF-8.
std::string session_record_text(const nlohmann::ordered_json& record);

}  // namespace quillora

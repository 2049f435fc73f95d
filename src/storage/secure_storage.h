#pragma once

// Secure storage: small JSON maps as Fernet tokens under one storage key per user, the key kept in
// the credential store (Secret Service) or in a fallback key file bound to this user and machine.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillora {

class CredentialStore;

// Every failure of the secure storage but a rejected argument.
class SecureStorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument of the wrong kind (a payload that is no JSON object, a value with no JSON form).
// Not a SecureStorageError, and not a std::invalid_argument either: those are the rejected values.
class TypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

inline constexpr const char* SERVICE_NAME = "quillora_client";
inline constexpr const char* KEYRING_USERNAME = "encryption_key";
inline constexpr const char* FALLBACK_KEY_FILE = ".keyfile.enc";
inline constexpr std::size_t FALLBACK_SALT_LENGTH = 32;
inline constexpr int PBKDF2_ITERATIONS = 100000;
// Key files set aside by saves of new keys that are kept; a save removes the oldest beyond this.
inline constexpr std::size_t MAX_SET_ASIDE_KEY_FILES = 100;

// Facts about this machine and user that bind the fallback key file to them.
struct MachineFacts {
  std::string platform;   // "Linux"
  std::string machine;    // "x86_64"
  std::string processor;  // the CPU's model name
  std::string username;   // the login name
};

// Gathers the facts; throws std::runtime_error when no login name can be found.
MachineFacts gather_machine_facts();
// The login name: LOGNAME, USER, LNAME, USERNAME, else the password entry of this uid.
std::string get_login_name();

// 64 lower-case hex characters. The fallback form is used (after a warning) when gathering fails.
std::string _get_system_fingerprint();
std::string system_fingerprint_from(const MachineFacts& facts);
std::string fallback_fingerprint_from(const std::string& platform, const std::string& username);
// SHA-256 of the salt text followed by the fingerprint (32 bytes).
std::string fallback_salt_for(const std::string& fingerprint);
// PBKDF2-HMAC-SHA256, PBKDF2_ITERATIONS rounds, 32 bytes.
std::string _derive_master_key(const std::string& system_fingerprint, const std::string& salt);
// config/.keyfile.enc
std::filesystem::path _get_fallback_key_path();

// The key selection state that storage objects share: the cached key and the lock that lets one
// selection run at a time, so two threads never create two keys.
struct KeyCache {
  std::mutex mutex;
  std::optional<std::string> key;
};

struct SecureStorageOptions {
  std::shared_ptr<CredentialStore> credential_store;  // null: the Secret Service
  std::filesystem::path fallback_key_path;            // empty: config/.keyfile.enc
  std::optional<MachineFacts> machine_facts;          // empty: gathered from the system
  std::shared_ptr<KeyCache> key_cache;                 // null: a cache of this object's own
};

class SecureStorage {
 public:
  // Shares the process-wide key cache: the key is selected once per process.
  SecureStorage();
  // For tests and tools: other homes for the key.
  explicit SecureStorage(SecureStorageOptions options);

  const std::string service_name = SERVICE_NAME;
  const std::string keyring_username = KEYRING_USERNAME;

  // The storage key (44 bytes), selected on first use and then cached.
  std::string _get_or_create_encryption_key();
  // The storage key when one exists: cached, or found by a selection that makes no new key (a
  // document to be read cannot be under a key made now). Nothing is cached when none is found.
  std::optional<std::string> _get_existing_encryption_key();
  // Writes a new key file; one that is there already is renamed aside (.keyfile.enc.aside,
  // .aside.1 ...), never written over: it may still open for other facts (another login name).
  void _save_key_to_fallback(const std::string& key);
  // The key file, or when it does not open with this user's and machine's facts, a key file that
  // an earlier save set aside (another login name made its own key meanwhile).
  std::optional<std::string> _load_key_from_fallback();
  // Credential store, then the fallback key file, then a new key. Reads or writes no cache. Runs
  // under a lock beside the key file (<key file>.lock), so of two processes that find no key at
  // once, one makes it and the other finds it.
  std::string get_encryption_key_with_fallback();

  // A JSON object in, a Fernet token (ASCII) out. Throws TypeError or SecureStorageError.
  std::string encrypt_data(const nlohmann::ordered_json& payload);
  // A Fernet token in, the JSON value it holds out. A token that the storage key does not open is
  // tried with the other keys that key files of this user and machine hold (the key file's own and
  // those set aside) before it counts as lost. Makes no new key when none is found (a load under a
  // new login name would otherwise set the key file of the usual one aside each time). Throws
  // SecureStorageError.
  nlohmann::ordered_json decrypt_data(std::string_view encrypted_data);

  // Writes the object as one token to `file_path` (0600, through a temporary file and rename).
  // Throws TypeError, std::invalid_argument or SecureStorageError.
  void save_encrypted_session(const nlohmann::ordered_json& session_data, const std::string& file_path);
  // The stored value, or nothing when the file is missing or empty.
  // Throws std::invalid_argument or SecureStorageError.
  std::optional<nlohmann::ordered_json> load_encrypted_session(const std::string& file_path);

 private:
  // The selection of get_encryption_key_with_fallback; without `may_create`, nothing when no home
  // holds a key.
  std::optional<std::string> _select_key(bool may_create);
  std::string _machine_fingerprint();
  std::filesystem::path _fallback_path();
  // The plaintext of a token that `current` did not open, under another key of this user's and
  // machine's key files; throws fernet::InvalidToken when none opens it.
  std::string _decrypt_with_earlier_key(std::string_view token, const std::string& current);

  SecureStorageOptions _options;
  std::shared_ptr<CredentialStore> _credential_store;
  std::shared_ptr<KeyCache> _key_cache;
};

std::unique_ptr<SecureStorage> create_secure_storage();
void save_session_securely(const nlohmann::ordered_json& session_data, const std::string& file_path);
std::optional<nlohmann::ordered_json> load_session_securely(const std::string& file_path);

}  // namespace quillora

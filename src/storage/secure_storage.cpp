#include "storage/secure_storage.h"

#include "core/app_paths.h"
#include "core/atomic_file.h"
#include "core/logger_service.h"
#include "core/python_json.h"
#include "platform/credential_store.h"
#include "storage/fernet.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

#ifndef QUILLORA_KEYFILE_APP_ID
#error "QUILLORA_KEYFILE_APP_ID must be defined by the build"
#endif

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Build-time inputs of the fallback key file's derivation; never logged or written anywhere.
constexpr std::string_view kAppId = QUILLORA_KEYFILE_APP_ID;
constexpr std::string_view kSaltText = QUILLORA_KEYFILE_SALT_TEXT;
constexpr std::string_view kFingerprintPrefix = QUILLORA_KEYFILE_FINGERPRINT_PREFIX;
static_assert(kSaltText.size() == 14, "the salt text has 14 characters");

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("utils.secure_storage");
  return instance;
}

// An operating-system failure, worded like Python's OSError: "[Errno 13] Permission denied: 'path'".
class OsError : public std::runtime_error {
 public:
  OsError(int err, const std::string& path)
      : std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) +
                           (path.empty() ? std::string() : ": '" + path + "'")),
        code(err) {}
  int code;
};

class Utf8DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string error_type_name(const std::exception& e) {
  if (dynamic_cast<const SecureStorageError*>(&e)) return "SecureStorageError";
  if (dynamic_cast<const TypeError*>(&e)) return "TypeError";
  if (dynamic_cast<const fernet::InvalidKey*>(&e)) return "InvalidKey";
  if (dynamic_cast<const fernet::InvalidToken*>(&e)) return "InvalidToken";
  if (dynamic_cast<const python_json::DecodeError*>(&e)) return "JSONDecodeError";
  if (dynamic_cast<const Utf8DecodeError*>(&e)) return "UnicodeDecodeError";
  if (dynamic_cast<const CredentialStoreError*>(&e)) return "CredentialStoreError";
  if (dynamic_cast<const OsError*>(&e) || dynamic_cast<const std::system_error*>(&e) ||
      dynamic_cast<const fs::filesystem_error*>(&e)) {
    return "OSError";
  }
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "RuntimeError";
}

std::string error_message(const std::exception& e) {
  const std::string text = e.what();
  return text.empty() ? std::string("(no error message provided)") : text;
}

std::string json_type_name(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: return "dict";
    case nlohmann::json::value_t::array: return "list";
    case nlohmann::json::value_t::string: return "str";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "int";
    case nlohmann::json::value_t::number_float: return "float";
    case nlohmann::json::value_t::null: return "NoneType";
    case nlohmann::json::value_t::binary: return "bytes";
    default: return "object";
  }
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 0xf];
  }
  return out;
}

bool is_valid_utf8(std::string_view text, std::size_t* bad_offset = nullptr) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t at = i;
    if (!python_json::detail::next_code_point(text, i, cp)) {
      if (bad_offset) *bad_offset = at;
      return false;
    }
  }
  return true;
}

std::string os_platform_name() {
  struct utsname info {};
  if (uname(&info) != 0) throw OsError(errno, "");
  return info.sysname;
}

std::string cpu_model_name() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      const auto first = value.find_first_not_of(" \t");
      const auto last = value.find_last_not_of(" \t");
      return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    }
  }
  return {};
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads a whole key or session file, which is made private to this user on the way; failures are
// OsError with the path.
std::string read_file_bytes(const std::string& path) {
  try {
    return read_private_file(path);
  } catch (const fs::filesystem_error& e) {
    throw OsError(e.code().value(), path);
  }
}

bool is_permission_error(int err) { return err == EACCES || err == EPERM; }

// Key files set aside by earlier saves: "<key file>.aside", then "<key file>.aside.<n>" with n
// counting up, each with its number (0 for the first); the most recent (highest number) first.
constexpr const char* kAsideTag = ".aside";

std::vector<std::pair<long, fs::path>> numbered_aside_key_files(const fs::path& key_file) {
  const std::string base = key_file.filename().string() + kAsideTag;
  std::vector<std::pair<long, fs::path>> found;
  const fs::path folder = key_file.parent_path().empty() ? fs::path(".") : key_file.parent_path();
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name == base) {
      found.emplace_back(0, it->path());
      continue;
    }
    if (!name.starts_with(base + ".")) continue;
    const std::string_view number = std::string_view(name).substr(base.size() + 1);
    long n = 0;
    const auto [end_of_number, failure] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (failure == std::errc() && end_of_number == number.data() + number.size() && n > 0) {
      found.emplace_back(n, it->path());
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return found;
}

std::vector<fs::path> aside_key_files(const fs::path& key_file) {
  std::vector<fs::path> paths;
  for (auto& entry : numbered_aside_key_files(key_file)) paths.push_back(std::move(entry.second));
  return paths;
}

// Renames the key file aside under the number after the most recent one, so the numbers keep
// their order. The oldest files set aside beyond MAX_SET_ASIDE_KEY_FILES go first: a new key must
// never fail to be saved for their number. Returns the new name, or nothing without a key file.
std::optional<fs::path> set_key_file_aside(const fs::path& key_file) {
  const auto set_aside = numbered_aside_key_files(key_file);
  for (std::size_t i = MAX_SET_ASIDE_KEY_FILES - 1; i < set_aside.size(); ++i) {
    std::error_code ignored;
    if (fs::remove(set_aside[i].second, ignored)) {
      logger()->warn("Removed the oldest fallback key file kept aside: {}", set_aside[i].second.string());
    }
  }
  for (long n = set_aside.empty() ? 0 : set_aside.front().first + 1;; ++n) {
    fs::path aside = key_file;
    aside += n == 0 ? std::string(kAsideTag) : std::string(kAsideTag) + "." + std::to_string(n);
    try {
      detail::rename_without_replacing(key_file, aside);
      return aside;
    } catch (const fs::filesystem_error& error) {
      if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
      if (error.code() != std::errc::file_exists) throw;
    }
  }
}

std::shared_ptr<KeyCache> process_key_cache() {
  static const auto cache = std::make_shared<KeyCache>();
  return cache;
}

}  // namespace

// ---- machine binding -------------------------------------------------------------------------

std::string get_login_name() {
  for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  // No variable set (a service, a container): the password entry of this user, as getpass does.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0') {
    return found->pw_name;
  }
  throw std::runtime_error("no login name: LOGNAME, USER, LNAME and USERNAME are unset");
}

MachineFacts gather_machine_facts() {
  struct utsname info {};
  if (uname(&info) != 0) throw OsError(errno, "");
  MachineFacts facts;
  facts.platform = info.sysname;
  facts.machine = info.machine;
  facts.processor = cpu_model_name();
  facts.username = get_login_name();
  return facts;
}

std::string system_fingerprint_from(const MachineFacts& facts) {
  std::string text;
  text += "platform:" + facts.platform;
  text += "|machine:" + facts.machine;
  text += "|processor:" + facts.processor;
  text += "|username:" + facts.username;
  text += "|app_name:";
  text += kAppId;
  return to_hex(sha256(text));
}

std::string fallback_fingerprint_from(const std::string& platform, const std::string& username) {
  std::string text(kFingerprintPrefix);
  text += platform;
  text += "_";
  text += username;
  return to_hex(sha256(text));
}

std::string _get_system_fingerprint() {
  try {
    return system_fingerprint_from(gather_machine_facts());
  } catch (const std::exception& e) {
    logger()->warn("Failed to generate system fingerprint: {}", e.what());
  }
  return fallback_fingerprint_from(os_platform_name(), get_login_name());
}

std::string fallback_salt_for(const std::string& fingerprint) {
  std::string input(kSaltText);
  input += fingerprint;
  return sha256(input).substr(0, FALLBACK_SALT_LENGTH);
}

std::string _derive_master_key(const std::string& system_fingerprint, const std::string& salt) {
  std::string key(32, '\0');
  if (PKCS5_PBKDF2_HMAC(system_fingerprint.data(), static_cast<int>(system_fingerprint.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        PBKDF2_ITERATIONS, EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
  }
  return key;
}

fs::path _get_fallback_key_path() { return get_config_dir() / FALLBACK_KEY_FILE; }

namespace {

// The Fernet key of the key files written for the facts behind `fingerprint`.
std::string file_key_for(const std::string& fingerprint) {
  std::string master_key = _derive_master_key(fingerprint, fallback_salt_for(fingerprint));
  std::string file_key = fernet::urlsafe_b64encode(master_key);
  OPENSSL_cleanse(master_key.data(), master_key.size());
  return file_key;
}

}  // namespace

// ---- the storage object -------------------------------------------------------------------------

SecureStorage::SecureStorage() : SecureStorage(SecureStorageOptions{nullptr, {}, std::nullopt, process_key_cache()}) {}

SecureStorage::SecureStorage(SecureStorageOptions options) : _options(std::move(options)) {
  _credential_store = _options.credential_store ? _options.credential_store : make_secret_service_credential_store();
  _key_cache = _options.key_cache ? _options.key_cache : std::make_shared<KeyCache>();
  logger()->info("SecureStorage initialized");
}

std::string SecureStorage::_machine_fingerprint() {
  if (_options.machine_facts) return system_fingerprint_from(*_options.machine_facts);
  return _get_system_fingerprint();
}

fs::path SecureStorage::_fallback_path() {
  if (!_options.fallback_key_path.empty()) return _options.fallback_key_path;
  return _get_fallback_key_path();
}

std::string SecureStorage::_get_or_create_encryption_key() {
  // One selection at a time: a second thread waits and then finds the key cached.
  std::lock_guard<std::mutex> lock(_key_cache->mutex);
  if (_key_cache->key) return *_key_cache->key;
  std::string key = get_encryption_key_with_fallback();
  _key_cache->key = key;
  return key;
}

std::optional<std::string> SecureStorage::_get_existing_encryption_key() {
  std::lock_guard<std::mutex> lock(_key_cache->mutex);
  if (_key_cache->key) return _key_cache->key;
  std::optional<std::string> key = _select_key(false);
  _key_cache->key = key;
  return key;
}

void SecureStorage::_save_key_to_fallback(const std::string& key) {
  try {
    const std::string fingerprint = _machine_fingerprint();
    const std::string file_key = file_key_for(fingerprint);

    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["key"] = key;
    document["salt"] = to_hex(fallback_salt_for(fingerprint));
    document["created_at"] = now_seconds();
    document["system_fingerprint"] = fingerprint;
    std::string plain = python_json::dumps_compact(document);
    const std::string token = fernet::Fernet(file_key).encrypt(plain);
    OPENSSL_cleanse(plain.data(), plain.size());

    const fs::path path = _fallback_path();
    // A key file already there is never written over: it may open for other facts (the same user
    // under another login name), and the documents written under its key with it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (const auto aside = set_key_file_aside(path)) {
        logger()->warn("Kept the previous fallback key file as {}", aside->string());
      }
    }
    write_file_atomically(path, token, 0600);
    logger()->info("Encryption key saved to fallback file: {}", path.string());
  } catch (const std::exception& e) {
    logger()->error("Failed to save key to fallback file: {}", e.what());
    throw SecureStorageError(std::string("Fallback key save failed: ") + e.what());
  }
}

namespace {

// The storage key inside one key file's token, when it opens with `file_key` and names
// `fingerprint`. Faults are reported as warnings for the key file itself and only at debug level
// for one set aside, which is expected to belong to other facts.
std::optional<std::string> key_from_token(const std::string& token, const std::string& file_key,
                                          const std::string& fingerprint, bool set_aside) {
  const auto level = set_aside ? spdlog::level::debug : spdlog::level::warn;
  try {
    std::string plain = fernet::Fernet(file_key).decrypt(token);
    if (!is_valid_utf8(plain)) throw Utf8DecodeError("the key document is not valid UTF-8");
    const nlohmann::ordered_json document = python_json::loads(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!document.is_object()) throw std::runtime_error("the key document is not a JSON object");
    const auto stored = document.find("system_fingerprint");
    if (stored == document.end() || !stored->is_string() || stored->get<std::string>() != fingerprint) {
      logger()->log(level, "System fingerprint mismatch - key file may be from different system");
      return std::nullopt;
    }
    const auto key = document.find("key");
    if (key == document.end()) throw std::runtime_error("the key document has no key member");
    if (!key->is_string()) throw std::runtime_error("the key document's key member is not a string");
    return key->get<std::string>();
  } catch (const std::exception& e) {
    logger()->log(level, "Failed to decrypt fallback key file: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> SecureStorage::_load_key_from_fallback() {
  std::optional<std::string> token;
  std::vector<fs::path> set_aside;
  std::string fingerprint;
  std::string file_key;
  try {
    const fs::path path = _fallback_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) throw OsError(errno, path.string());
      logger()->debug("Fallback key file not found");
    } else {
      if (S_ISDIR(st.st_mode)) throw OsError(EISDIR, path.string());
      token = read_file_bytes(path.string());
    }
    set_aside = aside_key_files(path);
    if (!token && set_aside.empty()) return std::nullopt;
    fingerprint = _machine_fingerprint();
    file_key = file_key_for(fingerprint);
  } catch (const std::exception& e) {
    logger()->error("Failed to load key from fallback file: {}", e.what());
    throw SecureStorageError(std::string("Fallback key load failed: ") + e.what());
  }

  if (token) {
    if (auto key = key_from_token(*token, file_key, fingerprint, false)) {
      logger()->info("Encryption key loaded from fallback file");
      return key;
    }
  }
  for (const auto& aside : set_aside) {
    std::string aside_token;
    try {
      aside_token = read_file_bytes(aside.string());
    } catch (const std::exception& e) {
      logger()->debug("Skipped a fallback key file set aside: {}", e.what());
      continue;
    }
    if (auto key = key_from_token(aside_token, file_key, fingerprint, true)) {
      logger()->info("Encryption key loaded from fallback file");
      logger()->info("The key came from the fallback key file kept as {}", aside.string());
      return key;
    }
  }
  return std::nullopt;
}

std::string SecureStorage::get_encryption_key_with_fallback() { return *_select_key(true); }

std::optional<std::string> SecureStorage::_select_key(bool may_create) {
  try {
    // Another process may be making the first key at this very moment (two starts at once): one
    // selection at a time, so the later one finds the key the earlier one made.
    std::optional<ExclusiveFileLock> one_selection_at_a_time;
    try {
      fs::path lock_path = _fallback_path();
      lock_path += ".lock";
      one_selection_at_a_time.emplace(lock_path);
    } catch (const std::exception& e) {
      logger()->warn("Key selection runs without its lock: {}", e.what());
    }

    // A store that could not be read may still hold the key under which the saved documents were
    // written: nothing is written to it in this selection, so that key is never replaced.
    bool store_writable = true;
    std::string store_not_writable_reason;

    // The credential store.
    try {
      CredentialReadResult stored = _credential_store->read(service_name, keyring_username);
      switch (stored.status) {
        case CredentialReadResult::Status::found:
          if (!stored.secret.empty()) {
            fernet::check_key(stored.secret);
            logger()->info("Encryption key retrieved from Secret Service");
            return stored.secret;
          }
          break;
        case CredentialReadResult::Status::not_found:
          break;
        case CredentialReadResult::Status::unavailable:
          store_writable = false;
          store_not_writable_reason = stored.error;
          break;
        case CredentialReadResult::Status::failed:
          store_writable = false;
          store_not_writable_reason =
              "the stored entry could not be read, so it is not overwritten (" + stored.error + ")";
          throw CredentialStoreError(stored.error);
      }
    } catch (const std::exception& e) {
      logger()->warn("Secret Service access failed: {}", e.what());
    }

    // The fallback key file.
    try {
      const std::optional<std::string> key = _load_key_from_fallback();
      if (key && !key->empty()) {
        fernet::check_key(*key);
        logger()->info("Encryption key retrieved from fallback file");
        try {
          if (!store_writable) throw CredentialStoreError(store_not_writable_reason);
          _credential_store->write(service_name, keyring_username, *key);
          logger()->info("Key migrated from fallback to Secret Service");
        } catch (const std::exception& e) {
          logger()->warn("Failed to migrate key to Secret Service: {}", e.what());
        }
        return *key;
      }
    } catch (const std::exception& e) {
      logger()->warn("Fallback key load failed: {}", e.what());
    }

    // A new key. Only what is to be written needs one: no document can open under a key made now,
    // and each new key sets the key file of other facts aside.
    if (!may_create) {
      logger()->info("No encryption key found; none is made to open existing data");
      return std::nullopt;
    }
    logger()->info("Generating new encryption key (keyring and fallback unavailable)");
    const std::string key = fernet::generate_key();
    try {
      if (!store_writable) throw CredentialStoreError(store_not_writable_reason);
      _credential_store->write(service_name, keyring_username, key);
      logger()->info("New key saved to Secret Service");
      return key;
    } catch (const std::exception& e) {
      logger()->warn("Failed to save new key to Secret Service: {}", e.what());
    }
    try {
      _save_key_to_fallback(key);
      logger()->info("New key saved to fallback file");
      return key;
    } catch (const std::exception& e) {
      logger()->error("Failed to save new key to fallback: {}", e.what());
      throw SecureStorageError("Failed to save encryption key to any storage method");
    }
  } catch (const std::exception& e) {
    logger()->error("All key retrieval methods failed: {}", e.what());
    throw SecureStorageError(std::string("Key management failed completely: ") + e.what());
  }
}

// ---- record encryption -----------------------------------------------------------------------

std::string SecureStorage::encrypt_data(const nlohmann::ordered_json& payload) {
  try {
    if (!payload.is_object()) throw TypeError("Expected dict, got " + json_type_name(payload));
    // The key comes first: without one, that is what the caller hears, whatever the map holds.
    const std::string key = _get_or_create_encryption_key();
    const fernet::Fernet cipher(key);
    std::string plain;
    try {
      plain = python_json::dumps_compact(payload);
    } catch (const python_json::UnserializableValue& e) {
      throw TypeError(e.what());
    }
    std::string token = cipher.encrypt(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    logger()->debug("Data encrypted successfully");
    return token;
  } catch (const TypeError& e) {
    logger()->error("Invalid input type for encryption: {}", e.what());
    throw;
  } catch (const std::exception& e) {
    const std::string type = error_type_name(e);
    const std::string message = error_message(e);
    logger()->error("Failed to encrypt data - {}: {}", type, message);
    throw SecureStorageError("Encryption failed (" + type + "): " + message);
  }
}

nlohmann::ordered_json SecureStorage::decrypt_data(std::string_view encrypted_data) {
  try {
    if (encrypted_data.empty()) throw SecureStorageError("Cannot decrypt empty data");
    const std::optional<std::string> key = _get_existing_encryption_key();
    if (!key) {
      throw SecureStorageError("Key management failed completely: no encryption key was found, and none is made "
                               "to read data");
    }
    std::string plain;
    try {
      plain = fernet::Fernet(*key).decrypt(encrypted_data);
    } catch (const fernet::InvalidToken&) {
      plain = _decrypt_with_earlier_key(encrypted_data, *key);
    }
    std::size_t bad = 0;
    if (!is_valid_utf8(plain, &bad)) {
      OPENSSL_cleanse(plain.data(), plain.size());
      throw Utf8DecodeError("invalid UTF-8 byte sequence at position " + std::to_string(bad));
    }
    nlohmann::ordered_json value;
    try {
      value = python_json::loads(plain);
    } catch (...) {
      OPENSSL_cleanse(plain.data(), plain.size());
      throw;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    logger()->debug("Data decrypted successfully");
    return value;
  } catch (const fernet::InvalidToken&) {
    logger()->error("Decryption failed: Encryption key mismatch - data was encrypted with a different key");
    throw SecureStorageError(
        "Encryption key mismatch - the current key cannot decrypt this data. This usually means the "
        "encryption key was regenerated or changed.");
  } catch (const python_json::DecodeError& e) {
    logger()->error("Decryption succeeded but data is not valid JSON: {}", e.what());
    throw SecureStorageError(std::string("Decrypted data is corrupted or invalid JSON: ") + e.what());
  } catch (const std::exception& e) {
    const std::string type = error_type_name(e);
    const std::string message = error_message(e);
    logger()->error("Failed to decrypt data - {}: {}", type, message);
    throw SecureStorageError("Decryption failed (" + type + "): " + message);
  }
}

std::string SecureStorage::_decrypt_with_earlier_key(std::string_view token, const std::string& current) {
  // A record may have been written under a key that a later save set aside: before key creation
  // was one at a time, two first starts could each make and save a key.
  try {
    const fs::path key_file = _fallback_path();
    std::vector<fs::path> files = aside_key_files(key_file);
    if (fs::exists(key_file)) files.insert(files.begin(), key_file);
    // The derivation is slow: only when there is a key file to open with it.
    const std::string fingerprint = files.empty() ? std::string() : _machine_fingerprint();
    const std::string file_key = files.empty() ? std::string() : file_key_for(fingerprint);
    for (const fs::path& file : files) {
      std::string file_token;
      try {
        file_token = read_file_bytes(file.string());
      } catch (const std::exception&) {
        continue;
      }
      const std::optional<std::string> key = key_from_token(file_token, file_key, fingerprint, true);
      if (!key || *key == current) continue;
      try {
        std::string plain = fernet::Fernet(*key).decrypt(token);
        logger()->info("Data opened with an earlier key of this user kept in {}", file.string());
        return plain;
      } catch (const std::exception&) {
        // Not this key, or a key file holding no valid key.
      }
    }
  } catch (const std::exception& e) {
    logger()->debug("Earlier keys could not be tried: {}", e.what());
  }
  throw fernet::InvalidToken();
}

// ---- encrypted document files ----------------------------------------------------------------

void SecureStorage::save_encrypted_session(const nlohmann::ordered_json& session_data,
                                           const std::string& file_path) {
  try {
    if (!session_data.is_object()) {
      throw TypeError("Expected dict for session_data, got " + json_type_name(session_data));
    }
    if (file_path.empty()) throw std::invalid_argument("file_path must be a non-empty string");

    const std::string encrypted_data = encrypt_data(session_data);

    const fs::path path(file_path);
    const fs::path folder = path.parent_path();
    if (!folder.empty()) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) {
        const std::string text = OsError(ec.value(), folder.string()).what();
        if (is_permission_error(ec.value())) {
          throw SecureStorageError("Permission denied creating directory: " + text);
        }
        throw SecureStorageError("Failed to create directory: " + text);
      }
    }

    // The document is replaced through a temporary file and a rename, so a failed write keeps the
    // previous one. A target the user may not write is refused as an in-place write would be.
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0 && is_permission_error(errno)) {
      throw SecureStorageError("Permission denied writing to file: " + std::string(OsError(errno, file_path).what()));
    }
    try {
      write_file_atomically(path, encrypted_data, 0600);
    } catch (const fs::filesystem_error& e) {
      if (is_permission_error(e.code().value())) {
        throw SecureStorageError(std::string("Permission denied writing to file: ") + e.what());
      }
      throw SecureStorageError(std::string("Failed to write to file: ") + e.what());
    }

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) throw SecureStorageError("File was not written correctly");
    logger()->info("Encrypted session data saved to {} ({} bytes)", file_path, static_cast<long long>(st.st_size));
  } catch (const TypeError& e) {
    logger()->error("Invalid input for save_encrypted_session: {}", e.what());
    throw;
  } catch (const std::invalid_argument& e) {
    logger()->error("Invalid input for save_encrypted_session: {}", e.what());
    throw;
  } catch (const SecureStorageError& e) {
    logger()->error("Failed to save encrypted session to {}: {}", file_path, e.what());
    throw;
  } catch (const std::exception& e) {
    const std::string type = error_type_name(e);
    const std::string message = error_message(e);
    logger()->error("Unexpected error saving session to {} - {}: {}", file_path, type, message);
    throw SecureStorageError("Save operation failed for '" + file_path + "' (" + type + "): " + message);
  }
}

std::optional<nlohmann::ordered_json> SecureStorage::load_encrypted_session(const std::string& file_path) {
  try {
    if (file_path.empty()) throw std::invalid_argument("file_path must be a non-empty string");

    struct stat st {};
    if (::stat(file_path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) throw OsError(errno, file_path);
      logger()->debug("Encrypted session file not found: {}", file_path);
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) throw SecureStorageError("Path is not a file: " + file_path);
    const auto file_size = static_cast<std::size_t>(st.st_size);
    if (file_size == 0) {
      logger()->warn("Encrypted session file is empty: {}", file_path);
      return std::nullopt;
    }

    std::string encrypted_data;
    try {
      encrypted_data = read_file_bytes(file_path);
    } catch (const OsError& e) {
      if (is_permission_error(e.code)) throw SecureStorageError(std::string("Permission denied reading file: ") + e.what());
      throw SecureStorageError(std::string("Failed to read file: ") + e.what());
    }
    if (encrypted_data.size() != file_size) throw SecureStorageError("File read incomplete");

    nlohmann::ordered_json session_data = decrypt_data(encrypted_data);
    logger()->info("Encrypted session data loaded from {} ({} bytes)", file_path, file_size);
    return session_data;
  } catch (const std::invalid_argument& e) {
    logger()->error("Invalid input for load_encrypted_session: {}", e.what());
    throw;
  } catch (const SecureStorageError& e) {
    logger()->error("Failed to load encrypted session from {}: {}", file_path, e.what());
    throw SecureStorageError("Cannot load session file '" + file_path + "': " + e.what());
  } catch (const std::exception& e) {
    const std::string type = error_type_name(e);
    const std::string message = error_message(e);
    logger()->error("Unexpected error loading session from {} - {}: {}", file_path, type, message);
    throw SecureStorageError("Load operation failed for '" + file_path + "' (" + type + "): " + message);
  }
}

std::unique_ptr<SecureStorage> create_secure_storage() { return std::make_unique<SecureStorage>(); }

void save_session_securely(const nlohmann::ordered_json& session_data, const std::string& file_path) {
  create_secure_storage()->save_encrypted_session(session_data, file_path);
}

std::optional<nlohmann::ordered_json> load_session_securely(const std::string& file_path) {
  return create_secure_storage()->load_encrypted_session(file_path);
}

}  // namespace quillora

#include "auth/file_storage.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "core/app_paths.h"
#include "core/logger_service.h"

namespace quillora {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("auth.user_storage");
  return instance;
}

// One lock per document file, shared by every store object that works on it.
std::shared_ptr<std::mutex> lock_for(const std::string& file_path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  std::string key = file_path;
  if (!file_path.empty()) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(file_path, error);
    if (!error) key = absolute.lexically_normal().string();
  }
  std::lock_guard lock(registry_mutex);
  auto& entry = registry[key];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

std::string default_path() { return get_config_path("quillora_auth_token").string(); }

// The document as a map; nullopt for no file, an empty file or an empty map. Another JSON value
// than an object is read as an unreadable document.
std::optional<nlohmann::ordered_json> load_items(SecureStorage& storage, const std::string& file_path) {
  auto document = storage.load_encrypted_session(file_path);
  if (!document || (document->is_object() && document->empty())) return std::nullopt;
  if (!document->is_object()) throw SecureStorageError("Session document is not a JSON object");
  return document;
}

}  // namespace

SecureFileStorage::SecureFileStorage(std::optional<std::string> path)
    : SecureFileStorage(std::move(path), std::make_unique<SecureStorage>()) {}

SecureFileStorage::SecureFileStorage(std::optional<std::string> path, std::unique_ptr<SecureStorage> storage)
    : file_path(path ? std::move(*path) : default_path()), secure_storage(std::move(storage)) {
  logger()->info("SecureFileStorage initialized with encryption");
}

std::optional<std::string> SecureFileStorage::get_item(const std::string& key) {
  const auto file_lock = lock_for(file_path);
  std::lock_guard lock(*file_lock);
  try {
    const auto items = load_items(*secure_storage, file_path);
    if (!items) return std::nullopt;
    const auto it = items->find(key);
    if (it == items->end()) return std::nullopt;
    if (!it->is_string()) {
      logger()->error("Unexpected error loading session data: {}", "the item is not text");
      return std::nullopt;
    }
    return it->get<std::string>();
  } catch (const SecureStorageError& e) {
    logger()->error("Failed to load encrypted session data: {}", e.what());
  } catch (const std::exception& e) {
    logger()->error("Unexpected error loading session data: {}", e.what());
  }
  return std::nullopt;
}

void SecureFileStorage::set_item(const std::string& key, const std::string& value) {
  const auto file_lock = lock_for(file_path);
  std::lock_guard lock(*file_lock);
  try {
    nlohmann::ordered_json items = nlohmann::ordered_json::object();
    try {
      if (auto loaded = load_items(*secure_storage, file_path)) items = std::move(*loaded);
    } catch (const SecureStorageError&) {
      // The storage layer has logged it; the unreadable document is replaced.
    }
    items[key] = value;
    secure_storage->save_encrypted_session(items, file_path);
    logger()->debug("Encrypted session data saved for key: {}", key);
  } catch (const SecureStorageError& e) {
    logger()->error("Failed to save encrypted session data: {}", e.what());
  } catch (const std::exception& e) {
    logger()->error("Unexpected error saving session data: {}", e.what());
  }
}

SecureFileStorage::RemoveResult SecureFileStorage::remove_item(const std::string& key) {
  const auto file_lock = lock_for(file_path);
  std::lock_guard lock(*file_lock);
  try {
    nlohmann::ordered_json items = nlohmann::ordered_json::object();
    try {
      if (auto loaded = load_items(*secure_storage, file_path)) items = std::move(*loaded);
    } catch (const SecureStorageError&) {
      return RemoveResult::Unreadable;
    }
    if (!items.contains(key)) return RemoveResult::Absent;
    items.erase(key);
    if (!items.empty()) {
      secure_storage->save_encrypted_session(items, file_path);
    } else if (std::filesystem::exists(file_path)) {
      std::filesystem::remove(file_path);
      logger()->debug("Empty session file removed");
    }
    logger()->debug("Encrypted session data updated, removed key: {}", key);
    return RemoveResult::Removed;
  } catch (const SecureStorageError& e) {
    logger()->error("Failed to remove encrypted session data: {}", e.what());
  } catch (const std::exception& e) {
    logger()->error("Unexpected error removing session data: {}", e.what());
  }
  return RemoveResult::Failed;
}

bool SecureFileStorage::delete_document() {
  const auto file_lock = lock_for(file_path);
  std::lock_guard lock(*file_lock);
  std::error_code error;
  std::filesystem::remove(file_path, error);
  if (error) {
    logger()->error("Unexpected error removing session data: {}", error.message());
    return false;
  }
  logger()->debug("Unreadable session file removed");
  return true;
}

}  // namespace quillora

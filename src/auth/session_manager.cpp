#include "auth/session_manager.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "core/logger_service.h"
#include "core/python_json.h"

namespace quillora {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("auth.user_storage");
  return instance;
}

constexpr const char* SESSION_KEY = "session";

void write_json(const nlohmann::ordered_json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += python_json::dumps_compact(nlohmann::ordered_json(key));
        out += ": ";
        write_json(member, out);
      }
      out += '}';
      break;
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        write_json(element, out);
      }
      out += ']';
      break;
    }
    default:
      out += python_json::dumps_compact(value);
  }
}

// A member the session object must have; its value is copied as it is (null included).
const nlohmann::ordered_json& required(const nlohmann::ordered_json& object, const char* name, const char* owner) {
  const auto it = object.find(name);
  if (it == object.end()) throw std::out_of_range(std::string(owner) + " has no attribute '" + name + "'");
  return *it;
}

nlohmann::ordered_json optional_member(const nlohmann::ordered_json& object, const char* name,
                                       nlohmann::ordered_json fallback) {
  const auto it = object.find(name);
  return it == object.end() ? fallback : *it;
}

// Reads the record from the session object in the record's member order; throws std::out_of_range
// for a value it lacks.
nlohmann::ordered_json build_record(const nlohmann::ordered_json& session) {
  if (!session.is_object()) throw std::out_of_range("the session is not an object");
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["access_token"] = required(session, "access_token", "Session");
  record["refresh_token"] = required(session, "refresh_token", "Session");
  record["expires_at"] = optional_member(session, "expires_at", nullptr);
  record["token_type"] = required(session, "token_type", "Session");
  const nlohmann::ordered_json user = optional_member(session, "user", nullptr);
  if (user.is_null()) {
    record["user"] = nullptr;
  } else {
    if (!user.is_object()) throw std::out_of_range("the session's user is not an object");
    nlohmann::ordered_json stored = nlohmann::ordered_json::object();
    stored["id"] = required(user, "id", "User");
    stored["email"] = optional_member(user, "email", nullptr);
    stored["user_metadata"] = optional_member(user, "user_metadata", nlohmann::ordered_json::object());
    record["user"] = std::move(stored);
  }
  return record;
}

bool is_missing_text(const nlohmann::ordered_json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty();
}

}  // namespace

std::string session_record_text(const nlohmann::ordered_json& record) {
  std::string out;
  write_json(record, out);
  return out;
}

std::string format_expiration_timestamp(std::int64_t expires_at) {
  std::string error;
  const std::time_t seconds = static_cast<std::time_t>(expires_at);
  std::tm local{};
  ::tzset();
  errno = 0;
  if (::localtime_r(&seconds, &local) == nullptr) {
    error = std::strerror(errno != 0 ? errno : EOVERFLOW);
  } else if (local.tm_year + 1900 < 1 || local.tm_year + 1900 > 9999) {
    error = "year " + std::to_string(static_cast<long long>(local.tm_year) + 1900) + " is out of range";
  } else {
    char text[32];
    if (std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) > 0) return text;
    error = "the time could not be formatted";
  }
  logger()->warn("Failed to format expiration timestamp {}: {}", expires_at, error);
  return std::to_string(expires_at) + " (invalid timestamp)";
}

SessionManager::SessionManager(std::shared_ptr<SecureFileStorage> storage_, std::shared_ptr<void> supabase_client)
    : storage(std::move(storage_)), supabase(std::move(supabase_client)) {
  logger()->info("SessionManager initialized with encrypted storage");
}

void SessionManager::save_session(const nlohmann::ordered_json& session) {
  if (session.is_null()) {
    logger()->warn("Attempted to save empty session");
    return;
  }
  nlohmann::ordered_json record;
  try {
    record = build_record(session);
  } catch (const std::exception& e) {
    logger()->error("Session object missing required attributes: {}", e.what());
    return;
  }
  try {
    storage->set_item(SESSION_KEY, session_record_text(record));
    std::string when = "None";
    if (record["expires_at"].is_number_integer()) {
      when = format_expiration_timestamp(record["expires_at"].get<std::int64_t>());
    } else if (record["expires_at"].is_number()) {
      when = format_expiration_timestamp(static_cast<std::int64_t>(record["expires_at"].get<double>()));
    }
    const auto marker = [](const nlohmann::ordered_json& token) {
      return token.is_string() && !token.get_ref<const std::string&>().empty() ? "" : "None";
    };
    logger()->info("Session saved - Access: {}..., Refresh: {}..., expires_at: {}", marker(record["access_token"]),
                   marker(record["refresh_token"]), when);
  } catch (const SecureStorageError& e) {
    logger()->error("Failed to save session to encrypted storage: {}", e.what());
  } catch (const std::exception& e) {
    logger()->error("Unexpected error saving session: {}", e.what());
  }
}

std::optional<nlohmann::ordered_json> SessionManager::get_cached_session() {
  try {
    const auto text = storage->get_item(SESSION_KEY);
    if (!text || text->empty()) return std::nullopt;
    nlohmann::ordered_json record;
    try {
      // The storage layer's reader describes a fault by position only, never by the text.
      record = python_json::loads(*text);
    } catch (const python_json::DecodeError& e) {
      logger()->error("Failed to parse session data: {}", e.what());
      storage->remove_item(SESSION_KEY);
      return std::nullopt;
    }
    if (!record.is_object()) throw std::runtime_error("the session record is not a JSON object");
    if (is_missing_text(record, "refresh_token")) {
      logger()->warn("Cached session is missing a refresh token");
      return std::nullopt;
    }
    return record;
  } catch (const std::exception& e) {
    logger()->error("Failed to read cached session: {}", e.what());
  }
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> SessionManager::restore_session() {
  try {
    const auto record = get_cached_session();
    if (!record) {
      logger()->debug("No saved session found");
      return std::nullopt;
    }
    const auto user = record->find("user");
    if (user == record->end() || !user->is_object() || user->empty()) {
      logger()->warn("Cached session has no user metadata");
      return std::nullopt;
    }
    const auto expires_at = record->find("expires_at");
    if (expires_at != record->end() && expires_at->is_number() && expires_at->get<double>() != 0) {
      std::string email = "unknown";
      if (const auto it = user->find("email"); it != user->end()) {
        email = it->is_string() ? it->get<std::string>() : it->is_null() ? "None" : it->dump();
      }
      const auto seconds = expires_at->is_number_integer() ? expires_at->get<std::int64_t>()
                                                           : static_cast<std::int64_t>(expires_at->get<double>());
      logger()->info("Loaded cached session for {}, expires_at: {}", email, format_expiration_timestamp(seconds));
    }
    return *user;
  } catch (const std::exception& e) {
    logger()->error("Failed to read cached session: {}", e.what());
  }
  return std::nullopt;
}

bool SessionManager::clear_session() {
  try {
    switch (storage->remove_item(SESSION_KEY)) {
      case SecureFileStorage::RemoveResult::Removed:
      case SecureFileStorage::RemoveResult::Absent:
        logger()->info("Session cleared successfully");
        return true;
      case SecureFileStorage::RemoveResult::Unreadable:
        // A document that cannot be read any more can hold nothing usable; without this the old
        // file would outlive the sign-out.
        if (storage->delete_document()) {
          logger()->info("Session cleared successfully");
          return true;
        }
        logger()->error("Failed to clear session: {}", "the unreadable session file could not be deleted");
        return false;
      case SecureFileStorage::RemoveResult::Failed:
        logger()->error("Failed to clear session: {}", "the session could not be removed from storage");
        return false;
    }
  } catch (const std::exception& e) {
    logger()->error("Failed to clear session: {}", e.what());
  }
  return false;
}

bool SessionManager::has_session() {
  try {
    return storage->get_item(SESSION_KEY).has_value();
  } catch (const std::exception& e) {
    logger()->error("Failed to check session existence: {}", e.what());
  }
  return false;
}

}  // namespace quillora

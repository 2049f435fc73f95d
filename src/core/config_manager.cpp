#include "core/config_manager.h"

#include <system_error>
#include <vector>

#include "core/app_paths.h"
#include "core/atomic_file.h"
#include "core/logger_service.h"
#include "core/python_json.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("utils.config_manager");
  return instance;
}

std::vector<std::string> split_key(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

const char* type_name(const ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "list";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Python's truth value of a JSON value.
bool truthy(const ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return !value.empty();
  }
}

// A value as Python's str() shows it in a log line.
std::string display_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return python_json::dumps_compact(value);
}

}  // namespace

std::string dump_settings_document(const nlohmann::ordered_json& document) {
  return python_json::dumps_indented(document, 2);
}

ConfigManager::ConfigManager(const std::string& config_filename)
    : config_file(get_config_path(config_filename)) {
  load();
}

void ConfigManager::load() {
  std::lock_guard lock(_mutex);
  _unreadable_file_pending = false;
  try {
    if (!fs::exists(config_file)) {
      _config = ordered_json::object();
      logger()->info("No config file found, starting with empty config");
      return;
    }
    // Read as Python reads it, so that a file a Python tool accepts is never set aside here; a
    // document nested too deeply counts as unreadable.
    _config = python_json::loads(read_private_file(config_file));
    logger()->info("Loaded configuration from {}", config_file.string());
  } catch (const std::exception& error) {
    logger()->error("Failed to load configuration: {}", error.what());
    _config = ordered_json::object();
    std::error_code ec;
    _unreadable_file_pending = fs::exists(config_file, ec) || ec;
  }
}

bool ConfigManager::save() {
  std::lock_guard lock(_mutex);
  return _save_locked();
}

bool ConfigManager::_save_locked() {
  try {
    detail::create_private_directories(config_file.parent_path());
    if (_unreadable_file_pending) {
      // Keep the file that could not be loaded instead of writing over it.
      if (const auto aside = move_aside(config_file, ".corrupt")) {
        logger()->warn("Moved unreadable configuration aside to {}", aside->string());
      }
      _unreadable_file_pending = false;
    }
    write_file_atomically(config_file, dump_settings_document(_config), 0600);
    logger()->debug("Saved configuration");
    return true;
  } catch (const std::exception& error) {
    logger()->error("Failed to save configuration: {}", error.what());
    return false;
  }
}

nlohmann::ordered_json ConfigManager::_get_locked(const std::string& key,
                                                  const nlohmann::ordered_json& default_value) const {
  const ordered_json* current = &_config;
  for (const auto& part : split_key(key)) {
    if (!current->is_object()) return default_value;
    auto found = current->find(part);
    if (found == current->end()) return default_value;
    current = &*found;
  }
  return *current;
}

nlohmann::json ConfigManager::get(const std::string& key, const nlohmann::json& default_value) const {
  std::lock_guard lock(_mutex);
  return nlohmann::json(_get_locked(key, ordered_json(default_value)));
}

bool ConfigManager::_set_locked(const std::string& key, const nlohmann::ordered_json& value) {
  const auto parts = split_key(key);
  // Check the whole path first, so that a failure changes nothing.
  const ordered_json* probe = &_config;
  std::string walked;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!probe->is_object()) {
      logger()->error("Failed to set config key '{}': the value at '{}' is a {}, not an object", key,
                      walked.empty() ? std::string("(top level)") : walked, type_name(*probe));
      return false;
    }
    if (i + 1 == parts.size()) break;
    auto found = probe->find(parts[i]);
    if (found == probe->end()) break;  // the rest of the path is created new
    walked += (walked.empty() ? "" : ".") + parts[i];
    probe = &*found;
  }

  ordered_json* current = &_config;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (current->find(parts[i]) == current->end()) (*current)[parts[i]] = ordered_json::object();
    current = &(*current)[parts[i]];
  }
  (*current)[parts.back()] = value;
  return _save_locked();
}

bool ConfigManager::set(const std::string& key, const nlohmann::json& value) {
  std::lock_guard lock(_mutex);
  return _set_locked(key, ordered_json(value));
}

namespace {
std::string text_or_empty(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}
}  // namespace

std::string ConfigManager::get_hotkey() const { return text_or_empty(get("hotkey.key", "F9")); }
bool ConfigManager::set_hotkey(const std::string& hotkey) { return set("hotkey.key", hotkey); }

std::string ConfigManager::get_typing_method() const { return text_or_empty(get("typing.method", "clipboard")); }
bool ConfigManager::set_typing_method(const std::string& method) { return set("typing.method", method); }

std::string ConfigManager::get_transcription_model() const {
  return text_or_empty(get("transcription.model", "gemini-3-flash-enhanced"));
}
bool ConfigManager::set_transcription_model(const std::string& model) { return set("transcription.model", model); }

std::string ConfigManager::get_glossary() const { return text_or_empty(get("transcription.glossary", "")); }
bool ConfigManager::set_glossary(const std::string& glossary) { return set("transcription.glossary", glossary); }

bool ConfigManager::is_first_run(const std::string& version) const {
  std::lock_guard lock(_mutex);
  const ordered_json first_run = _get_locked("firstRun", ordered_json::object());
  if (!first_run.is_object()) {
    logger()->error("Failed to check first run status for {}: firstRun is a {}, not an object", version,
                    type_name(first_run));
    return false;
  }
  auto found = first_run.find(version);
  const bool done = found != first_run.end() && truthy(*found);
  const bool result = !done;
  logger()->debug("First run check for {}: {}", version, result ? "True" : "False");
  return result;
}

bool ConfigManager::mark_first_run_complete(const std::string& version) {
  std::lock_guard lock(_mutex);
  ordered_json first_run = _get_locked("firstRun", ordered_json::object());
  if (!first_run.is_object()) {
    logger()->error("Failed to mark first run complete for {}: firstRun is a {}, not an object", version,
                    type_name(first_run));
    return false;
  }
  first_run[version] = true;
  const bool result = _set_locked("firstRun", first_run);
  if (result) {
    logger()->info("Marked first run complete for version: {}", version);
  } else {
    logger()->error("Failed to mark first run complete for version: {}", version);
  }
  return result;
}

bool ConfigManager::migrate_device_config(const std::optional<std::filesystem::path>& old_config_path) {
  std::lock_guard lock(_mutex);
  fs::path legacy;
  try {
    legacy = old_config_path ? *old_config_path : fs::weakly_canonical(get_executable_dir() / ".device_config.json");
    if (!fs::exists(legacy)) return true;

    const ordered_json old_config = python_json::loads(read_whole_file(legacy));
    bool has_selection = false;
    if (old_config.is_object()) {
      has_selection = old_config.contains("selected_device_id");
    } else if (old_config.is_array()) {
      for (const auto& item : old_config) {
        if (item == "selected_device_id") throw std::runtime_error("list indices must be integers or slices, not str");
      }
    } else if (old_config.is_string()) {
      if (old_config.get_ref<const std::string&>().find("selected_device_id") != std::string::npos) {
        throw std::runtime_error("string indices must be integers");
      }
    } else {
      throw std::runtime_error(std::string("argument of type '") + type_name(old_config) + "' is not iterable");
    }

    if (has_selection) {
      const ordered_json& value = old_config["selected_device_id"];
      // Only a saved value lets the legacy file go; otherwise the choice would be lost.
      if (!_set_locked("device.selected_device_id", value)) {
        throw std::runtime_error("the device selection could not be saved");
      }
      logger()->info("Migrated device selection: {}", display_text(value));
    }

    fs::path backup = legacy;
    backup.replace_extension(".json.backup");
    detail::rename_without_replacing(legacy, backup);
    logger()->info("Migrated device config (backed up to {})", backup.string());
    return true;
  } catch (const std::exception& error) {
    logger()->error("Failed to migrate device configuration: {}", error.what());
    return false;
  }
}

}  // namespace quillora

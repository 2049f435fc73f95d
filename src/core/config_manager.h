#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

// The user's settings document config/quillora_config.json, read once and then kept in memory.
// Values are read and written by dotted keys ("hotkey.key"); every write saves the whole document.
// Safe to use from several threads.
namespace quillora {

class ConfigManager {
 public:
  explicit ConfigManager(const std::string& config_filename = "quillora_config.json");

  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Replaces the in-memory document from the file (the constructor runs it).
  void load();
  // Writes the whole document; false (logged) on failure.
  bool save();

  // The value at the key's path (a copy), or `default_value` when the path leads nowhere.
  nlohmann::json get(const std::string& key, const nlohmann::json& default_value = nullptr) const;
  // Stores `value` at the key's path, then saves; returns the save's result.
  bool set(const std::string& key, const nlohmann::json& value);

  // Typed accessors; a stored value that is not text reads as the empty text.
  std::string get_hotkey() const;
  bool set_hotkey(const std::string& hotkey);
  std::string get_typing_method() const;
  bool set_typing_method(const std::string& method);
  std::string get_transcription_model() const;
  bool set_transcription_model(const std::string& model);
  std::string get_glossary() const;
  bool set_glossary(const std::string& glossary);

  // Moves `selected_device_id` of the legacy file (default: .device_config.json beside the
  // executable) into device.selected_device_id. True when there was nothing to do or it finished.
  bool migrate_device_config(const std::optional<std::filesystem::path>& old_config_path = std::nullopt);

  bool is_first_run(const std::string& version) const;
  bool mark_first_run_complete(const std::string& version);

  // The full path of the settings file.
  const std::filesystem::path config_file;

 private:
  bool _save_locked();
  bool _set_locked(const std::string& key, const nlohmann::ordered_json& value);
  nlohmann::ordered_json _get_locked(const std::string& key, const nlohmann::ordered_json& default_value) const;

  mutable std::recursive_mutex _mutex;
  nlohmann::ordered_json _config;
  // The file on disk could not be loaded; it is moved aside before the first save replaces it.
  bool _unreadable_file_pending = false;
};

// The settings document as text, laid out like Python's json.dump(doc, f, indent=2, ensure_ascii=True).
std::string dump_settings_document(const nlohmann::ordered_json& document);

}  // namespace quillora

#include "input/hotkey_listener.h"

#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/ascii_text.h"
#include "core/logger_service.h"

namespace quillora {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("utils.hotkey_listener");
  return instance;
}

std::string strip(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// The single code point of a UTF-8 text, if it is exactly one.
std::optional<char32_t> single_character(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const unsigned char c = static_cast<unsigned char>(text[0]);
  const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (length == 0 || text.size() != length) return std::nullopt;
  char32_t value = length == 1 ? c : length == 2 ? (c & 0x1f) : length == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[i]);
    if ((next >> 6) != 2) return std::nullopt;
    value = (value << 6) | (next & 0x3f);
  }
  return value;
}

// Windows virtual-key codes that a bracketed pattern part may name, as X key symbols.
std::optional<std::uint32_t> keysym_for_virtual_key(int code) {
  if (code >= 112 && code <= 135) return XK_F1 + (code - 112);  // F1..F24
  if (code >= 0x30 && code <= 0x39) return XK_0 + (code - 0x30);
  if (code >= 0x41 && code <= 0x5a) return XK_a + (code - 0x41);
  switch (code) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0d: return XK_Return;
    case 0x1b: return XK_Escape;
    case 0x20: return XK_space;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2d: return XK_Insert;
    case 0x2e: return XK_Delete;
    default: return std::nullopt;
  }
}

std::optional<std::uint32_t> keysym_for_bracketed_name(const std::string& name) {
  static const std::map<std::string, std::uint32_t> names = {
      {"space", XK_space}, {"tab", XK_Tab}, {"enter", XK_Return}, {"esc", XK_Escape}};
  if (auto it = names.find(name); it != names.end()) return it->second;
  if (name.size() >= 2 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
      name.size() <= 3) {
    const int number = std::stoi(name.substr(1));
    if (number >= 1 && number <= 24) return XK_F1 + (number - 1);
  }
  return std::nullopt;
}

// One key of a pattern: Ctrl, Alt, or a key by its symbol (characters lower-cased).
struct PatternKey {
  enum class Kind { Control, Alt, Symbol } kind;
  std::uint32_t keysym = 0;

  bool matches(const KeyEvent& event) const {
    switch (kind) {
      case Kind::Control: return event.is_control();
      case Kind::Alt: return event.is_alt();
      case Kind::Symbol: {
        // Keys that type a character match by that character (as typed without modifiers).
        const char32_t character = event.character();
        const std::uint32_t symbol = character ? keysym_for_character(character) : event.keysym;
        return symbol == keysym;
      }
    }
    return false;
  }
};

class HotkeyPatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a pattern; throws HotkeyPatternError whose text is the refused part (or the whole
// pattern when its last part is empty).
std::vector<PatternKey> parse_pattern(const std::string& pattern) {
  if (pattern.empty() || pattern.back() == '+') throw HotkeyPatternError(pattern);
  std::vector<PatternKey> keys;
  for (const std::string& part : split(pattern, '+')) {
    if (part == "<ctrl>") {
      keys.push_back({PatternKey::Kind::Control});
      continue;
    }
    if (part == "<alt>") {
      keys.push_back({PatternKey::Kind::Alt});
      continue;
    }
    if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
      const std::string inner = part.substr(1, part.size() - 2);
      std::optional<std::uint32_t> keysym;
      if (std::all_of(inner.begin(), inner.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
          inner.size() <= 4) {
        keysym = keysym_for_virtual_key(std::stoi(inner));
      } else {
        keysym = keysym_for_bracketed_name(ascii_lowercase(inner));
      }
      if (!keysym) throw HotkeyPatternError(part);
      keys.push_back({PatternKey::Kind::Symbol, *keysym});
      continue;
    }
    if (auto character = single_character(part)) {
      const std::uint32_t keysym = keysym_for_character(*character);
      if (!keysym) throw HotkeyPatternError(part);
      keys.push_back({PatternKey::Kind::Symbol, keysym});
      continue;
    }
    throw HotkeyPatternError(part);
  }
  return keys;
}

}  // namespace

// The installed keyboard hook of one pattern: a key event source and the set of held pattern keys.
class HotkeyHook {
 public:
  HotkeyHook(const std::string& pattern, HotkeyListener::Callback activate,
             const KeyEventSourceFactory& factory)
      : _state(std::make_shared<State>()) {
    _state->keys = parse_pattern(pattern);
    _state->held.assign(_state->keys.size(), false);
    _state->activate = std::move(activate);
    _source = factory ? factory() : make_x11_key_event_source();
    if (!_source) throw KeyEventSourceError("no key event source");
  }

  void start() {
    // The handler owns the matching state; the source's thread may outlive a hook stopped from
    // inside the callback.
    _source->start([state = _state](const KeyEvent& event) { state->handle(event); });
  }

  void stop() {
    _state->stopped = true;
    _source->stop();
  }

 private:
  struct State {
    std::vector<PatternKey> keys;
    std::vector<bool> held;
    HotkeyListener::Callback activate;
    std::atomic<bool> stopped{false};

    void handle(const KeyEvent& event) {
      if (event.injected || stopped) return;
      bool fire = false;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i].matches(event)) continue;
        if (!event.press) {
          held[i] = false;
        } else if (!held[i]) {
          held[i] = true;
          // A repeat re-adds a key whose auto-repeat release came first, but is no new press.
          fire = fire || !event.repeat;
        }
      }
      if (!fire || !std::all_of(held.begin(), held.end(), [](bool h) { return h; })) return;
      try {
        activate();
      } catch (const std::exception& error) {
        logger()->error("Hotkey callback failed: {}", error.what());
      } catch (...) {
        logger()->error("Hotkey callback failed with an unknown error");
      }
    }
  };

  std::shared_ptr<State> _state;
  std::unique_ptr<KeyEventSource> _source;
};

const std::map<std::string, int> HotkeyListener::DEFAULT_HOTKEY_MAP = {
    {"F1", 112}, {"F2", 113}, {"F3", 114}, {"F4", 115},  {"F5", 116},  {"F6", 117},
    {"F7", 118}, {"F8", 119}, {"F9", 120}, {"F10", 121}, {"F11", 122}, {"F12", 123}};

HotkeyListener::HotkeyListener(Callback callback, const nlohmann::json& hotkey,
                               KeyEventSourceFactory key_source_factory)
    : hotkey_callback(std::move(callback)), _key_source_factory(std::move(key_source_factory)) {
  update_hotkey(hotkey);
}

HotkeyListener::~HotkeyListener() { stop(); }

HotkeyListener::HotkeyConfig HotkeyListener::config_for(const std::string& pattern) {
  return {{pattern, [this] { on_activate(); }}};
}

HotkeyListener::HotkeyConfig HotkeyListener::_parse_hotkey(const nlohmann::json& value) {
  if (!value.is_string()) throw std::invalid_argument("the hotkey is not text");
  const std::string normalized = upper(strip(value.get<std::string>()));
  const auto code_pattern = [](int code) { return "<" + std::to_string(code) + ">"; };
  if (auto it = DEFAULT_HOTKEY_MAP.find(normalized); it != DEFAULT_HOTKEY_MAP.end()) {
    return config_for(code_pattern(it->second));
  }
  if (normalized.find('+') != std::string::npos) {
    std::vector<std::string> parts = split(normalized, '+');
    for (auto& part : parts) part = strip(part);
    if (parts.size() == 2 && (parts[0] == "CTRL" || parts[0] == "ALT")) {
      const std::string modifier = parts[0] == "CTRL" ? "<ctrl>+" : "<alt>+";
      if (auto it = DEFAULT_HOTKEY_MAP.find(parts[1]); it != DEFAULT_HOTKEY_MAP.end()) {
        return config_for(modifier + code_pattern(it->second));
      }
      return config_for(modifier + ascii_lowercase(parts[1]));
    }
  }
  logger()->warn("Could not parse hotkey '{}', falling back to F9", normalized);
  return config_for(code_pattern(DEFAULT_HOTKEY_MAP.at("F9")));
}

bool HotkeyListener::update_hotkey(const nlohmann::json& value) {
  const std::string given = value.is_string() ? value.get<std::string>() : value.dump();
  _stop_listener();
  std::unique_lock lock(_mutex);
  try {
    hotkey_string = given;
    hotkey_config = _parse_hotkey(value);
  } catch (const std::exception& error) {
    logger()->error("Failed to update hotkey to '{}': {}", given, error.what());
    hotkey_string = "F9";
    hotkey_config = config_for("<120>");
    return false;
  }
  const std::string pattern = hotkey_config.begin()->first;
  bool installed = true;
  bool stopped = false;
  {
    std::lock_guard stop_lock(_stop_event.mutex);
    stopped = _stop_event.set;
  }
  if (_running && !stopped) {
    installed = install_locked_pattern(pattern, lock);
  } else {
    // Not running yet (or any more): still tell the caller now whether the hook will take it.
    try {
      parse_pattern(pattern);
    } catch (const HotkeyPatternError& error) {
      logger()->error("Hotkey '{}' cannot be installed: {}", given, error.what());
      installed = false;
    }
  }
  if (!installed) return false;
  logger()->info("Updated hotkey to: {}", given);
  return true;
}

bool HotkeyListener::install_locked_pattern(const std::string& pattern,
                                            std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<HotkeyHook> old = std::move(_listener);
  _listener.reset();
  if (old) {
    lock.unlock();  // stopping waits for the hook's thread, which may be in the callback
    old->stop();
    lock.lock();
    logger()->debug("Stopped hotkey listener");
  }
  try {
    auto hook = std::make_shared<HotkeyHook>(pattern, hotkey_config.begin()->second,
                                             _key_source_factory);
    hook->start();
    _listener = hook;
    logger()->debug("Started hotkey listener for: {}", hotkey_string);
    return true;
  } catch (const std::exception& error) {
    logger()->error("Failed to start hotkey listener: {}", error.what());
    return false;
  }
}

bool HotkeyListener::_start_listener() {
  std::unique_lock lock(_mutex);
  if (hotkey_config.empty()) return false;
  return install_locked_pattern(hotkey_config.begin()->first, lock);
}

void HotkeyListener::_stop_listener() {
  std::shared_ptr<HotkeyHook> hook;
  {
    std::lock_guard lock(_mutex);
    hook = std::move(_listener);
    _listener.reset();
  }
  if (!hook) return;
  try {
    hook->stop();
    logger()->debug("Stopped hotkey listener");
  } catch (const std::exception& error) {
    logger()->error("Error stopping hotkey listener: {}", error.what());
  }
}

void HotkeyListener::start() {
  std::lock_guard lock(_mutex);
  if (_thread.joinable() || _running) return;
  {
    std::lock_guard stop_lock(_stop_event.mutex);
    if (_stop_event.set) return;  // a stopped listener is not started again
  }
  _running = true;
  _thread = std::thread([this] { run(); });
}

void HotkeyListener::run() {
  _start_listener();
  // Sleeps until stop() sets the event: an idle client wakes no thread on a timer.
  std::unique_lock lock(_stop_event.mutex);
  _stop_event.changed.wait(lock, [this] { return _stop_event.set; });
}

void HotkeyListener::stop() {
  {
    std::lock_guard lock(_stop_event.mutex);
    _stop_event.set = true;
  }
  _stop_event.changed.notify_all();
  _stop_listener();
  std::thread thread;
  {
    std::lock_guard lock(_mutex);
    thread = std::move(_thread);
  }
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  // The listener thread may have installed its first hook after the stop above.
  _stop_listener();
  std::lock_guard lock(_mutex);
  _running = false;
}

void HotkeyListener::on_activate() {
  Callback callback;
  {
    std::lock_guard lock(_mutex);
    callback = hotkey_callback;
  }
  if (callback) callback();
}

std::string HotkeyListener::current_hotkey_string() const {
  std::lock_guard lock(_mutex);
  return hotkey_string;
}

std::string HotkeyListener::current_pattern() const {
  std::lock_guard lock(_mutex);
  return hotkey_config.empty() ? std::string() : hotkey_config.begin()->first;
}

bool HotkeyListener::has_active_hook() const {
  std::lock_guard lock(_mutex);
  return _listener != nullptr;
}

}  // namespace quillora

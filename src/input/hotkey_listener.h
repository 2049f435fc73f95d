#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/key_event_source.h"

namespace quillora {

class HotkeyHook;

// Watches the whole desktop for one key combination (a hotkey string such as "F9" or "Ctrl+R")
// and calls the callback once per press, on the hook's own thread. Keys are only observed, never
// taken away from the focused application; keys this process sends itself never count.
class HotkeyListener {
 public:
  using Callback = std::function<void()>;
  // Pattern text ("<120>", "<ctrl>+r", ...) -> activation.
  using HotkeyConfig = std::map<std::string, Callback>;

  // Function-key names and the (Windows) virtual-key codes the patterns use for them.
  static const std::map<std::string, int> DEFAULT_HOTKEY_MAP;

  // No hook runs before start(). `key_source_factory` defaults to the X11 source.
  explicit HotkeyListener(Callback hotkey_callback, const nlohmann::json& hotkey_string = "F9",
                          KeyEventSourceFactory key_source_factory = {});
  ~HotkeyListener();
  HotkeyListener(const HotkeyListener&) = delete;
  HotkeyListener& operator=(const HotkeyListener&) = delete;

  // Starts the listener thread, which installs the first hook. Only the first call counts.
  void start();
  // Replaces the hotkey. True when it is in force (a text that falls back to F9 included, and
  // before start() a pattern that the hook will take); false when the value is not text or its
  // hook cannot be installed (then no hotkey is active).
  bool update_hotkey(const nlohmann::json& hotkey_string);
  // Ends the listener and its hook; afterwards no thread of it runs or calls the callback
  // (unless stop was called from inside the callback, which only asks the hook to end).
  void stop();

  void on_activate();
  void run();
  HotkeyConfig _parse_hotkey(const nlohmann::json& hotkey_string);
  bool _start_listener();
  void _stop_listener();

  // The text last given to update_hotkey ("F9" after a failed update) and the active pattern.
  std::string current_hotkey_string() const;
  std::string current_pattern() const;
  bool has_active_hook() const;

 private:
  HotkeyConfig config_for(const std::string& pattern);
  bool install_locked_pattern(const std::string& pattern, std::unique_lock<std::mutex>& lock);

  Callback hotkey_callback;
  std::string hotkey_string;
  HotkeyConfig hotkey_config;
  std::shared_ptr<HotkeyHook> _listener;

  // The stop event: set once by stop(), never cleared.
  struct StopEvent {
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
  } _stop_event;

  KeyEventSourceFactory _key_source_factory;
  mutable std::mutex _mutex;  // guards the fields above against the listener thread's first start
  std::thread _thread;
  bool _running = false;  // the listener thread is alive
};

}  // namespace quillora

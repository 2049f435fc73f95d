#include "platform/x11_spare_pool.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/logger_service.h"
#include "platform/synthetic_input.h"

namespace quillora::x11 {

namespace {

// At exit the spares are emptied only if the application reads its keys within this.
constexpr std::chrono::milliseconds kExitReadTimeout{2000};
// After a keymap change, an application whose handling of it cannot be shown gets this long to
// take it before its next key (see remap_unshown).
constexpr std::chrono::milliseconds kRemapSettle{10};

}  // namespace

SparePool& spare_pool() {
  static SparePool* pool = new SparePool();  // never destroyed: the exit handler uses it
  return *pool;
}

void SparePool::keep_to_server(const std::string& display_name) {
  if (!_display || display_name == DisplayString(_display.get())) return;
  _spares.clear();
  _watch.reset();
  _keys_target.reset();
  _focused.reset();
  _display.reset();
}

void SparePool::connect(const std::string& display_name) {
  keep_to_server(display_name);
  if (_display) return;
  _display = open_display(display_name);
  survive_server_loss(_display.get());
  _registry.set_owner_connection(_display.get());
}

std::optional<FocusedApplication> SparePool::focused_application() {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(_display.get(), &focus, &revert);
  if (!_focused || _focused->focus != focus) _focused = x11::focused_application(_display.get());
  return _focused;
}

std::uint64_t SparePool::note_event(unsigned keycode, unsigned level) {
  const std::uint64_t number = ++_events;
  for (Spare& spare : _spares) {
    if (spare.keycode == keycode && level < kSpareLevels) spare.last_event[level] = number;
  }
  return number;
}

std::optional<SpareStroke> SparePool::find(KeySym keysym) const {
  for (const Spare& spare : _spares) {
    for (unsigned level = 0; level < kSpareLevels; ++level) {
      if (spare.symbols[level] == keysym) return SpareStroke{spare.keycode, level};
    }
  }
  return std::nullopt;
}

bool SparePool::owns(unsigned keycode) const {
  return std::any_of(_spares.begin(), _spares.end(), [&](const Spare& spare) { return spare.keycode == keycode; });
}

bool SparePool::unread(unsigned keycode, unsigned level) const {
  for (const Spare& spare : _spares) {
    if (spare.keycode == keycode) return spare.last_event[level] > _read;
  }
  return false;
}

void SparePool::record(const std::map<unsigned, SpareSymbols>& keys) {
  for (const auto& [keycode, symbols] : keys) {
    auto it = std::find_if(_spares.begin(), _spares.end(), [&](const Spare& spare) { return spare.keycode == keycode; });
    if (symbols[0] == NoSymbol) {
      if (it != _spares.end()) _spares.erase(it);
      continue;
    }
    if (it == _spares.end()) it = _spares.insert(_spares.end(), Spare{keycode, kNoSymbols, {}});
    for (unsigned level = 0; level < kSpareLevels; ++level) {
      if (it->symbols[level] != symbols[level]) it->last_event[level] = 0;
    }
    it->symbols = symbols;
  }
  _remap_unshown = _remap_unshown || !keys.empty();
  if (!_exit_handler_registered && !_spares.empty()) {
    _exit_handler_registered = true;
    std::atexit(release_spare_key_codes);
  }
}

void SparePool::forget_lost(XkbDescPtr xkb) {
  std::erase_if(_spares, [&](const Spare& spare) { return symbol_at(xkb, spare.keycode, 0, 0) != spare.symbols[0]; });
}

void SparePool::aim_at(const std::optional<FocusedApplication>& target) {
  if (!target) return;
  _keys_target = target;
  if (target->promises_answer) return;
  if (_watch && _watched_top_level == target->top_level) return;
  try {
    _watch = std::make_unique<ApplicationActivity>(_display.get(), target->focus);
    _watched_top_level = target->top_level;
  } catch (const std::exception& error) {
    _watch.reset();
    get_logger("platform.synthetic_input")
        ->warn("Cannot follow the application with the keyboard focus: {}", error.what());
  }
}

bool SparePool::can_show(const FocusedApplication& application) const {
  return application.promises_answer || (_watch && _watched_top_level == application.top_level);
}

bool SparePool::handled(const FocusedApplication& application, Clock::time_point deadline) {
  if (application.promises_answer) return ping_answered(_display.get(), application, deadline);
  return can_show(application) && _watch->handled_keys(deadline);
}

bool SparePool::took_keymap(const FocusedApplication& application, Clock::time_point deadline) {
  if (application.promises_answer) return handled(application, deadline);
  if (can_show(application)) {
    _watch->handled_keys_unless_stopped(deadline);
  } else {
    std::this_thread::sleep_for(kRemapSettle);
  }
  return true;
}

bool SparePool::wait_until_read(std::chrono::milliseconds timeout) {
  const std::uint64_t sent = _events;
  if (_read >= sent && !_remap_unshown) return true;
  // Keys that reached no application, or one that has closed since, are read by nobody later.
  const bool read = !_keys_target || !window_exists(_display.get(), _keys_target->top_level) ||
                    handled(*_keys_target, Clock::now() + timeout);
  if (!read) return false;
  _read = sent;
  _remap_unshown = false;
  _keys_target.reset();  // keys through spares from now on name their application again
  return true;
}

void SparePool::release() {
  if (!_display || connection_closed(_display.get()) || _spares.empty()) return;
  if (!wait_until_read(kExitReadTimeout)) return;
  std::map<unsigned, KeySym> spares;
  for (const Spare& spare : _spares) spares[spare.keycode] = spare.symbols[0];
  if (_registry.empty(spares)) _spares.clear();
}

}  // namespace quillora::x11

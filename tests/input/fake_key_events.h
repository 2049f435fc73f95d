#pragma once

#include <X11/keysym.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/key_event_source.h"

namespace quillora::test {

// A desktop of fake key events: every source made by factory() receives what emit() sends, on
// the calling thread.
class FakeKeyBus : public std::enable_shared_from_this<FakeKeyBus> {
 public:
  std::atomic<bool> fail_start{false};
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};

  KeyEventSourceFactory factory() {
    auto self = shared_from_this();
    return [self] { return std::make_unique<Source>(self); };
  }

  void emit(const KeyEvent& event) {
    std::vector<KeyEventSource::Handler> handlers;
    {
      std::lock_guard lock(_mutex);
      for (auto& [id, handler] : _handlers) handlers.push_back(handler);
    }
    for (auto& handler : handlers) handler(event);
  }

  size_t active() {
    std::lock_guard lock(_mutex);
    return _handlers.size();
  }

  static KeyEvent key(std::uint32_t keysym, bool press, bool injected = false, bool repeat = false) {
    KeyEvent event;
    event.keysym = keysym;
    event.press = press;
    event.injected = injected;
    event.repeat = repeat;
    return event;
  }
  void tap(std::uint32_t keysym, bool injected = false) {
    emit(key(keysym, true, injected));
    emit(key(keysym, false, injected));
  }

 private:
  class Source : public KeyEventSource {
   public:
    explicit Source(std::shared_ptr<FakeKeyBus> bus) : _bus(std::move(bus)) {}
    ~Source() override { stop(); }
    void start(Handler handler) override {
      if (_bus->fail_start) throw KeyEventSourceError("fake source refused to start");
      std::lock_guard lock(_bus->_mutex);
      _id = ++_bus->_next_id;
      _bus->_handlers.emplace_back(_id, std::move(handler));
      ++_bus->started;
    }
    void stop() override {
      if (!_id) return;
      std::lock_guard lock(_bus->_mutex);
      std::erase_if(_bus->_handlers, [&](auto& entry) { return entry.first == _id; });
      _id = 0;
      ++_bus->stopped;
    }

   private:
    std::shared_ptr<FakeKeyBus> _bus;
    int _id = 0;
  };

  std::mutex _mutex;
  int _next_id = 0;
  std::vector<std::pair<int, KeyEventSource::Handler>> _handlers;
};

}  // namespace quillora::test

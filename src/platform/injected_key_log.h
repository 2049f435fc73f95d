#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace quillora {

// X has no "injected" flag on key events, and xdotool and this process both send through XTEST.
// So the synthetic-input side records each key event it is about to send here, and every key event
// source that runs in this process matches the events it sees against its own copy of that record:
// the first unmatched sent event with the same key code and direction is ours.
class InjectedKeyLog {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a sent event waits to be seen before it no longer marks anything.
  static constexpr std::chrono::milliseconds kExpiry{2000};

  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    // True (and the record is used up) when the event is one this process sent.
    bool take(unsigned keycode, bool press);

   private:
    friend class InjectedKeyLog;
    Subscription() = default;
    struct Entry {
      unsigned keycode;
      bool press;
      Clock::time_point sent;
    };
    std::mutex _mutex;
    std::deque<Entry> _pending;
  };

  static InjectedKeyLog& instance();

  std::shared_ptr<Subscription> subscribe();
  void record(unsigned keycode, bool press);

 private:
  friend class Subscription;
  void unsubscribe(Subscription* subscription);
  std::mutex _mutex;
  std::vector<Subscription*> _subscriptions;
};

}  // namespace quillora

#include "platform/injected_key_log.h"

#include <algorithm>
#include <memory>

namespace quillora {

InjectedKeyLog& InjectedKeyLog::instance() {
  static InjectedKeyLog* log = new InjectedKeyLog();  // outlives every thread that may use it
  return *log;
}

std::shared_ptr<InjectedKeyLog::Subscription> InjectedKeyLog::subscribe() {
  std::shared_ptr<Subscription> subscription(new Subscription());
  std::lock_guard lock(_mutex);
  _subscriptions.push_back(subscription.get());
  return subscription;
}

void InjectedKeyLog::unsubscribe(Subscription* subscription) {
  std::lock_guard lock(_mutex);
  std::erase(_subscriptions, subscription);
}

void InjectedKeyLog::record(unsigned keycode, bool press) {
  const auto now = Clock::now();
  std::lock_guard lock(_mutex);
  for (Subscription* subscription : _subscriptions) {
    std::lock_guard entry_lock(subscription->_mutex);
    auto& pending = subscription->_pending;
    while (!pending.empty() && now - pending.front().sent > kExpiry) pending.pop_front();
    pending.push_back({keycode, press, now});
  }
}

InjectedKeyLog::Subscription::~Subscription() { InjectedKeyLog::instance().unsubscribe(this); }

bool InjectedKeyLog::Subscription::take(unsigned keycode, bool press) {
  const auto now = Clock::now();
  std::lock_guard lock(_mutex);
  while (!_pending.empty() && now - _pending.front().sent > kExpiry) _pending.pop_front();
  auto it = std::find_if(_pending.begin(), _pending.end(), [&](const Entry& entry) {
    return entry.keycode == keycode && entry.press == press;
  });
  if (it == _pending.end()) return false;
  // Events reach the server in the order they were sent, so older unmatched ones were lost.
  _pending.erase(_pending.begin(), it + 1);
  return true;
}

}  // namespace quillora

// Connects the overlay to the system's global hotkey listener.
#include "input/hotkey_listener.h"
#include "ui/overlay_window.h"

namespace quillora {

namespace {

class SystemHotkeyListener final : public OverlayHotkeyListener {
 public:
  SystemHotkeyListener(std::function<void()> callback, const QString& hotkey)
      : listener_(std::move(callback), hotkey.toStdString()) {}

  void start() override { listener_.start(); }
  void stop() override { listener_.stop(); }
  bool update_hotkey(const QString& hotkey) override {
    return listener_.update_hotkey(hotkey.toStdString());
  }

 private:
  HotkeyListener listener_;
};

}  // namespace

HotkeyListenerFactory default_hotkey_listener_factory() {
  return [](std::function<void()> callback,
            const QString& hotkey) -> std::unique_ptr<OverlayHotkeyListener> {
    return std::make_unique<SystemHotkeyListener>(std::move(callback), hotkey);
  };
}

}  // namespace quillora

#pragma once

// Another client holding the X server (XGrabServer) on a thread of its own: until it lets go, the
// server answers no other client, as when a busy or stuck program holds it. Lets go on release(),
// at the latest after `limit`, so that a test of code that waits for the server fails instead of
// hanging. Include after Qt's headers (Xlib's macros).

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quillora::test {

class ServerGrab {
 public:
  explicit ServerGrab(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    XInitThreads();  // this process's other threads use Xlib as well
    std::promise<bool> grabbed;
    std::future<bool> in_force = grabbed.get_future();
    _thread = std::thread([this, limit, &grabbed] {
      Display* display = XOpenDisplay(nullptr);
      if (display == nullptr) {
        grabbed.set_value(false);
        return;
      }
      XGrabServer(display);
      XSync(display, False);
      _held = true;
      grabbed.set_value(true);
      {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, limit, [this] { return _release; });
      }
      _held = false;
      XUngrabServer(display);
      XCloseDisplay(display);
    });
    if (!in_force.get()) {
      _thread.join();
      throw std::runtime_error("cannot open the X display to grab it");
    }
  }

  ~ServerGrab() { release(); }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

  // True until the grab ended (by release() or by the limit).
  bool held() const { return _held; }

  // Lets go and returns once the server serves everybody again.
  void release() {
    {
      std::lock_guard lock(_mutex);
      _release = true;
    }
    _changed.notify_all();
    if (_thread.joinable()) _thread.join();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _release = false;
  std::atomic<bool> _held{false};
  std::thread _thread;
};

}  // namespace quillora::test

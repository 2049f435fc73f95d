#include "platform/x11_application_activity.h"

#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/x11_support.h"

namespace quillora::x11 {

// The RECORD data is read on a thread of its own for the whole life of the watch. A recording
// client that falls behind makes the X server hold output for it, and Xorg's flush of such a
// client can re-enter itself through RECORD's flush hook: part of the stream is lost (Xlib then
// aborts the process), or the server loops forever and the whole desktop freezes.
struct ApplicationActivity::Record {
  using Clock = ApplicationActivity::Clock;

  DisplayPtr control;
  DisplayPtr data;
  XRecordContext context = 0;
  int wake = -1;  // eventfd that stops the reader
  std::thread reader;

  std::mutex mutex;
  std::condition_variable started_changed;
  bool started = false;
  bool lost = false;  // the data connection closed
  bool request_after_last_key = false;
  Clock::time_point quiet_since{};

  static void intercept(XPointer closure, XRecordInterceptData* data) {
    auto* self = reinterpret_cast<Record*>(closure);
    {
      std::lock_guard lock(self->mutex);
      if (data->category == XRecordStartOfData) {
        self->started = true;
        self->started_changed.notify_all();
      }
      if (data->category == XRecordFromClient && data->data_len > 0) {
        self->request_after_last_key = true;
        self->quiet_since = Clock::now();
      }
      if (data->category == XRecordFromServer && data->data && data->data_len * 4 >= sizeof(xEvent)) {
        const int type = reinterpret_cast<const xEvent*>(data->data)->u.u.type & 0x7f;
        if (type == KeyPress) self->request_after_last_key = false;  // releases change nothing it shows
      }
    }
    XRecordFreeData(data);
  }

  void read_until_stopped() {
    Display* display = data.get();
    for (;;) {
      process_record_data(display);
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLHUP | POLLERR)) break;
    }
    std::lock_guard lock(mutex);
    lost = true;
    started_changed.notify_all();
  }

  void stop_reader() {
    if (!reader.joinable()) return;
    const std::uint64_t one = 1;
    while (write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader.join();
  }

  ~Record() {
    const bool server_gone = data && connection_closed(data.get());
    // The context is disabled while the reader still drains what the server sends until then.
    if (context && control && !server_gone) {
      XRecordDisableContext(control.get(), context);
      XSync(control.get(), False);
    }
    stop_reader();
    if (server_gone || lost) {
      // Xlib may have met the end of the connection on the reader's thread, which leaves the
      // connection locked for every other thread: closing it would wait for ever. There is
      // nothing left on the server to free, so the connections are only let go of.
      for (DisplayPtr* connection : {&control, &data}) {
        if (*connection) ::close(ConnectionNumber(connection->release()));
      }
    } else if (context && control) {
      XRecordFreeContext(control.get(), context);
      XSync(control.get(), False);
    }
    if (wake >= 0) close(wake);
  }
};

ApplicationActivity::ApplicationActivity(const std::string& display_name, Window window, pid_t pid)
    : _window(window), _pid(pid), _record(std::make_unique<Record>()) {
  _record->control = open_display(display_name);
  _record->data = open_display(display_name);
  survive_server_loss(_record->control.get());
  survive_server_loss(_record->data.get());
  Display* control = _record->control.get();
  int major = 0, minor = 0;
  if (!XRecordQueryVersion(control, &major, &minor)) {
    throw std::runtime_error("the X server has no RECORD extension");
  }
  XRecordRange* range = XRecordAllocRange();
  if (!range) throw std::runtime_error("out of memory");
  // Every request of the application, and the key presses it is sent.
  range->core_requests.first = 1;
  range->core_requests.last = 127;
  range->ext_requests.ext_major.first = 128;
  range->ext_requests.ext_major.last = 255;
  range->ext_requests.ext_minor.first = 0;
  range->ext_requests.ext_minor.last = 0xffff;
  range->delivered_events.first = KeyPress;
  range->delivered_events.last = KeyPress;
  XRecordClientSpec client = window;
  std::string error;
  {
    ErrorTrap trap(control);
    _record->context = XRecordCreateContext(control, 0, &client, 1, &range, 1);
    error = trap.sync_and_check();
  }
  XFree(range);
  if (!_record->context || !error.empty()) {
    throw std::runtime_error("cannot watch the application: " + error);
  }
  _record->wake = eventfd(0, EFD_CLOEXEC);
  if (_record->wake < 0) throw std::runtime_error("cannot make an eventfd");
  if (!XRecordEnableContextAsync(_record->data.get(), _record->context, &Record::intercept,
                                 reinterpret_cast<XPointer>(_record.get()))) {
    throw std::runtime_error("cannot enable the RECORD context");
  }
  _record->reader = std::thread([record = _record.get()] { record->read_until_stopped(); });
  std::unique_lock lock(_record->mutex);
  if (!_record->started_changed.wait_for(lock, std::chrono::seconds(2),
                                         [&] { return _record->started || _record->lost; }) ||
      !_record->started) {
    throw std::runtime_error("the RECORD context did not start");
  }
}

ApplicationActivity::~ApplicationActivity() = default;

bool ApplicationActivity::stopped() const {
  if (_pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(_pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
  const char state = line[name_end + 2];
  return state == 'T' || state == 't';
}

bool ApplicationActivity::handled_keys(Clock::time_point deadline) {
  for (;;) {
    const bool is_stopped = stopped();
    const auto now = Clock::now();
    {
      std::lock_guard lock(_record->mutex);
      if (_record->lost) return false;
      if (is_stopped) _record->quiet_since = now;  // a stopped application is not done, only silent
      if (_record->request_after_last_key && now - _record->quiet_since >= kQuiet) return true;
    }
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(25)));
  }
}

}  // namespace quillora::x11

#include "platform/x11_application_activity.h"

#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "platform/x11_support.h"

namespace quillora::x11 {

struct ApplicationActivity::Record {
  DisplayPtr control;
  DisplayPtr data;
  XRecordContext context = 0;
  bool started = false;
  ApplicationActivity* owner = nullptr;

  static void intercept(XPointer closure, XRecordInterceptData* data) {
    auto* self = reinterpret_cast<Record*>(closure);
    if (data->category == XRecordStartOfData) self->started = true;
    if (data->category == XRecordFromClient && data->data_len > 0) self->owner->take(true, false);
    if (data->category == XRecordFromServer && data->data && data->data_len * 4 >= sizeof(xEvent)) {
      const int type = reinterpret_cast<const xEvent*>(data->data)->u.u.type & 0x7f;
      if (type == KeyPress) self->owner->take(false, true);  // releases change nothing it shows
    }
    XRecordFreeData(data);
  }

  ~Record() {
    if (context && control) {
      XRecordDisableContext(control.get(), context);
      XRecordFreeContext(control.get(), context);
      XSync(control.get(), False);
    }
  }
};

ApplicationActivity::ApplicationActivity(const std::string& display_name, Window window, pid_t pid)
    : _window(window), _pid(pid), _record(std::make_unique<Record>()) {
  _record->owner = this;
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
  Display* data = _record->data.get();
  if (!XRecordEnableContextAsync(data, _record->context, &Record::intercept,
                                 reinterpret_cast<XPointer>(_record.get()))) {
    throw std::runtime_error("cannot enable the RECORD context");
  }
  const auto limit = Clock::now() + std::chrono::seconds(2);
  while (!_record->started) {
    pollfd fd{ConnectionNumber(data), POLLIN, 0};
    const int ready = poll(&fd, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (Clock::now() >= limit) break;
    process_record_data(data);
  }
  if (!_record->started) throw std::runtime_error("the RECORD context did not start");
}

ApplicationActivity::~ApplicationActivity() = default;

void ApplicationActivity::take(bool request, bool key_press) {
  if (key_press) _request_after_last_key = false;
  if (request) {
    _request_after_last_key = true;
    _quiet_since = Clock::now();
  }
}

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
  Display* data = _record->data.get();
  for (;;) {
    process_record_data(data);
    const auto now = Clock::now();
    if (stopped()) _quiet_since = now;  // a stopped application is not done, only silent
    if (_request_after_last_key && now - _quiet_since >= kQuiet) {
      return true;
    }
    if (now >= deadline) return false;
    const auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(25));
    pollfd fd{ConnectionNumber(data), POLLIN, 0};
    const int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (poll(&fd, 1, timeout) > 0 && (fd.revents & (POLLHUP | POLLERR))) return false;
  }
}

}  // namespace quillora::x11

// The CLIPBOARD selection. X has no clipboard store: the owner serves every paste itself, so the
// owner lives on a thread of its own that keeps answering while the caller waits, pastes or sleeps.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/logger_service.h"
#include "platform/clipboard.h"
#include "platform/x11_support.h"

namespace quillora {

namespace {

using Clock = std::chrono::steady_clock;

// How many times a Chromium page at least asks which formats the clipboard holds before it reads
// the text it pastes (it asked nine or ten times in the Chromium of Debian 12; its browser, once).
constexpr int kPageFormatQuestions = 3;

std::string latin1_to_utf8(const unsigned char* data, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = data[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// UTF-8 to Latin-1 for the old STRING target; characters it lacks become '?'.
std::string utf8_to_latin1(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (length == 2 && i + 1 < text.size() && c <= 0xc3) {
      out.push_back(static_cast<char>(((c & 0x1f) << 6) | (text[i + 1] & 0x3f)));
    } else {
      out.push_back(length == 1 && c < 0x80 ? static_cast<char>(c) : '?');
    }
    i += length;
  }
  return out;
}

class X11Clipboard final : public Clipboard, public std::enable_shared_from_this<X11Clipboard> {
 public:
  X11Clipboard() {
    try {
      _display = x11::open_display();
    } catch (const std::exception& error) {
      throw ClipboardUnavailable(error.what());
    }
    Display* d = _display.get();
    // The clipboard outlives tests' private servers and lives until the process exits.
    x11::survive_server_loss(d);
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    _window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly,
                            CopyFromParent, CWEventMask, &attributes);
    _clipboard = XInternAtom(d, "CLIPBOARD", False);
    _utf8 = XInternAtom(d, "UTF8_STRING", False);
    _text_plain = XInternAtom(d, "text/plain;charset=utf-8", False);
    _targets = XInternAtom(d, "TARGETS", False);
    _text = XInternAtom(d, "TEXT", False);
    _timestamp = XInternAtom(d, "TIMESTAMP", False);
    _incr = XInternAtom(d, "INCR", False);
    _property = XInternAtom(d, "QUILLORA_SELECTION", False);
    _time_property = XInternAtom(d, "QUILLORA_TIME", False);
    _chromium_property = XInternAtom(d, "CHROME_SELECTION", False);
    XSync(d, False);
    if (pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw ClipboardUnavailable("cannot create a pipe");
  }

  ~X11Clipboard() override {
    _stopping = true;
    wake();
    if (_thread.joinable()) _thread.join();
    if (_display && _window) XDestroyWindow(_display.get(), _window);
    for (int fd : _wake) {
      if (fd >= 0) close(fd);
    }
  }

  void run() { _thread = std::thread([this] { loop(); }); }
  bool alive() const { return !_dead; }

  std::string get_text() override {
    return call<std::string>([this](std::promise<std::string> done) {
      give_back("the clipboard is used again");
      begin_read(std::move(done));
    });
  }

  void expect_paste_by(std::uint64_t application) override {
    std::lock_guard lock(_taken_mutex);
    _paster = application;
    _reads = _format_questions = 0;
    _taken = false;
  }

  bool wait_until_taken(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(_taken_mutex);
    ++_waiting;
    const bool taken = _taken_cv.wait_for(lock, timeout, [this] { return _taken; });
    --_waiting;
    return taken;
  }

  bool asked() override {
    std::lock_guard lock(_taken_mutex);
    return _reads > 0;
  }

  void restore_after_paste(const std::string& backup, std::chrono::milliseconds limit) override {
    call<void>([this, backup, limit](std::promise<void> done) {
      _pending = PendingRestore{backup, Clock::now() + limit};
      bool taken = false;
      {
        std::lock_guard lock(_taken_mutex);
        taken = _taken;
      }
      if (taken) give_back(nullptr);
      done.set_value();
    });
  }

  void set_text(const std::string& text) override {
    const std::string value = text.substr(0, text.find('\0'));
    call<void>([this, value](std::promise<void> done) {
      try {
        give_back("the clipboard is used again");
        take_ownership(value);
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
  }

 private:
  template <typename T>
  T call(std::function<void(std::promise<T>)> work) {
    std::promise<T> promise;
    std::future<T> future = promise.get_future();
    {
      std::lock_guard lock(_mutex);
      if (_dead) throw ClipboardError("the clipboard connection was lost");
      auto shared = std::make_shared<std::promise<T>>(std::move(promise));
      _requests.push_back([work, shared]() mutable { work(std::move(*shared)); });
    }
    wake();
    return future.get();
  }

  void wake() {
    const char byte = 1;
    [[maybe_unused]] auto written = write(_wake[1], &byte, 1);
  }

  void loop() {
    Display* d = _display.get();
    bool connection_lost = false;
    while (!_stopping) {
      std::deque<std::function<void()>> requests;
      {
        std::lock_guard lock(_mutex);
        requests.swap(_requests);
      }
      for (auto& request : requests) request();
      while (XPending(d)) {
        XEvent event;
        XNextEvent(d, &event);
        dispatch(event);
      }
      if (_read && Clock::now() >= _read->deadline) {
        fail_read("the clipboard owner did not answer in time");
      }
      if (_pending && Clock::now() >= _pending->deadline) give_back("no paste read the text in time");
      std::optional<Clock::time_point> wake_at;
      if (_read) wake_at = _read->deadline;
      if (_pending && (!wake_at || _pending->deadline < *wake_at)) wake_at = _pending->deadline;
      int timeout = -1;
      if (wake_at) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wake_at - Clock::now());
        timeout = static_cast<int>(std::max<long long>(1, left.count() + 1));
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {_wake[0], POLLIN, 0}};
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
        connection_lost = true;
        break;
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        get_logger("platform.clipboard")->error("Lost the X connection of the clipboard");
        connection_lost = true;
        break;
      }
      if (fds[1].revents & POLLIN) {
        char buffer[64];
        while (read(_wake[0], buffer, sizeof buffer) > 0) {
        }
      }
    }
    // The end of the process: the user's text is what the clipboard holds as it goes.
    if (!connection_lost) give_back(nullptr);
    std::deque<std::function<void()>> rest;
    {
      std::lock_guard lock(_mutex);
      _dead = true;
      rest.swap(_requests);
    }
    if (_read) fail_read("the clipboard connection was lost");
    // Requests that came in meanwhile still get an answer (an error) instead of waiting forever.
    _stopping = true;
    for (auto& request : rest) request();
  }

  // A server time stamp, from a property change on our own window (ICCCM: never CurrentTime).
  Time server_time() {
    Display* d = _display.get();
    unsigned char nothing = 0;
    XChangeProperty(d, _window, _time_property, XA_STRING, 8, PropModeAppend, &nothing, 0);
    XEvent event;
    struct Match {
      Window window;
      Atom atom;
    } match{_window, _time_property};
    XIfEvent(
        d, &event,
        [](Display*, XEvent* e, XPointer arg) -> Bool {
          auto* m = reinterpret_cast<Match*>(arg);
          return e->type == PropertyNotify && e->xproperty.window == m->window &&
                 e->xproperty.atom == m->atom;
        },
        reinterpret_cast<XPointer>(&match));
    return event.xproperty.time;
  }

  void take_ownership(const std::string& text) {
    if (_stopping) throw ClipboardError("the clipboard connection was lost");
    Display* d = _display.get();
    const Time time = server_time();
    const Window owner = text.empty() ? None : _window;
    XSetSelectionOwner(d, _clipboard, owner, time);
    if (XGetSelectionOwner(d, _clipboard) != owner) {
      throw ClipboardError("the X server did not hand over the clipboard");
    }
    _owned = !text.empty();
    _owned_text = text;
    _owned_time = time;
    _serving_nothing = false;
    std::lock_guard lock(_taken_mutex);
    _paster.reset();  // reads of the new text count once a paste is expected
    _taken = false;
    _reads = _format_questions = 0;
  }

  // The user's text (given to restore_after_paste) is served from now on in place of the text. The
  // owner stays the same: Chromium drops a paste it is still making when the owner changes (it
  // reads the text, then checks that the clipboard is still the one it read). Logs `why` unless
  // null.
  void give_back(const char* why, spdlog::level::level_enum level = spdlog::level::info) {
    if (!_pending) return;
    _owned_text = std::move(_pending->backup);
    _serving_nothing = _owned_text.empty();
    _pending.reset();
    if (why) get_logger("platform.clipboard")->log(level, "📋 Original clipboard restored: {}", why);
  }

  struct Read {
    std::promise<std::string> done;
    Clock::time_point deadline;
    Atom target;
    bool incremental = false;
    std::string data;
    Atom type = None;
  };

  void begin_read(std::promise<std::string> done) {
    if (_stopping) {
      done.set_exception(std::make_exception_ptr(ClipboardError("the clipboard connection was lost")));
      return;
    }
    if (_read) {
      done.set_exception(std::make_exception_ptr(ClipboardError("a clipboard read is in progress")));
      return;
    }
    Display* d = _display.get();
    if (_owned) {
      done.set_value(_owned_text);
      return;
    }
    if (XGetSelectionOwner(d, _clipboard) == None) {
      done.set_value(std::string());
      return;
    }
    _read.emplace();
    _read->done = std::move(done);
    _read->deadline = Clock::now() + kClipboardReadTimeout;
    request_conversion(_utf8);
  }

  void request_conversion(Atom target) {
    _read->target = target;
    XDeleteProperty(_display.get(), _window, _property);
    XConvertSelection(_display.get(), _clipboard, target, _property, _window, server_time());
    XFlush(_display.get());
  }

  void finish_read(std::string text) {
    auto read = std::move(_read);
    _read.reset();
    text = text.substr(0, text.find('\0'));
    read->done.set_value(std::move(text));
  }

  void fail_read(const std::string& message) {
    auto read = std::move(_read);
    _read.reset();
    read->done.set_exception(std::make_exception_ptr(ClipboardError(message)));
  }

  // Reads and deletes our property; false when it is not there.
  bool take_property(Atom& type, std::string& bytes) {
    Display* d = _display.get();
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, _window, _property, 0, 0x1fffffff, True, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success) {
      return false;
    }
    const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    if (data) bytes.assign(reinterpret_cast<char*>(data), count * unit);
    if (data) XFree(data);
    return type != None;
  }

  std::string decode(Atom type, const std::string& bytes) {
    if (type == _utf8 || type == _text_plain) return bytes;
    if (type == XA_STRING) {
      return latin1_to_utf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    // COMPOUND_TEXT and the like: let Xlib convert.
    XTextProperty property{};
    property.value = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    property.encoding = type;
    property.format = 8;
    property.nitems = bytes.size();
    char** list = nullptr;
    int count = 0;
    std::string text;
    if (Xutf8TextPropertyToTextList(_display.get(), &property, &list, &count) >= Success && list) {
      for (int i = 0; i < count; ++i) text += list[i];
      XFreeStringList(list);
    }
    return text;
  }

  void on_selection_notify(const XSelectionEvent& event) {
    if (!_read || event.requestor != _window || event.selection != _clipboard) return;
    if (event.property == None) {
      // The owner has no UTF-8 text; try plain Latin-1 before taking it as no text at all.
      if (_read->target == _utf8) {
        request_conversion(XA_STRING);
      } else {
        finish_read(std::string());
      }
      return;
    }
    Atom type = None;
    std::string bytes;
    if (!take_property(type, bytes)) {
      finish_read(std::string());
      return;
    }
    if (type == _incr) {
      // The owner sends the text in pieces, one per deletion of the property (done above).
      _read->incremental = true;
      _read->deadline = Clock::now() + kClipboardReadTimeout;
      return;
    }
    finish_read(decode(type, bytes));
  }

  void on_property_notify(const XPropertyEvent& event) {
    if (!_read || !_read->incremental || event.window != _window || event.atom != _property ||
        event.state != PropertyNewValue) {
      return;
    }
    Atom type = None;
    std::string bytes;
    if (!take_property(type, bytes)) return;
    _read->deadline = Clock::now() + kClipboardReadTimeout;
    if (type != None && type != _incr) _read->type = type;
    if (bytes.empty()) {
      finish_read(decode(_read->type, _read->data));
      return;
    }
    _read->data += bytes;
  }

  void on_selection_request(const XSelectionRequestEvent& request) {
    Display* d = _display.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;
    const bool ours = _owned && request.selection == _clipboard && request.owner == _window &&
                      (request.time == CurrentTime || request.time >= _owned_time);
    if (ours) {
      x11::ErrorTrap trap(d);  // the requestor may be gone already
      const long max_bytes = std::max<long>(XExtendedMaxRequestSize(d), XMaxRequestSize(d)) * 4 - 64;
      if (request.target == _targets) {
        const Atom targets[] = {_targets, _timestamp, _utf8, _text_plain, _text, XA_STRING};
        XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets), _serving_nothing ? 2 : 6);
        reply.property = property;
      } else if (request.target == _timestamp) {
        const long time = static_cast<long>(_owned_time);
        XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&time), 1);
        reply.property = property;
      } else if (!_serving_nothing && (request.target == _utf8 || request.target == _text_plain ||
                                       request.target == _text || request.target == XA_STRING)) {
        const bool latin1 = request.target == XA_STRING;
        const std::string data = latin1 ? utf8_to_latin1(_owned_text) : _owned_text;
        if (static_cast<long>(data.size()) <= max_bytes) {
          const Atom type = latin1 ? XA_STRING : request.target == _text_plain ? _text_plain : _utf8;
          XChangeProperty(d, request.requestor, property, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
          reply.property = property;
        }
      }
      XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      const bool delivered = trap.sync_and_check().empty();
      log_request(request, delivered && reply.property != None);
      if (delivered && reply.property != None && request.target != _timestamp) note_read(request);
      return;
    }
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  // The requests answered, so that a paste that went wrong can be followed in the log.
  void log_request(const XSelectionRequestEvent& request, bool answered) {
    auto logger = get_logger("platform.clipboard");
    if (!logger->should_log(spdlog::level::debug)) return;
    Display* d = _display.get();
    char* target = XGetAtomName(d, request.target);
    char* property = request.property != None ? XGetAtomName(d, request.property) : nullptr;
    logger->debug("Clipboard request for {} into {} of window {:#x}: {}", target ? target : "?",
                  property ? property : "None", request.requestor, answered ? "answered" : "refused");
    if (target) XFree(target);
    if (property) XFree(property);
  }

  // A request of the application expected to paste, answered. A read of the text pastes, except
  // one of an application built on Chromium (it reads into CHROME_SELECTION) that has not first
  // asked which formats the clipboard holds several times: its page asks once for each format it
  // could paste before it reads, while its browser, reading on its own as Ctrl+V comes, asks once.
  void note_read(const XSelectionRequestEvent& request) {
    bool pasted = false;
    bool late = false;
    {
      std::lock_guard lock(_taken_mutex);
      if (!_paster || (*_paster != 0 && x11::client_of(_display.get(), request.requestor) != *_paster)) return;
      if (request.target == _targets) {
        ++_format_questions;
        return;
      }
      ++_reads;
      pasted = request.property != _chromium_property || _format_questions >= kPageFormatQuestions;
      _format_questions = 0;
      late = _waiting == 0;
      if (pasted && !_taken) {
        _taken = true;
        _taken_cv.notify_all();
      }
    }
    if (pasted) {
      give_back(late ? "the paste read the text late" : "the paste read the text",
                late ? spdlog::level::info : spdlog::level::debug);
    }
  }

  void dispatch(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        on_selection_request(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == _clipboard) {
          _owned = false;
          _owned_text.clear();
          if (_pending) {
            _pending.reset();
            get_logger("platform.clipboard")
                ->info("📋 Another application took the clipboard before the paste read the text; nothing restored");
          }
        }
        break;
      case SelectionNotify:
        on_selection_notify(event.xselection);
        break;
      case PropertyNotify:
        on_property_notify(event.xproperty);
        break;
      default:
        break;
    }
  }

  x11::DisplayPtr _display;
  Window _window = 0;
  Atom _clipboard = None, _utf8 = None, _text_plain = None, _targets = None, _text = None;
  Atom _timestamp = None, _incr = None, _property = None, _time_property = None, _chromium_property = None;
  int _wake[2] = {-1, -1};
  std::thread _thread;
  std::atomic<bool> _stopping{false};
  std::mutex _mutex;
  bool _dead = false;
  std::deque<std::function<void()>> _requests;
  // Owned by the clipboard thread:
  bool _owned = false;
  std::string _owned_text;
  Time _owned_time = CurrentTime;
  std::optional<Read> _read;
  // The user's text, given back once the paste has read ours or at `deadline`.
  struct PendingRestore {
    std::string backup;
    Clock::time_point deadline;
  };
  std::optional<PendingRestore> _pending;
  bool _serving_nothing = false;  // the clipboard is ours but holds no text (the user's had none)
  // Whether the application a paste is expected from has read the current text for its paste.
  std::mutex _taken_mutex;
  std::condition_variable _taken_cv;
  std::optional<std::uint64_t> _paster;
  int _reads = 0;             // its text reads of the current text
  int _format_questions = 0;  // its TARGETS requests since its last text read
  bool _taken = false;
  int _waiting = 0;  // callers in wait_until_taken
};

}  // namespace

std::shared_ptr<Clipboard> x11_clipboard() {
  static std::mutex mutex;
  static std::shared_ptr<X11Clipboard> instance;
  std::lock_guard lock(mutex);
  if (!instance || !instance->alive()) {
    auto clipboard = std::make_shared<X11Clipboard>();
    clipboard->run();
    instance = clipboard;
  }
  return instance;
}

}  // namespace quillora

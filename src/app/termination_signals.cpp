#include "app/termination_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "app/startup.h"
#include "core/logger_service.h"

namespace quillora {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");
std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_signalled{false};

// Only async-signal-safe calls here.
void on_signal(int number) {
  if (g_signalled.exchange(true)) {
    // The exit the first signal asked for is under way (or the event loop is stuck): this one ends
    // the process as it would have without a handler. It is blocked until the handler returns.
    ::signal(number, SIG_DFL);
    ::raise(number);
    return;
  }
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t written = ::write(g_write_fd.load(), &byte, 1);
  errno = saved_errno;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without descriptors to spare the client still runs; the signals keep their default actions.
    get_logger(MAIN_LOGGER_NAME)->warn("Cannot watch for termination signals: {}", ::strerror(errno));
    return;
  }
  _read_fd = ends[0];
  _write_fd = ends[1];
  g_write_fd = _write_fd;
  g_signalled = false;
  _notifier = new QSocketNotifier(_read_fd, QSocketNotifier::Read, this);
  connect(_notifier, &QSocketNotifier::activated, this, &TerminationSignals::read_pipe);

  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int number : kSignals) sigaddset(&action.sa_mask, number);
  for (int number : kSignals) {
    struct sigaction previous {};
    if (::sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    if (::sigaction(number, &action, nullptr) == 0) _caught.push_back(number);
  }
}

TerminationSignals::~TerminationSignals() {
  for (int number : _caught) ::signal(number, SIG_DFL);
  if (_read_fd < 0) return;
  g_write_fd = -1;
  ::close(_read_fd);
  ::close(_write_fd);
}

std::string TerminationSignals::name_of(int signal_number) {
  const char* abbreviation = ::sigabbrev_np(signal_number);
  return abbreviation ? std::string("SIG") + abbreviation : std::to_string(signal_number);
}

void TerminationSignals::read_pipe() {
  unsigned char bytes[16];
  ssize_t count = 0;
  int first = 0;
  while ((count = ::read(_read_fd, bytes, sizeof bytes)) > 0) {
    if (!first) first = bytes[0];
  }
  if (first && !_reported) {
    _reported = true;
    emit received(first);
  }
}

}  // namespace quillora

#pragma once

// SIGTERM, SIGINT and SIGHUP (a session manager, `kill`, Ctrl+C, a closed terminal) as a request
// to quit, delivered on the Qt thread. The handler only writes the signal's number to a pipe that
// the event loop watches; a second signal while the first is being handled ends the process at
// once with that signal's default action.

#include <QObject>

#include <string>
#include <vector>

class QSocketNotifier;

namespace quillora {

class TerminationSignals : public QObject {
  Q_OBJECT

 public:
  // Catches the three signals, except one that the process was started with ignored (as under
  // nohup), which stays ignored. One object per process. When no pipe can be made, it logs a
  // warning and catches nothing.
  explicit TerminationSignals(QObject* parent = nullptr);
  // Puts the default actions back.
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // "SIGTERM" for SIGTERM.
  static std::string name_of(int signal_number);

 signals:
  // Once, for the first signal, when the event loop runs.
  void received(int signal_number);

 private:
  void read_pipe();

  int _read_fd = -1;
  int _write_fd = -1;
  QSocketNotifier* _notifier = nullptr;
  bool _reported = false;
  std::vector<int> _caught;
};

}  // namespace quillora

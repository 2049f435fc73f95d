#pragma once

#include <QByteArray>
#include <QHash>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <stdexcept>
#include <string>

class QLocalSocket;

// One running copy per user and channel: the holder of a lock file owns the primary role and
// listens on a same-user local socket; a later start sends it the line "activate" and exits.
namespace quillora {

class SingleInstanceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<app>-<channel>-<first 12 hex digits of sha256(login name)>", characters outside
// [A-Za-z0-9_.-] replaced by "-". Throws std::runtime_error when no login name is found.
QString build_server_name(const QString& app_name, const QString& app_channel);
// <runtime folder>/<server_name>.lock, the runtime folder being $XDG_RUNTIME_DIR when set,
// else the temp folder.
QString build_lock_file_path(const QString& server_name);
// Where the endpoint lives: <runtime folder>/<server_name>.
QString build_server_path(const QString& server_name);

class SingleInstanceCoordinator : public QObject {
  Q_OBJECT

 public:
  static constexpr char ACTIVATE_COMMAND[] = "activate\n";
  static constexpr int CONNECT_TIMEOUT_MS = 350;
  static constexpr int STARTUP_RETRY_COUNT = 3;
  static constexpr double STARTUP_RETRY_DELAY_SECONDS = 0.05;
  // Bytes a connection may send without a line feed before it is dropped.
  static constexpr qsizetype MAX_PENDING_BYTES = 1024;

  explicit SingleInstanceCoordinator(const QString& server_name, QObject* parent = nullptr);
  ~SingleInstanceCoordinator() override;

  // True: this process is primary (lock held, listening). False: a running copy was asked to
  // activate; the caller exits. Throws SingleInstanceError when neither could be achieved.
  bool start_or_notify();
  // Stops listening and releases the lock; safe in every state and more than once.
  void close();

  const QString server_name;

 signals:
  void activation_requested();

 private:
  bool _notify_existing_instance();
  void _accept_connections();
  void _read_command(QLocalSocket* socket);
  void _discard_connection(QLocalSocket* socket);

  QLocalServer* _server;
  QLockFile _lock;
  QHash<QLocalSocket*, QByteArray> _buffers;
};

}  // namespace quillora

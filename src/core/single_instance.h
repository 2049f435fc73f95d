#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

class QFileSystemWatcher;
class QLocalSocket;

// One running copy per user and channel: the holder of a lock file owns the primary role and
// listens on a same-user local socket; a later start sends it the line "activate" and exits. Both
// sides ask the kernel who the other is (SO_PEERCRED) and deal with this user's processes only.
namespace quillora {

class SingleInstanceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<app>-<channel>-<first 12 hex digits of sha256(login name)>", characters outside
// [A-Za-z0-9_.-] replaced by "-". Throws std::runtime_error when no login name is found.
QString build_server_name(const QString& app_name, const QString& app_channel);
// <data root>/run/<server_name>.lock, whatever the environment: the one place where this user's
// starts decide the primary copy, out of other users' reach. Throws SingleInstanceError when the
// folder cannot be had.
QString build_lock_file_path(const QString& server_name);
// Where this start puts its endpoint: <folder>/<server_name> in the first folder of this user alone
// whose path fits a local socket (107 bytes): $XDG_RUNTIME_DIR when it is an absolute path of such
// a folder (else a warning), else the private temp folder (detail::private_temp_dir, which another
// user cannot take away), else <data root>/run, else the private temp folder of /tmp. The primary
// copy notes its endpoint's path beside the lock, so a later start whose folders differ still finds
// it. Throws SingleInstanceError when no folder can be had.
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
  // A peer is dropped this long after it was accepted; a request takes a few milliseconds.
  static constexpr int PEER_TIMEOUT_MS = 2000;
  // Connections held at once; a new one beyond this drops the oldest, so idle peers can never
  // use up the process's descriptors.
  static constexpr qsizetype MAX_CONNECTIONS = 32;
  // Pause before trying again when the endpoint could not be set up again (after a failed accept,
  // or once its socket file was removed).
  static constexpr int LISTEN_RETRY_MS = 500;

  explicit SingleInstanceCoordinator(const QString& server_name, QObject* parent = nullptr);
  ~SingleInstanceCoordinator() override;

  // True: this process is primary (lock held, listening). False: a running copy was asked to
  // activate; the caller exits. Throws SingleInstanceError when neither could be achieved (saying
  // so when the lock file itself could not be made), or when no private folder can be had.
  bool start_or_notify();
  // Stops listening and releases the lock; safe in every state and more than once.
  void close();

  const QString server_name;

 signals:
  void activation_requested();

 private:
  bool _notify_existing_instance();
  // Listens at a place chosen afresh and notes it beside the lock; throws SingleInstanceError.
  void _listen();
  void _watch_endpoint();
  // Listens again when the endpoint has stopped listening or its socket file is gone.
  void _restore_endpoint();
  void _accept_connections();
  void _read_command(QLocalSocket* socket);
  void _discard_connection(QLocalSocket* socket);
  void _drop_connection(QLocalSocket* socket);
  bool eventFilter(QObject* watched, QEvent* event) override;

  QLocalServer* _server;
  QString _server_path;                   // where this copy listens, once primary
  QString _noted_path;                    // what this copy last wrote into the note
  std::filesystem::path _endpoint_note;   // beside the lock; names the primary copy's endpoint
  std::unique_ptr<QLockFile> _lock;       // made by start_or_notify
  QFileSystemWatcher* _endpoint_watch = nullptr;  // made once primary
  QHash<QLocalSocket*, QByteArray> _buffers;
  QList<QLocalSocket*> _connections;  // oldest first
};

}  // namespace quillora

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
// <data root>/run/<server_name>.lock, whatever the environment: the one place where this user's
// starts decide the primary copy, out of other users' reach. Throws SingleInstanceError when the
// folder cannot be had.
QString build_lock_file_path(const QString& server_name);
// Where this start puts its endpoint: <runtime folder>/<server_name>, the runtime folder being
// $XDG_RUNTIME_DIR when it is a folder of this user alone (else a warning), else the private
// temp folder <temp>/Quillora-<uid>, else (another user took that name first) <data root>/run.
// The primary copy notes its endpoint's path beside the lock, so a later start whose runtime
// folder differs still finds it. Throws SingleInstanceError when no folder can be had.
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
  // Pause before listening again when the endpoint could not be set up again after a failed accept.
  static constexpr int LISTEN_RETRY_MS = 500;

  explicit SingleInstanceCoordinator(const QString& server_name, QObject* parent = nullptr);
  ~SingleInstanceCoordinator() override;

  // True: this process is primary (lock held, listening). False: a running copy was asked to
  // activate; the caller exits. Throws SingleInstanceError when neither could be achieved, or when
  // no private runtime folder can be had.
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
  void _drop_connection(QLocalSocket* socket);
  void _ensure_listening();
  bool eventFilter(QObject* watched, QEvent* event) override;

  QLocalServer* _server;
  QString _server_path;              // set by start_or_notify
  std::filesystem::path _endpoint_note;  // beside the lock; names the primary copy's endpoint
  std::unique_ptr<QLockFile> _lock;  // made by start_or_notify
  QHash<QLocalSocket*, QByteArray> _buffers;
  QList<QLocalSocket*> _connections;  // oldest first
};

}  // namespace quillora

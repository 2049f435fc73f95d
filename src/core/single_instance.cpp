#include "core/single_instance.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QEvent>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "core/app_paths.h"
#include "core/atomic_file.h"
#include "core/logger_service.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

bool allowed(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

QString sanitise(const QString& text) {
  QString out;
  for (char32_t c : text.toUcs4()) out += allowed(c) ? QChar(static_cast<char16_t>(c)) : QChar(u'-');
  qsizetype begin = 0;
  qsizetype end = out.size();
  while (begin < end && out[begin] == u'-') ++begin;
  while (end > begin && out[end - 1] == u'-') --end;
  return out.mid(begin, end - begin);
}

// The login name as bytes; undecodable bytes become "?" like an unencodable character does.
std::string login_name() {
  for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name && *entry->pw_name) {
    return entry->pw_name;
  }
  throw std::runtime_error("No login name found in LOGNAME, USER, LNAME, USERNAME or the user database");
}

std::string replace_invalid_utf8(const std::string& bytes) {
  std::string out;
  for (size_t pos = 0; pos < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && pos + length <= bytes.size();
    char32_t cp = valid ? lead & (0xFF >> (length + 1)) : 0;
    for (size_t i = 1; valid && i < length; ++i) {
      const auto next = static_cast<unsigned char>(bytes[pos + i]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && length > 1 && (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      valid = false;
    }
    if (valid) {
      out.append(bytes, pos, length);
      pos += length;
    } else {
      out += '?';
      ++pos;
    }
  }
  return out;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("single_instance");
  return instance;
}

QString native(const fs::path& path) { return QString::fromStdString(path.string()); }

// <data root>/run: the lock that decides the primary copy and the note of where its endpoint lives
// are always here. No other user can reach this folder, and it does not depend on the temp or
// runtime folder of the moment, so two starts of this user always meet at the same lock.
fs::path private_run_dir() {
  const fs::path folder = get_app_data_dir() / "run";
  detail::claim_private_directory(folder);
  return folder;
}

fs::path lock_folder() {
  try {
    return private_run_dir();
  } catch (const fs::filesystem_error& error) {
    throw SingleInstanceError(std::string("Could not create the Quillora instance lock: ") + error.what());
  }
}

// Whether a local socket at <folder>/<name> has a path the kernel takes (107 bytes at most).
bool fits_socket_path(const fs::path& folder, const QString& server_name) {
  return folder.string().size() + 1 + server_name.toUtf8().size() < sizeof(sockaddr_un::sun_path);
}

// $XDG_RUNTIME_DIR when it can take this user's endpoint; otherwise nothing, with a warning when
// it is set.
std::optional<fs::path> runtime_folder(const QString& server_name) {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty()) return std::nullopt;
  const fs::path folder = runtime.toStdString();
  std::string fault;
  if (!folder.is_absolute()) {
    // The base directory rules say to ignore a relative value; Qt would also place a socket name
    // that is not absolute in the temp folder, not where this check looked.
    fault = "not an absolute path";
  } else if (fault = detail::private_directory_fault(folder); fault.empty() && !fits_socket_path(folder, server_name)) {
    fault = "too long a path for a local socket";
  }
  if (fault.empty()) return folder;
  // Anyone may have made a shared or missing folder; an endpoint there could be another user's.
  logger()->warn("XDG_RUNTIME_DIR {} is not a folder of this user alone ({}); the activation endpoint "
                 "goes to a private folder instead",
                 runtime.toStdString(), fault);
  return std::nullopt;
}

// Where this start puts its endpoint, a folder of this user alone whose path fits a local socket:
// $XDG_RUNTIME_DIR when it is such a folder, else the private temp folder (which no other user can
// take away), else the data root's run folder, else a private folder in /tmp itself.
fs::path endpoint_folder(const QString& server_name) {
  if (auto runtime = runtime_folder(server_name)) return *runtime;
  const std::function<fs::path()> candidates[] = {
      [] { return detail::private_temp_dir(detail::temp_folder()); },
      [] { return private_run_dir(); },
      [] { return detail::private_temp_dir("/tmp"); },
  };
  std::string faults;
  for (const auto& candidate : candidates) {
    try {
      const fs::path folder = fs::absolute(candidate());
      if (fits_socket_path(folder, server_name)) return folder;
      faults += (faults.empty() ? "" : "; ") + folder.string() + " is too long a path for a local socket";
    } catch (const fs::filesystem_error& error) {
      faults += (faults.empty() ? "" : "; ") + std::string(error.what());
    }
  }
  throw SingleInstanceError("Could not create the Quillora activation endpoint: " + faults);
}

// The primary copy notes the path of its endpoint here, for starts that would put theirs elsewhere.
fs::path endpoint_note_path(const QString& server_name) {
  return lock_folder() / (server_name.toStdString() + ".endpoint");
}

// The endpoint that the note names, when its folder is still this user's alone.
std::optional<QString> noted_endpoint(const fs::path& note) {
  std::string path;
  try {
    path = read_whole_file(note);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  const fs::path endpoint(path);
  if (!endpoint.is_absolute() || !detail::private_directory_fault(endpoint.parent_path()).empty()) {
    return std::nullopt;
  }
  return native(endpoint);
}

const char* lock_error_name(QLockFile::LockError error) {
  switch (error) {
    case QLockFile::NoError:
      return "NoError";
    case QLockFile::LockFailedError:
      return "LockFailedError";
    case QLockFile::PermissionError:
      return "PermissionError";
    case QLockFile::UnknownError:
      return "UnknownError";
  }
  return "UnknownError";
}

// What keeps a lock file from being made in `folder`, found by making a file of its kind there:
// QLockFile names no cause (a full disk is an UnknownError). Empty when that works.
std::string lock_write_fault(const fs::path& folder) {
  std::string probe = (folder / ".lock-probe-XXXXXX").string();
  const int descriptor = ::mkstemp(probe.data());
  if (descriptor < 0) return std::strerror(errno);
  const std::string content = std::to_string(::getpid()) + "\nquillora\nlocalhost\n";
  const bool written = ::write(descriptor, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  const int error = errno;
  ::close(descriptor);
  ::unlink(probe.c_str());
  return written ? std::string() : std::strerror(error);
}

// The process at the other end of a local socket runs as this user.
bool is_peer_this_user(qintptr descriptor) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  return descriptor >= 0 &&
         ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
         peer.uid == ::geteuid();
}

constexpr qint64 ACTIVATE_COMMAND_LENGTH = sizeof(SingleInstanceCoordinator::ACTIVATE_COMMAND) - 1;

}  // namespace

QString build_server_name(const QString& app_name, const QString& app_channel) {
  QString safe_app_name = sanitise(app_name);
  QString safe_channel = sanitise(app_channel);
  const std::string user_hash = sha256_hex(replace_invalid_utf8(login_name())).substr(0, 12);
  if (safe_app_name.isEmpty()) safe_app_name = QStringLiteral("quillora");
  if (safe_channel.isEmpty()) safe_channel = QStringLiteral("stable");
  return safe_app_name + u'-' + safe_channel + u'-' + QString::fromLatin1(user_hash.c_str());
}

QString build_lock_file_path(const QString& server_name) {
  return native(lock_folder() / (server_name.toStdString() + ".lock"));
}

QString build_server_path(const QString& server_name) {
  return native(endpoint_folder(server_name) / server_name.toStdString());
}

SingleInstanceCoordinator::SingleInstanceCoordinator(const QString& server_name_, QObject* parent)
    : QObject(parent), server_name(server_name_), _server(new QLocalServer(this)) {
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(_server, &QLocalServer::newConnection, this, &SingleInstanceCoordinator::_accept_connections);
  _server->installEventFilter(this);
}

SingleInstanceCoordinator::~SingleInstanceCoordinator() = default;

bool SingleInstanceCoordinator::start_or_notify() {
  const QString lock_path = build_lock_file_path(server_name);
  _lock = std::make_unique<QLockFile>(lock_path);
  _endpoint_note = endpoint_note_path(server_name);
  if (_notify_existing_instance()) return false;

  if (_lock->tryLock(0)) {
    // Qt makes the file as readable as the umask allows; like every file here it is this user's alone.
    ::chmod(lock_path.toLocal8Bit().constData(), 0600);
    try {
      _listen();
      return true;
    } catch (const SingleInstanceError&) {
      _lock->unlock();
      throw;
    }
  }

  for (int attempt = 0; attempt < STARTUP_RETRY_COUNT; ++attempt) {
    if (attempt != 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(STARTUP_RETRY_DELAY_SECONDS));
    }
    if (_notify_existing_instance()) return false;
  }
  if (const QLockFile::LockError error = _lock->error(); error != QLockFile::LockFailedError) {
    // Not another copy: the lock file itself could not be made (a full disk, a folder it may not write).
    const std::string fault = lock_write_fault(_endpoint_note.parent_path());
    throw SingleInstanceError("Could not create the Quillora instance lock " + lock_path.toStdString() + ": " +
                              (fault.empty() ? lock_error_name(error) : fault) + ".");
  }
  throw SingleInstanceError(
      "Another Quillora process owns the instance lock, but its activation endpoint did not respond (lock error: "
      "LockFailedError).");
}

void SingleInstanceCoordinator::_listen() {
  _server_path = build_server_path(server_name);
  QLocalServer::removeServer(_server_path);
  QString error;
  if (_server->listen(_server_path)) {
    try {
      // Only the holder of the lock writes the note, so it needs no new writing for the same place
      // (listening again after an accept failed for want of descriptors, there would be none for it).
      if (_server_path != _noted_path) {
        write_file_atomically(_endpoint_note, _server_path.toStdString(), 0600);
        _noted_path = _server_path;
      }
      _watch_endpoint();
      return;
    } catch (const fs::filesystem_error& note_error) {
      // A later start could not find this endpoint: as good as none.
      _server->close();
      error = QString::fromUtf8(note_error.what());
    }
  } else {
    error = _server->errorString();
  }
  if (error.isEmpty()) error = QStringLiteral("unknown local server error");
  throw SingleInstanceError("Could not create the Quillora activation endpoint: " + error.toStdString());
}

void SingleInstanceCoordinator::_watch_endpoint() {
  // A cleaner of the temp folder may remove the endpoint (or its folder) under a running copy; the
  // watch notices, so that later starts still find this copy instead of failing.
  if (!_endpoint_watch) {
    _endpoint_watch = new QFileSystemWatcher(this);
    connect(_endpoint_watch, &QFileSystemWatcher::fileChanged, this, &SingleInstanceCoordinator::_restore_endpoint);
  }
  if (!_endpoint_watch->files().isEmpty()) _endpoint_watch->removePaths(_endpoint_watch->files());
  _endpoint_watch->addPath(_server_path);
}

void SingleInstanceCoordinator::close() {
  if (_endpoint_watch && !_endpoint_watch->files().isEmpty()) _endpoint_watch->removePaths(_endpoint_watch->files());
  if (_server->isListening()) _server->close();
  if (_lock && _lock->isLocked()) {
    // Only the holder of the lock writes the note, so it is still this copy's.
    std::error_code ignored;
    fs::remove(_endpoint_note, ignored);
    _noted_path.clear();
    _lock->unlock();
  }
}

bool SingleInstanceCoordinator::eventFilter(QObject* watched, QEvent* event) {
  // Qt closes the server (and removes its socket file) when an accept fails, for instance for want
  // of descriptors, and says nothing; the socket notifier it then drops is the one sign of it.
  if (watched == _server && event->type() == QEvent::ChildRemoved) {
    QTimer::singleShot(0, this, &SingleInstanceCoordinator::_restore_endpoint);
  }
  return QObject::eventFilter(watched, event);
}

void SingleInstanceCoordinator::_restore_endpoint() {
  if (!_lock || !_lock->isLocked()) return;
  if (_server->isListening() && QFileInfo::exists(_server_path)) return;
  // This process still holds the lock, so the endpoint is set up again, in a folder chosen afresh;
  // while descriptors are short or no folder can be had, it tries again a little later.
  if (_server->isListening()) _server->close();
  try {
    _listen();
  } catch (const SingleInstanceError&) {
    QTimer::singleShot(LISTEN_RETRY_MS, this, &SingleInstanceCoordinator::_restore_endpoint);
  }
}

bool SingleInstanceCoordinator::_notify_existing_instance() {
  // The primary copy may have put its endpoint elsewhere (another runtime or temp folder then);
  // its note says where. Without one, it is where this start would put its own.
  std::optional<QString> target = noted_endpoint(_endpoint_note);
  if (!target) {
    try {
      target = build_server_path(server_name);
    } catch (const SingleInstanceError&) {
      return false;
    }
  }
  QLocalSocket socket;
  socket.connectToServer(*target, QIODevice::WriteOnly);
  // Only a copy of this user's is told anything, whoever else may have got a socket there.
  if (!socket.waitForConnected(CONNECT_TIMEOUT_MS) || !is_peer_this_user(socket.socketDescriptor())) {
    socket.abort();
    return false;
  }
  const qint64 written = socket.write(ACTIVATE_COMMAND, ACTIVATE_COMMAND_LENGTH);
  if (written != ACTIVATE_COMMAND_LENGTH) {
    socket.abort();
    return false;
  }
  const bool delivered = socket.waitForBytesWritten(CONNECT_TIMEOUT_MS);
  socket.disconnectFromServer();
  return delivered;
}

void SingleInstanceCoordinator::_accept_connections() {
  while (_server->hasPendingConnections()) {
    QLocalSocket* socket = _server->nextPendingConnection();
    if (!socket) continue;
    if (!is_peer_this_user(socket->socketDescriptor())) {
      // Only this user's own processes may ask for anything.
      socket->abort();
      socket->deleteLater();
      continue;
    }
    if (_connections.size() >= MAX_CONNECTIONS) _drop_connection(_connections.front());
    _buffers.insert(socket, QByteArray());
    _connections.append(socket);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _read_command(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { _discard_connection(socket); });
    QTimer::singleShot(PEER_TIMEOUT_MS, socket, [this, socket] { _drop_connection(socket); });
    if (socket->bytesAvailable() != 0) _read_command(socket);
  }
}

void SingleInstanceCoordinator::_read_command(QLocalSocket* socket) {
  // Work on a copy and store the remainder before each signal: a receiver may run a nested event
  // loop that reads this or another connection, which changes _buffers.
  QByteArray buffer = _buffers.value(socket);
  buffer.append(socket->readAll());
  qsizetype end;
  while ((end = buffer.indexOf('\n')) >= 0) {
    const QByteArray command = buffer.left(end);
    _buffers.insert(socket, buffer.mid(end + 1));
    if (command.trimmed() == "activate") emit activation_requested();
    if (!_buffers.contains(socket)) return;  // the connection was dropped meanwhile
    buffer = _buffers.value(socket);
  }
  _buffers.insert(socket, buffer);
  if (buffer.size() > MAX_PENDING_BYTES) {
    // No request is this long: drop the peer instead of buffering without end.
    _buffers.remove(socket);
    _drop_connection(socket);
  }
}

void SingleInstanceCoordinator::_discard_connection(QLocalSocket* socket) {
  if (socket->bytesAvailable() != 0 && _buffers.contains(socket)) _read_command(socket);
  _buffers.remove(socket);
  _connections.removeOne(socket);
  socket->deleteLater();
}

void SingleInstanceCoordinator::_drop_connection(QLocalSocket* socket) {
  // Complete lines that arrived are still acted on: their sender counts them as delivered.
  if (_buffers.contains(socket) && socket->bytesAvailable() != 0) _read_command(socket);
  _buffers.remove(socket);
  _connections.removeOne(socket);
  socket->abort();  // its disconnected signal, if still connected, deletes it later
  socket->deleteLater();
}

}  // namespace quillora

// A small program that the core tests run as a separate process: a fresh process state (no
// resolved data folder, no logging set-up), another user (runuser), or a second client copy.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/app_paths.h"
#include "core/atomic_file.h"
#include "core/config_manager.h"
#include "core/logger_service.h"
#include "core/single_instance.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int paths() {
  try {
    say("ROOT " + quillora::get_app_data_dir().string());
    return 0;
  } catch (const std::exception& error) {
    say(std::string("ERROR ") + error.what());
    return 2;
  }
}

int log_before_setup() {
  auto logger = quillora::getLogger("quillora.probe");
  logger->debug("debug before set-up");
  logger->info("info before set-up");
  logger->warn("warning before {}", "set-up");
  return 0;
}

// The value of a "name=value" argument from argv[first] on, or `fallback`.
int option(int argc, char** argv, int first, const std::string& name, int fallback) {
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(name + "=", 0) == 0) return std::atoi(arg.c_str() + name.size() + 1);
  }
  return fallback;
}

// Takes every free descriptor until the process has none left; gives them back after `ms`.
void exhaust_descriptors_for(int ms) {
  auto* taken = new std::vector<int>;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken->push_back(fd);
  say("exhausted");
  QTimer::singleShot(ms, [taken] {
    for (int fd : *taken) ::close(fd);
    delete taken;
    say("released");
  });
}

// instance <name> <serve-ms> [nofile=<limit>] [exhaust-ms=<ms>]: start_or_notify; when primary,
// report each activation until <serve-ms> have passed. nofile lowers the descriptor limit first;
// exhaust-ms takes all free descriptors for that long once primary.
int instance(int argc, char** argv) {
  if (const int limit = option(argc, argv, 4, "nofile", 0); limit > 0) {
    const rlimit lowered{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 5;
  }
  QCoreApplication app(argc, argv);
  quillora::SingleInstanceCoordinator coordinator(QString::fromUtf8(argv[2]));
  const int serve_ms = argc > 3 ? std::atoi(argv[3]) : 5000;
  try {
    if (!coordinator.start_or_notify()) {
      say("notified");
      return 0;
    }
  } catch (const quillora::SingleInstanceError& error) {
    say(std::string("error: ") + error.what());
    return 3;
  }
  say("primary");
  QObject::connect(&coordinator, &quillora::SingleInstanceCoordinator::activation_requested,
                   [] { say("activated"); });
  QTimer::singleShot(serve_ms, &app, &QCoreApplication::quit);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &coordinator,
                   &quillora::SingleInstanceCoordinator::close);
  if (const int ms = option(argc, argv, 4, "exhaust-ms", 0); ms > 0) exhaust_descriptors_for(ms);
  return app.exec();
}

// listen-at <path> <ms>: a stranger's endpoint at a path of its choice; reports each contact and
// each line it is sent.
int listen_at(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QLocalServer server;
  server.setSocketOptions(QLocalServer::WorldAccessOption);
  QLocalServer::removeServer(QString::fromUtf8(argv[2]));
  if (!server.listen(QString::fromUtf8(argv[2]))) {
    say("listen failed");
    return 4;
  }
  QObject::connect(&server, &QLocalServer::newConnection, [&server] {
    while (QLocalSocket* socket = server.nextPendingConnection()) {
      say("contacted");
      QObject::connect(socket, &QLocalSocket::readyRead, [socket] {
        while (socket->canReadLine()) say("received " + socket->readLine().trimmed().toStdString());
      });
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  say("listening");
  QTimer::singleShot(argc > 3 ? std::atoi(argv[3]) : 5000, &app, &QCoreApplication::quit);
  return app.exec();
}

// Holds the lock file at `path` for the milliseconds in argv[3] (5000 when not given).
int hold_lock_file(const QString& path, int argc, char** argv) {
  QLockFile lock(path);
  if (!lock.tryLock(0)) {
    say("lock failed");
    return 4;
  }
  say("locked");
  std::this_thread::sleep_for(std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 5000));
  return 0;
}

// lock-at <path> <ms>: a stranger's lock file at a path of its choice.
int lock_at(int argc, char** argv) { return hold_lock_file(QString::fromUtf8(argv[2]), argc, argv); }

// settings: what a client start does with the settings document (LOCALAPPDATA names the folder).
int settings() {
  quillora::ConfigManager manager;
  say(std::string("first run ") + (manager.is_first_run("0.2.1") ? "yes" : "no"));
  say(std::string("marked ") + (manager.mark_first_run_complete("0.2.1") ? "yes" : "no"));
  return 0;
}

// save-loop <file> <bytes>: saves the file over and over, each time whole, until killed.
int save_loop(char** argv) {
  const std::size_t size = static_cast<std::size_t>(std::atol(argv[3]));
  for (unsigned round = 0;; ++round) {
    try {
      quillora::write_file_atomically(argv[2], std::string(size, static_cast<char>('a' + round % 26)));
    } catch (const std::exception& error) {
      say(std::string("failed ") + error.what());
      return 1;
    }
  }
}

// hold-lock <name> <hold-ms>: owns the instance lock without ever listening.
int hold_lock(char** argv, int argc) {
  return hold_lock_file(quillora::build_lock_file_path(QString::fromUtf8(argv[2])), argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string command = argv[1];
  if (command == "paths") return paths();
  if (command == "log-before-setup") return log_before_setup();
  if (command == "instance" && argc >= 3) return instance(argc, argv);
  if (command == "hold-lock" && argc >= 3) return hold_lock(argv, argc);
  if (command == "listen-at" && argc >= 3) return listen_at(argc, argv);
  if (command == "lock-at" && argc >= 3) return lock_at(argc, argv);
  if (command == "settings") return settings();
  if (command == "save-loop" && argc >= 4) return save_loop(argv);
  return 64;
}

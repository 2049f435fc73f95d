// A small program that the core tests run as a separate process: a fresh process state (no
// resolved data folder, no logging set-up), another user (runuser), or a second client copy.
#include <QCoreApplication>
#include <QLockFile>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/app_paths.h"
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

// instance <name> <serve-ms>: start_or_notify; when primary, report each activation until
// <serve-ms> have passed.
int instance(int argc, char** argv) {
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
  return app.exec();
}

// hold-lock <name> <hold-ms>: owns the instance lock without ever listening.
int hold_lock(char** argv, int argc) {
  QLockFile lock(quillora::build_lock_file_path(QString::fromUtf8(argv[2])));
  if (!lock.tryLock(0)) {
    say("lock failed");
    return 4;
  }
  say("locked");
  std::this_thread::sleep_for(std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 5000));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string command = argv[1];
  if (command == "paths") return paths();
  if (command == "log-before-setup") return log_before_setup();
  if (command == "instance" && argc >= 3) return instance(argc, argv);
  if (command == "hold-lock" && argc >= 3) return hold_lock(argv, argc);
  return 64;
}

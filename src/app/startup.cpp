#include "app/startup.h"

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QString>

#include <cxxabi.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <typeinfo>

#include "core/config.h"
#include "core/config_manager.h"
#include "core/logger_service.h"
#include "core/single_instance.h"
#include "core/version.h"
#include "platform/display_check.h"
#include "updater/client.h"

namespace quillora {

namespace {

std::string demangled(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && readable) ? readable : name;
  std::free(readable);
  return result;
}

void describe_into(const std::exception_ptr& error, std::string& out, int depth) {
  if (!error || depth > 8) return;
  try {
    std::rethrow_exception(error);
  } catch (const UpdateError& update_error) {
    out += demangled(typeid(update_error).name()) + ": " + update_error.what();
    if (update_error.cause()) {
      out += "\nCaused by: ";
      describe_into(update_error.cause(), out, depth + 1);
    }
  } catch (const std::exception& other) {
    out += demangled(typeid(other).name()) + ": " + other.what();
    try {
      std::rethrow_if_nested(other);
    } catch (...) {
      out += "\nCaused by: ";
      describe_into(std::current_exception(), out, depth + 1);
    }
  } catch (...) {
    out += "unknown error";
  }
}

}  // namespace

void replace_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // The lowest free number is taken, which is `fd` when all lower ones are open.
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

void flush_all_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
}

std::string describe_exception(const std::exception_ptr& error) {
  std::string out;
  describe_into(error, out, 0);
  return out;
}

bool has_smoke_test_switch(int argc, const char* const* argv) {
  for (int index = 1; index < argc; ++index) {
    if (argv[index] && std::strcmp(argv[index], UPDATER_SMOKE_TEST_ARG) == 0) return true;
  }
  return false;
}

int _run_updater_smoke_test(const std::function<std::unique_ptr<UpdateService>()>& make_service) {
  auto logger = get_logger(MAIN_LOGGER_NAME);
  logger->info("UPDATER_SMOKE_TEST START current={}", APP_VERSION);
  try {
    std::unique_ptr<UpdateService> service =
        make_service ? make_service() : std::make_unique<TufUpdateService>();
    const UpdateCheckResult result = service->check_for_update(true);
    if (result.update()) {
      logger->info(
          "UPDATER_SMOKE_TEST PASS metadata_refresh=true update_available=true current={} available={} "
          "target={} target_downloaded=false install_started=false",
          APP_VERSION, result.update()->version(), result.update()->filename());
    } else {
      logger->info(
          "UPDATER_SMOKE_TEST PASS metadata_refresh=true update_available=false target_downloaded=false "
          "install_started=false");
    }
    return 0;
  } catch (const UpdateError& error) {
    logger->error("UPDATER_SMOKE_TEST FAIL kind={} error={}\n{}", error.kind(), error.what(),
                  describe_exception(std::current_exception()));
    return 1;
  } catch (...) {
    logger->error("UPDATER_SMOKE_TEST FAIL kind=unexpected\n{}", describe_exception(std::current_exception()));
    return 1;
  }
}

void ActivationRelay::activate_existing_window() {
  if (!window_) {
    activation_pending_ = true;
    return;
  }
  window_->show_window();
}

void ActivationRelay::set_window(DictationMainWindow* window) {
  window_ = window;
  if (window_ && activation_pending_) window_->show_window();
}

namespace {

// Qt runs on X11 unless QT_QPA_PLATFORM names another platform (e.g. offscreen).
bool qt_platform_is_x11() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (!platform || !*platform) return true;
  const std::string name(platform, std::strcspn(platform, ":"));
  return name == "xcb";
}

int run_main(int argc, char** argv, ClientEnvironment& environment) {
  auto logger = get_logger(MAIN_LOGGER_NAME);
  if (has_smoke_test_switch(argc, argv)) {
    return _run_updater_smoke_test(environment.make_smoke_test_service);
  }

  // Without a display Qt aborts inside the application's constructor; say why and end with 1.
  if (qt_platform_is_x11()) {
    if (const std::optional<std::string> problem = x11_display_problem()) {
      logger->critical("Quillora needs an X11 display and cannot open one: {}", *problem);
      return 1;
    }
  }

  QApplication app(argc, argv);

  SingleInstanceCoordinator single_instance(
      build_server_name(QString::fromUtf8(APP_NAME), QString::fromUtf8(APP_CHANNEL)));
  try {
    if (!single_instance.start_or_notify()) {
      logger->info("Quillora is already running; requested window activation");
      return 0;
    }
  } catch (const SingleInstanceError& error) {
    logger->error("Single-instance startup failed\n{}", describe_exception(std::current_exception()));
    QMessageBox::critical(nullptr, QStringLiteral("Quillora could not start"),
                          QStringLiteral("Quillora could not determine whether it is already running.\n\n") +
                              QString::fromUtf8(error.what()));
    return 0;
  }

  ActivationRelay relay;
  QObject::connect(&single_instance, &SingleInstanceCoordinator::activation_requested,
                   [&relay] { relay.activate_existing_window(); });

  QuilloraClient window(std::move(environment.window));
  relay.set_window(&window);

  QObject::connect(&app, &QCoreApplication::aboutToQuit, &single_instance, &SingleInstanceCoordinator::close);

  const bool is_first_run = window.config_manager->is_first_run(APP_VERSION);
  if (is_first_run) {
    window.show();
    (void)window.config_manager->mark_first_run_complete(APP_VERSION);
    logger->info("First run of {} - showing main window", APP_VERSION);
  } else {
    logger->info("Subsequent run of {} - starting minimized", APP_VERSION);
  }
  return app.exec();
}

}  // namespace

int client_main(int argc, char** argv, ClientEnvironment environment) {
  try {
    replace_closed_standard_streams();
    QuilloraLogger::setup();
    auto logger = get_logger(MAIN_LOGGER_NAME);
    const std::filesystem::path log_location =
        QuilloraLogger::log_dir().value_or(std::filesystem::path()) / "quillora_client.log";
    const char* save_logs_status = SAVE_LOGS ? "TRUE" : "FALSE";
    logger->info("Quillora Client starting up - SAVE_LOGS is {} - log location: {}", save_logs_status,
                 log_location.string());

    const bool valid = environment.validate_config ? environment.validate_config() : validate_config();
    if (!valid) {
      get_logger("startup")->critical("Configuration validation failed. Please check your config settings.");
      flush_all_logs();
      return 1;
    }
    const int status = run_main(argc, argv, environment);
    flush_all_logs();
    return status;
  } catch (...) {
    const std::string description = describe_exception(std::current_exception());
    std::fprintf(stderr, "Unhandled error during start-up:\n%s\n", description.c_str());
    flush_all_logs();
    return 1;
  }
}

}  // namespace quillora

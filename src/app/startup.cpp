#include "app/startup.h"

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <cxxabi.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "app/termination_signals.h"
#include "core/app_paths.h"
#include "core/config.h"
#include "core/config_manager.h"
#include "core/logger_service.h"
#include "core/single_instance.h"
#include "core/version.h"
#include "platform/synthetic_input.h"
#include "ui/system_tray.h"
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

void exit_after_flushing_logs(int status) {
  flush_all_logs();
  release_spare_key_codes();  // _exit skips the exit handler that does it
  ::_exit(status);
}

std::string describe_exception(const std::exception_ptr& error) {
  std::string out;
  describe_into(error, out, 0);
  return out;
}

void report_start_up_failure(const std::exception_ptr& error) {
  const std::string description = describe_exception(error);
  std::fprintf(stderr, "Unhandled error during start-up:\n%s\n", description.c_str());
  flush_all_logs();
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

// Qt ends the process with abort() (status 134) when it cannot set up its platform, e.g. without a
// display. While the application is created, Qt's messages are held back: a fatal one becomes one
// line on the main logger and status 1, the others are handed on once the application exists.
// Qt itself is asked rather than the display tried first: an extra connection just before Qt's
// was seen to leave Xvfb not serving it when a client had just ended, as on a restart.
class PlatformFailureGuard {
 public:
  PlatformFailureGuard() { state().previous = qInstallMessageHandler(&PlatformFailureGuard::handle); }
  ~PlatformFailureGuard() {
    State& held = state();
    std::vector<HeldMessage> messages;
    {
      std::lock_guard lock(held.mutex);
      qInstallMessageHandler(held.previous);
      messages.swap(held.messages);
    }
    for (const HeldMessage& message : messages) {
      const QMessageLogContext context(nullptr, 0, nullptr, message.category.c_str());
      qt_message_output(message.type, context, message.text);
    }
  }
  PlatformFailureGuard(const PlatformFailureGuard&) = delete;
  PlatformFailureGuard& operator=(const PlatformFailureGuard&) = delete;

 private:
  struct HeldMessage {
    QtMsgType type;
    std::string category;
    QString text;
  };
  struct State {
    std::mutex mutex;
    QtMessageHandler previous = nullptr;
    std::vector<HeldMessage> messages;
  };
  static State& state() {
    static State instance;
    return instance;
  }

  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    State& held = state();
    std::lock_guard lock(held.mutex);
    const std::string category = context.category ? context.category : "";
    if (type != QtFatalMsg) {
      held.messages.push_back({type, category, text});
      return;
    }
    // The platform plugin's own warning names the cause; the fatal text only says that none worked.
    std::string reason = text.section(QLatin1Char('\n'), 0, 0).toStdString();
    for (const HeldMessage& message : held.messages) {
      if (message.category.rfind("qt.qpa.", 0) == 0 && message.category != "qt.qpa.plugin") {
        reason = message.text.trimmed().toStdString();
        break;
      }
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) reason = "DISPLAY is not set";
    get_logger(MAIN_LOGGER_NAME)->critical("Quillora needs an X11 display and cannot open one: {}", reason);
    flush_all_logs();
    std::_Exit(1);
  }
};

int run_main(int argc, char** argv, ClientEnvironment& environment) {
  auto logger = get_logger(MAIN_LOGGER_NAME);
  if (has_smoke_test_switch(argc, argv)) {
    return _run_updater_smoke_test(environment.make_smoke_test_service);
  }

  std::optional<PlatformFailureGuard> platform_failure_guard(std::in_place);
  QApplication app(argc, argv);
  platform_failure_guard.reset();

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

  // A signal from here on ends the client as Exit does once the event loop runs.
  TerminationSignals termination_signals;

  remove_stale_temporary_config_files();

  ActivationRelay relay;
  QObject::connect(&single_instance, &SingleInstanceCoordinator::activation_requested,
                   [&relay] { relay.activate_existing_window(); });

  // The process ends inside quit_application, so the endpoint is closed there rather than when the
  // event loop ends: a later start finds neither the endpoint nor the lock.
  MainWindowOptions window_options = std::move(environment.window);
  std::function<void(int)> exit_process =
      window_options.exit_process ? std::move(window_options.exit_process) : exit_after_flushing_logs;
  window_options.exit_process = [&single_instance, exit_process](int status) {
    single_instance.close();
    exit_process(status);
  };
  QuilloraClient window(std::move(window_options));
  relay.set_window(&window);
  QObject::connect(&termination_signals, &TerminationSignals::received, &window, [&window, logger](int number) {
    logger->info("Received {}; shutting down", TerminationSignals::name_of(number));
    window.quit_application();
  });

  QObject::connect(&app, &QCoreApplication::aboutToQuit, &single_instance, &SingleInstanceCoordinator::close);

  const bool is_first_run = window.config_manager->is_first_run(APP_VERSION);
  if (is_first_run) {
    window.show();
    (void)window.config_manager->mark_first_run_complete(APP_VERSION);
    logger->info("First run of {} - showing main window", APP_VERSION);
  } else if (!window.system_tray || !window.system_tray->is_visible()) {
    // Without an icon in a tray nothing else would show: the window is the way to the client.
    window.show();
    logger->info("Subsequent run of {} - no system tray, showing main window", APP_VERSION);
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
    report_start_up_failure(std::current_exception());
    return 1;
  }
}

}  // namespace quillora

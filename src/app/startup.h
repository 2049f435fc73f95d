#pragma once

// The client's entry: start-up steps (standard streams, logging, the start-up line, the
// configuration check), the smoke-test switch, the single-instance guard, the main window, the
// first-run rule and the event loop.

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "app/main_window.h"

namespace quillora {

class UpdateService;

// The logger of the client's main module.
inline constexpr const char* MAIN_LOGGER_NAME = "QuilloraClient";
inline constexpr const char* UPDATER_SMOKE_TEST_ARG = "--updater-smoke-test";

// What differs between the product and a test build of the same client. Empty members take the
// build's own configuration.
struct ClientEnvironment {
  std::function<bool()> validate_config;                               // validate_config()
  std::function<std::unique_ptr<UpdateService>()> make_smoke_test_service;  // TufUpdateService()
  MainWindowOptions window;
};

// Points every closed standard descriptor (0, 1, 2) at /dev/null, so that nothing written to
// standard output or error fails and no file opened later takes one of those numbers.
void replace_closed_standard_streams();
// Flushes every logger's outputs.
void flush_all_logs();
// Flushes the logs, empties the spare key codes typing mapped and ends the process with `status`
// at once (no exit handlers, no waiting for threads).
[[noreturn]] void exit_after_flushing_logs(int status);
// "<type>: <message>" of an error and of the errors it stands for, one per line.
std::string describe_exception(const std::exception_ptr& error);
// Writes "Unhandled error during start-up:" and the error's description to standard error and
// flushes the logs.
void report_start_up_failure(const std::exception_ptr& error);

// True when an argument after the program name is exactly "--updater-smoke-test".
bool has_smoke_test_switch(int argc, const char* const* argv);
// One forced update check; 0 for PASS, 1 for FAIL.
int _run_updater_smoke_test(const std::function<std::unique_ptr<UpdateService>()>& make_service = {});

// Remembers an activation request that arrives before the main window exists.
class ActivationRelay {
 public:
  void activate_existing_window();
  // Takes the window; shows it at once when a request came earlier.
  void set_window(DictationMainWindow* window);
  bool activation_pending() const { return activation_pending_; }

 private:
  DictationMainWindow* window_ = nullptr;
  bool activation_pending_ = false;
};

// The start-up steps and main; returns the process's exit status.
int client_main(int argc, char** argv, ClientEnvironment environment = {});

}  // namespace quillora

#pragma once

#include <spdlog/common.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Logging: named loggers under the root "quillora", a console output on standard error and,
// with SAVE_LOGS, the file logs/quillora_client.log. Lines look like
//   [2026-01-31 14:05:09,042] (+13ms) [DEBUG] [quillora.utils.config_manager] Saved configuration
// A message from outside is never a format string: logger->info("{}", text).
namespace quillora {

// Formats one record as a full log line; the delta is measured against the previous record that
// this instance formatted. Each output has its own instance.
class DeltaFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

  // The delta field for a difference of `delta_ms` milliseconds, e.g. "(+13ms)", "(+1.235s)".
  static std::string delta_text(double delta_ms);
  // "2026-01-31 14:05:09,042" for a point in time, in local time, milliseconds cut.
  static std::string time_stamp(spdlog::log_clock::time_point time);
  // "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
  static std::string_view level_name(spdlog::level::level_enum level);

 private:
  std::optional<double> _last_time;  // milliseconds since the epoch
};

class QuilloraLogger {
 public:
  // Replaces the root's outputs: the log file first (only with SAVE_LOGS), then the console.
  // Throws when the log file cannot be opened.
  static void setup(spdlog::level::level_enum level = spdlog::level::debug, bool console = true);
  // "quillora." + name; runs setup() first when none has run yet.
  static std::shared_ptr<spdlog::logger> get_logger(std::string_view name);
  // The logs folder; empty until the first set-up.
  static std::optional<std::filesystem::path> log_dir();

  // setup() with the file switch given explicitly instead of SAVE_LOGS.
  static void setup_with(spdlog::level::level_enum level, bool console, bool save_logs);

  // Hands every record of the logger `name` (as for get_logger) to `observer` too, safely while
  // other threads log; used to check what a module logs.
  static void add_observer(std::string_view name, std::shared_ptr<spdlog::sinks::sink> observer);
  static void remove_observer(const std::shared_ptr<spdlog::sinks::sink>& observer);
};

// The way every module obtains its logger: "quillora." + name ("quillora.general" for an empty name).
std::shared_ptr<spdlog::logger> get_logger(std::string_view name = "general");

// Registry lookup by full name (e.g. "quillora.config"); runs no set-up.
std::shared_ptr<spdlog::logger> getLogger(std::string_view full_name);

}  // namespace quillora

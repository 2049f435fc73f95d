#include "core/logger_service.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include "core/app_paths.h"
#include "core/atomic_file.h"
#include "core/config.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

constexpr const char* ROOT_NAME = "quillora";
constexpr const char* SETUP_LOGGER_NAME = "quillora.logger_setup";
constexpr const char* LOG_FILE_NAME = "quillora_client.log";

// The log tells what the user did and when: it is created with mode 0600, and a log of this
// user's that others may read is given 0600 when it is opened.
spdlog::file_event_handlers private_log_file_handlers() {
  spdlog::file_event_handlers handlers;
  handlers.before_open = [](const spdlog::filename_t& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  };
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) { make_private(::fileno(file)); };
  return handlers;
}

void report_output_failure(const char* what) {
  std::fprintf(stderr, "--- Logging error: an output could not write a record: %s\n", what);
  std::fflush(stderr);
}

// The short line of the set-up's own failure report: "[LEVEL] [name] message".
class ShortFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto append = [&dest](std::string_view text) { dest.append(text.data(), text.data() + text.size()); };
    append("[");
    append(DeltaFormatter::level_name(msg.level));
    append("] [");
    append(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    append("] ");
    append(std::string_view(msg.payload.data(), msg.payload.size()));
    append("\n");
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<ShortFormatter>(); }
};

// The outputs of the root logger "quillora". Every logger of the client's tree ends its sink list
// with this one sink, so outputs replaced by a set-up reach loggers handed out before it.
class RootSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> observers;
    {
      std::lock_guard lock(_mutex);
      outputs = _outputs;
      const std::string_view logger(msg.logger_name.data(), msg.logger_name.size());
      for (const auto& [name, observer] : _observers) {
        if (name == logger) observers.push_back(observer);
      }
    }
    for (const auto& observer : observers) observer->log(msg);
    if (outputs.empty()) {
      write_last_resort(msg);
      return;
    }
    for (const auto& output : outputs) {
      try {
        output->log(msg);
        output->flush();
      } catch (const std::exception& error) {
        report_output_failure(error.what());
      } catch (...) {
        report_output_failure("unknown error");
      }
    }
  }
  void flush() override {
    std::lock_guard lock(_mutex);
    for (const auto& output : _outputs) {
      try {
        output->flush();
      } catch (...) {
      }
    }
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void replace_outputs(std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs) {
    std::vector<std::shared_ptr<spdlog::sinks::sink>> old;
    {
      std::lock_guard lock(_mutex);
      old.swap(_outputs);
      _outputs = std::move(outputs);
    }
    old.clear();  // releases the old outputs; a file output closes its file
  }

  void add_observer(std::string full_name, std::shared_ptr<spdlog::sinks::sink> observer) {
    std::lock_guard lock(_mutex);
    _observers.emplace_back(std::move(full_name), std::move(observer));
  }
  void remove_observer(const std::shared_ptr<spdlog::sinks::sink>& observer) {
    std::lock_guard lock(_mutex);
    std::erase_if(_observers, [&](const auto& entry) { return entry.second == observer; });
  }

  std::atomic<bool> setup_logger_has_output{false};

 private:
  // Before any set-up: a WARNING or higher record is written as its bare message, a lower one is lost.
  void write_last_resort(const spdlog::details::log_msg& msg) {
    if (msg.level < spdlog::level::warn) return;
    if (setup_logger_has_output && std::string_view(msg.logger_name.data(), msg.logger_name.size()) == SETUP_LOGGER_NAME) {
      return;  // its own output already wrote it
    }
    std::string line(msg.payload.data(), msg.payload.size());
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  std::mutex _mutex;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> _outputs;
  std::vector<std::pair<std::string, std::shared_ptr<spdlog::sinks::sink>>> _observers;
};

struct LoggingState {
  std::shared_ptr<RootSink> root_sink = std::make_shared<RootSink>();

  std::mutex registry_mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> registry;
  // Effective level of every logger without a level of its own: WARNING until the first set-up.
  spdlog::level::level_enum root_level = spdlog::level::warn;
  bool setup_logger_has_level = false;

  std::recursive_mutex setup_mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> handed_out;  // _loggers
  std::optional<fs::path> log_dir;
};

LoggingState& state() {
  static LoggingState* instance = new LoggingState();  // lives until exit, used by late loggers
  return *instance;
}

std::shared_ptr<spdlog::logger> lookup(std::string_view full_name) {
  LoggingState& s = state();
  std::lock_guard lock(s.registry_mutex);
  auto found = s.registry.find(full_name);
  if (found != s.registry.end()) return found->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(full_name), s.root_sink);
  logger->set_level(s.root_level);
  logger->flush_on(spdlog::level::off);
  s.registry.emplace(std::string(full_name), logger);
  return logger;
}

}  // namespace

// ---- DeltaFormatter -------------------------------------------------------------------------

std::string_view DeltaFormatter::level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

std::string DeltaFormatter::time_stamp(spdlog::log_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(time.time_since_epoch());
  auto whole_seconds = duration_cast<seconds>(since_epoch);
  auto millis = (since_epoch - whole_seconds).count();
  if (millis < 0) {  // before the epoch: cut toward the earlier millisecond
    millis += 1000;
    whole_seconds -= seconds(1);
  }
  std::time_t seconds_value = static_cast<std::time_t>(whole_seconds.count());
  std::tm local {};
  ::localtime_r(&seconds_value, &local);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return buffer;
}

std::string DeltaFormatter::delta_text(double delta_ms) {
  if (delta_ms < 1000) {
    return fmt::format("(+{}ms)", static_cast<long long>(std::trunc(delta_ms)));
  }
  const double seconds = delta_ms / 1000;
  if (seconds < 60) {
    return fmt::format("(+{:.3f}s)", seconds);
  }
  const auto minutes = static_cast<long long>(std::floor(seconds / 60));
  return fmt::format("(+{}m {:.1f}s)", minutes, std::fmod(seconds, 60.0));
}

void DeltaFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using namespace std::chrono;
  const double now_ms =
      static_cast<double>(duration_cast<nanoseconds>(msg.time.time_since_epoch()).count()) / 1e6;
  const double delta = _last_time ? now_ms - *_last_time : 0.0;
  _last_time = now_ms;

  auto append = [&dest](std::string_view text) { dest.append(text.data(), text.data() + text.size()); };
  append("[");
  append(time_stamp(msg.time));
  append("] ");
  append(delta_text(delta));
  append(" [");
  append(level_name(msg.level));
  append("] [");
  append(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
  append("] ");
  append(std::string_view(msg.payload.data(), msg.payload.size()));
  append("\n");
}

std::unique_ptr<spdlog::formatter> DeltaFormatter::clone() const {
  return std::make_unique<DeltaFormatter>();  // a fresh instance keeps its own time
}

// ---- QuilloraLogger -------------------------------------------------------------------------

void QuilloraLogger::setup(spdlog::level::level_enum level, bool console) {
  setup_with(level, console, SAVE_LOGS);
}

void QuilloraLogger::setup_with(spdlog::level::level_enum level, bool console, bool save_logs) {
  LoggingState& s = state();
  std::lock_guard setup_lock(s.setup_mutex);

  bool file_switch = save_logs;
  const fs::path logs = get_logs_dir();
  s.log_dir = logs;
  fs::path log_file;
  if (file_switch) {
    std::error_code error;
    fs::create_directories(logs, error);
    if (error) {
      auto reporter = getLogger(SETUP_LOGGER_NAME);
      {
        std::lock_guard lock(s.registry_mutex);
        s.setup_logger_has_level = true;
      }
      reporter->set_level(spdlog::level::warn);
      if (!s.root_sink->setup_logger_has_output) {
        auto short_output = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        short_output->set_formatter(std::make_unique<ShortFormatter>());
        auto& sinks = reporter->sinks();
        sinks.insert(sinks.begin(), short_output);
        s.root_sink->setup_logger_has_output = true;
      }
      reporter->warn("Could not create log directory {}: {}", logs.string(), error.message());
      reporter->warn("File logging disabled, using console logging only.");
      file_switch = false;
    } else {
      log_file = logs / LOG_FILE_NAME;
    }
  }

  s.root_sink->replace_outputs({});
  {
    std::lock_guard lock(s.registry_mutex);
    s.root_level = level;
    for (auto& [name, logger] : s.registry) {
      if (name == SETUP_LOGGER_NAME && s.setup_logger_has_level) continue;
      logger->set_level(level);
    }
  }

  std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs;
  if (file_switch) {
    auto file_output =
        std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string(), false, private_log_file_handlers());
    file_output->set_formatter(std::make_unique<DeltaFormatter>());
    outputs.push_back(file_output);
  }
  if (console) {
    auto console_output = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console_output->set_formatter(std::make_unique<DeltaFormatter>());
    outputs.push_back(console_output);
  }
  s.root_sink->replace_outputs(std::move(outputs));
  lookup(ROOT_NAME);
  s.handed_out.clear();
}

std::shared_ptr<spdlog::logger> QuilloraLogger::get_logger(std::string_view name) {
  LoggingState& s = state();
  std::lock_guard setup_lock(s.setup_mutex);
  if (!s.log_dir) setup();
  auto found = s.handed_out.find(name);
  if (found != s.handed_out.end()) return found->second;
  auto logger = lookup(std::string(ROOT_NAME) + "." + std::string(name));
  s.handed_out.emplace(std::string(name), logger);
  return logger;
}

void QuilloraLogger::add_observer(std::string_view name, std::shared_ptr<spdlog::sinks::sink> observer) {
  get_logger(name);  // the logger must exist, and carry the root sink, before records can reach it
  state().root_sink->add_observer("quillora." + std::string(name), std::move(observer));
}

void QuilloraLogger::remove_observer(const std::shared_ptr<spdlog::sinks::sink>& observer) {
  state().root_sink->remove_observer(observer);
}

std::optional<fs::path> QuilloraLogger::log_dir() {
  LoggingState& s = state();
  std::lock_guard setup_lock(s.setup_mutex);
  return s.log_dir;
}

std::shared_ptr<spdlog::logger> get_logger(std::string_view name) {
  return QuilloraLogger::get_logger(name.empty() ? std::string_view("general") : name);
}

std::shared_ptr<spdlog::logger> getLogger(std::string_view full_name) { return lookup(full_name); }

}  // namespace quillora

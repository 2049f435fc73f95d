#pragma once

// Collects the records that one module's logger (or a few) writes while a LogCapture lives, for
// assertions on log output. Registers through the logger service's observer hook, so modules may
// log from other threads meanwhile.

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger_service.h"

namespace quillora::test {

// One captured record: its level and its message (no time, delta or logger name).
struct LogLine {
  spdlog::level::level_enum level;
  std::string text;

  bool operator==(const LogLine&) const = default;

  // "WARNING text": the level as the log files print it, a space, the message.
  std::string formatted() const {
    std::string line(DeltaFormatter::level_name(level));
    line += ' ';
    line += text;
    return line;
  }
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& line) { return os << line.formatted(); }
inline void PrintTo(const LogLine& line, std::ostream* os) { *os << '"' << line.formatted() << '"'; }

class LogCapture {
 public:
  // `module` as for get_logger, e.g. "utils.sound_recorder".
  explicit LogCapture(std::string_view module) : LogCapture({module}) {}
  // Several modules into one list, in the order they log.
  LogCapture(std::initializer_list<std::string_view> modules) : _sink(std::make_shared<Sink>()) {
    for (std::string_view module : modules) {
      auto logger = get_logger(module);
      _loggers.emplace_back(logger, logger->level());
      QuilloraLogger::add_observer(module, _sink);
      logger->set_level(spdlog::level::debug);
    }
  }
  ~LogCapture() {
    QuilloraLogger::remove_observer(_sink);
    for (const auto& [logger, level] : _loggers) logger->set_level(level);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
  static std::string_view level_name(spdlog::level::level_enum level) { return DeltaFormatter::level_name(level); }

  std::vector<LogLine> lines() const {
    std::lock_guard lock(_sink->lines_mutex);
    return _sink->lines;
  }
  // Every line as "LEVEL text".
  std::vector<std::string> formatted() const {
    std::vector<std::string> out;
    for (const LogLine& line : lines()) out.push_back(line.formatted());
    return out;
  }
  // The messages of every line.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const LogLine& line : lines()) out.push_back(line.text);
    return out;
  }
  // The messages of the lines at `level` that start with `prefix`.
  std::vector<std::string> texts(spdlog::level::level_enum level, std::string_view prefix = {}) const {
    std::vector<std::string> out;
    for (const LogLine& line : lines()) {
      if (line.level == level && line.text.starts_with(prefix)) out.push_back(line.text);
    }
    return out;
  }
  // Every line as "LEVEL text", each ended by a newline; for failure messages and for checking
  // that something (a secret) appears nowhere.
  std::string all() const {
    std::string out;
    for (const LogLine& line : lines()) out += line.formatted() + '\n';
    return out;
  }

  // Some line, as "LEVEL text", holds `part`: contains("Saved") or contains("WARNING Saved").
  bool contains(std::string_view part) const {
    for (const LogLine& line : lines()) {
      if (line.formatted().find(part) != std::string::npos) return true;
    }
    return false;
  }
  // How many lines, as "LEVEL text", hold `part`.
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    for (const LogLine& line : lines()) n += line.formatted().find(part) != std::string::npos;
    return n;
  }
  // Some line at `level` reads exactly `text`.
  bool has(spdlog::level::level_enum level, std::string_view text) const {
    for (const LogLine& line : lines()) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }
  // Some line at `level` starts with `prefix`.
  bool has_prefix(spdlog::level::level_enum level, std::string_view prefix) const {
    return count_prefix(level, prefix) > 0;
  }
  // How many lines at `level` start with `prefix`.
  std::size_t count_prefix(spdlog::level::level_enum level, std::string_view prefix) const {
    return texts(level, prefix).size();
  }

  void clear() {
    std::lock_guard lock(_sink->lines_mutex);
    _sink->lines.clear();
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<LogLine> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      LogLine line{msg.level, std::string(msg.payload.data(), msg.payload.size())};
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::move(line));
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> _sink;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> _loggers;
};

}  // namespace quillora::test

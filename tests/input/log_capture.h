#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger_service.h"

namespace quillora::test {

// Collects the lines ("LEVEL|message") that one module's logger writes while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view module) : _logger(get_logger(module)), _sink(std::make_shared<Sink>()) {
    QuilloraLogger::add_observer(module, _sink);
    _old_level = _logger->level();
    _logger->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    QuilloraLogger::remove_observer(_sink);
    _logger->set_level(_old_level);
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(_sink->lines_mutex);
    return _sink->lines;
  }
  bool contains(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  size_t count_prefix(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& line : lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string level(spdlog::level::to_string_view(msg.level).data(),
                        spdlog::level::to_string_view(msg.level).size());
      std::lock_guard lock(lines_mutex);
      lines.push_back(level + "|" + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> _logger;
  std::shared_ptr<Sink> _sink;
  spdlog::level::level_enum _old_level;
};

}  // namespace quillora::test

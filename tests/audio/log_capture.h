#pragma once

// Collects the lines one module logs, as "LEVEL message", for assertions on log output.

#include "core/logger_service.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::test {

class LogCapture {
public:
    explicit LogCapture(std::string_view module) : logger_(get_logger(module)) {
        sink_ = std::make_shared<Sink>();
        QuilloraLogger::add_observer(module, sink_);
        previous_level_ = logger_->level();
        logger_->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        QuilloraLogger::remove_observer(sink_);
        logger_->set_level(previous_level_);
    }

    // Every captured line, "DEBUG 🎤 ...", "ERROR Failed to ...".
    std::vector<std::string> lines() const {
        std::lock_guard guard(sink_->lines_mutex);
        return sink_->lines;
    }
    // Lines that start with `prefix` (level name included).
    std::vector<std::string> starting_with(std::string_view prefix) const {
        std::vector<std::string> found;
        for (const std::string& line : lines()) {
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex lines_mutex;
        std::vector<std::string> lines;

        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string line(DeltaFormatter::level_name(msg.level));
            line += ' ';
            line.append(msg.payload.data(), msg.payload.size());
            std::lock_guard guard(lines_mutex);
            lines.push_back(std::move(line));
        }
        void flush_() override {}
    };

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_level_;
};

}  // namespace quillora::test

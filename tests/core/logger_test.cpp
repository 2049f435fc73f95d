#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>

#include "core/app_paths.h"
#include "core/logger_service.h"
#include "core_test_util.h"

namespace quillora {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// A record at a given wall-clock time, as spdlog hands it to an output.
spdlog::details::log_msg record_at(system_clock::time_point time, spdlog::level::level_enum level,
                                   std::string_view logger_name, std::string_view message) {
  return spdlog::details::log_msg(time, spdlog::source_loc{}, logger_name, level, message);
}

std::string format(DeltaFormatter& formatter, const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buffer;
  formatter.format(msg, buffer);
  return std::string(buffer.data(), buffer.size());
}

system_clock::time_point utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return system_clock::from_time_t(::timegm(&tm));
}

system_clock::time_point plus_ms(system_clock::time_point base, double ms) {
  return base + duration_cast<system_clock::duration>(duration<double, std::milli>(ms));
}

class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override { ::tzset(); }
  test::ScopedEnv zone_{{"TZ", std::string("UTC")}};
};

TEST(DeltaText, FollowsTheThresholds) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "(+0ms)"},
      {13.6, "(+13ms)"},
      {999.9, "(+999ms)"},
      {1000, "(+1.000s)"},
      {1234.5678, "(+1.235s)"},
      {59999.6, "(+60.000s)"},
      {60000, "(+1m 0.0s)"},
      {119960, "(+1m 60.0s)"},
      {3725000, "(+62m 5.0s)"},
      {-250.3, "(+-250ms)"},
      {-0.4, "(+0ms)"},
  };
  for (const auto& [delta, expected] : cases) {
    EXPECT_EQ(DeltaFormatter::delta_text(delta), expected) << delta;
  }
}

TEST_F(UtcZone, LineLayoutAndDeltaBetweenRecords) {
  const auto base = utc(2026, 1, 31, 14, 5, 9);
  DeltaFormatter formatter;
  // Offsets (ms from base) of successive records, and the line each one gives.
  const std::vector<std::pair<double, std::string>> records = {
      {28.9, "[2026-01-31 14:05:09,028] (+0ms) [INFO] [quillora.general] first"},
      {42.5, "[2026-01-31 14:05:09,042] (+13ms) [DEBUG] [quillora.utils.config_manager] Saved configuration"},
      {999.6, "[2026-01-31 14:05:09,999] (+957ms) [WARNING] [quillora.general] cut, not rounded"},
      {2234.1678, "[2026-01-31 14:05:11,234] (+1.235s) [ERROR] [quillora.general] seconds form"},
      {1983.8678, "[2026-01-31 14:05:10,983] (+-250ms) [CRITICAL] [quillora.general] clock went back"},
      {125983.8678, "[2026-01-31 14:07:14,983] (+2m 4.0s) [INFO] [quillora.general] minutes form"},
  };
  const std::vector<std::pair<spdlog::level::level_enum, std::string>> levels = {
      {spdlog::level::info, "quillora.general"},          {spdlog::level::debug, "quillora.utils.config_manager"},
      {spdlog::level::warn, "quillora.general"},          {spdlog::level::err, "quillora.general"},
      {spdlog::level::critical, "quillora.general"},      {spdlog::level::info, "quillora.general"},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string expected = records[i].second;
    const std::string message = expected.substr(expected.rfind("] ") + 2);
    EXPECT_EQ(format(formatter, record_at(plus_ms(base, records[i].first), levels[i].first, levels[i].second, message)),
              expected + "\n");
  }
}

TEST_F(UtcZone, MessageIsWrittenUnchanged) {
  DeltaFormatter formatter;
  const std::string line =
      format(formatter, record_at(utc(2026, 1, 31, 0, 0, 0), spdlog::level::info, "quillora.x", "100% %s {}\nsecond"));
  EXPECT_EQ(line, "[2026-01-31 00:00:00,000] (+0ms) [INFO] [quillora.x] 100% %s {}\nsecond\n");
}

// ---- set-up and outputs, on real files and a captured standard error -------------------------

const std::regex kLine(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] \(\+-?[0-9.ms ]+\) \[[A-Z]+\] \[[a-z0-9_.]+\] .*)");

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LoggerSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_app_data_dir_cache();
  }
  void TearDown() override { detail::reset_app_data_dir_cache(); }

  test::TempDir dir_;
  test::ScopedEnv env_{{"LOCALAPPDATA", dir_.path().string()}};
};

TEST_F(LoggerSetupTest, ConsoleOnlyWithoutSaveLogs) {
  test::StderrCapture capture;
  QuilloraLogger::setup_with(spdlog::level::debug, true, false);
  auto logger = get_logger("utils.config_manager");
  logger->debug("Saved configuration");
  logger->info("{}", "text with {} braces");
  logger->info(std::string("100% %s"));
  const auto lines = lines_of(capture.text());
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  EXPECT_TRUE(lines[0].ends_with("(+0ms) [DEBUG] [quillora.utils.config_manager] Saved configuration"));
  EXPECT_TRUE(lines[1].ends_with("[INFO] [quillora.utils.config_manager] text with {} braces"));
  EXPECT_TRUE(lines[2].ends_with("[INFO] [quillora.utils.config_manager] 100% %s"));
  EXPECT_FALSE(fs::exists(dir_.path() / "Quillora" / "logs" / "quillora_client.log"));
  ASSERT_TRUE(QuilloraLogger::log_dir().has_value());
  EXPECT_EQ(*QuilloraLogger::log_dir(), dir_.path() / "Quillora" / "logs");
}

TEST_F(LoggerSetupTest, NamesAndIdentity) {
  QuilloraLogger::setup_with(spdlog::level::debug, false, false);
  EXPECT_EQ(get_logger()->name(), "quillora.general");
  EXPECT_EQ(get_logger("")->name(), "quillora.general");
  EXPECT_EQ(get_logger("auth.auth_service")->name(), "quillora.auth.auth_service");
  EXPECT_EQ(get_logger("auth.auth_service"), get_logger("auth.auth_service"));
  EXPECT_EQ(get_logger("__main__"), getLogger("quillora.__main__"));
}

TEST_F(LoggerSetupTest, FileOutputAppendsAcrossSetUpsAndRestartsDelta) {
  const fs::path log_file = dir_.path() / "Quillora" / "logs" / "quillora_client.log";
  test::StderrCapture capture;
  auto early = get_logger("early");  // obtained before the explicit set-up below
  QuilloraLogger::setup_with(spdlog::level::debug, true, true);
  ASSERT_TRUE(fs::exists(log_file));  // opened even before the first record
  EXPECT_EQ(test::read_file(log_file), "");
  early->info("one");
  std::this_thread::sleep_for(milliseconds(20));
  early->warn("two");

  QuilloraLogger::setup_with(spdlog::level::debug, true, true);
  early->error("three");

  const auto file_lines = lines_of(test::read_file(log_file));
  const auto console_lines = lines_of(capture.text());
  ASSERT_EQ(file_lines.size(), 3u);
  EXPECT_EQ(file_lines, console_lines);
  EXPECT_TRUE(file_lines[0].ends_with("(+0ms) [INFO] [quillora.early] one"));
  EXPECT_TRUE(std::regex_search(file_lines[1], std::regex(R"(\(\+(1\d|[2-9]\d|\d{3})ms\) \[WARNING\] \[quillora.early\] two$)")))
      << file_lines[1];
  EXPECT_TRUE(file_lines[2].ends_with("(+0ms) [ERROR] [quillora.early] three"));
}

TEST_F(LoggerSetupTest, LogFileIsPrivate) {
  const fs::path log_file = dir_.path() / "Quillora" / "logs" / "quillora_client.log";
  const mode_t saved_umask = ::umask(022);  // the usual one, which would leave it readable to all
  const auto mode_of = [&] {
    struct stat info {};
    ::stat(log_file.c_str(), &info);
    return info.st_mode & 07777;
  };
  QuilloraLogger::setup_with(spdlog::level::debug, false, true);
  EXPECT_EQ(mode_of(), 0600u);  // created so
  fs::permissions(log_file, static_cast<fs::perms>(0644));
  QuilloraLogger::setup_with(spdlog::level::debug, false, true);
  EXPECT_EQ(mode_of(), 0600u);  // and put back so when opened again
  ::umask(saved_umask);
}

TEST_F(LoggerSetupTest, LevelOfTheSetUpFiltersRecords) {
  test::StderrCapture capture;
  QuilloraLogger::setup_with(spdlog::level::info, true, false);
  get_logger("levels")->debug("hidden");
  get_logger("levels")->info("shown");
  QuilloraLogger::setup_with(spdlog::level::debug, true, false);
  get_logger("levels")->debug("shown too");
  const auto lines = lines_of(capture.text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("[INFO] [quillora.levels] shown"));
  EXPECT_TRUE(lines[1].ends_with("[DEBUG] [quillora.levels] shown too"));
}

TEST_F(LoggerSetupTest, LogsFolderInTheWayFallsBackToConsole) {
  fs::create_directories(dir_.path() / "Quillora");
  test::write_file(dir_.path() / "Quillora" / "logs", "not a folder");
  QuilloraLogger::setup_with(spdlog::level::debug, false, false);  // the root starts without outputs
  test::StderrCapture capture;
  QuilloraLogger::setup_with(spdlog::level::debug, true, true);
  get_logger("after")->info("still logging");
  // A second failing set-up reports again, now also through the root's console output, but the
  // reporter keeps a single output of its own.
  QuilloraLogger::setup_with(spdlog::level::debug, true, true);
  const auto lines = lines_of(capture.text());
  std::vector<std::string> short_lines;
  std::vector<std::string> full_lines;
  for (const auto& line : lines) {
    if (line.starts_with("[WARNING]")) {
      short_lines.push_back(line);
    } else if (line.find("Could not create logs directory") == std::string::npos) {  // the folder lookup's own line
      full_lines.push_back(line);
    }
  }
  ASSERT_EQ(short_lines.size(), 4u) << capture.text();
  EXPECT_TRUE(short_lines[0].starts_with("[WARNING] [quillora.logger_setup] Could not create log directory " +
                                         (dir_.path() / "Quillora" / "logs").string() + ": "));
  EXPECT_EQ(short_lines[1], "[WARNING] [quillora.logger_setup] File logging disabled, using console logging only.");
  ASSERT_EQ(full_lines.size(), 3u) << capture.text();
  EXPECT_TRUE(full_lines[0].ends_with("[INFO] [quillora.after] still logging"));
  EXPECT_TRUE(full_lines[2].ends_with("[WARNING] [quillora.logger_setup] File logging disabled, using console logging only."));
}

TEST(LoggerBeforeSetUp, OnlyWarningsReachStandardErrorAsBareText) {
  const auto result = test::run_process(QUILLORA_CORE_PROBE, {"log-before-setup"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "warning before set-up\n");
}

TEST_F(LoggerSetupTest, ConcurrentRecordsAreWholeLines) {
  const fs::path log_file = dir_.path() / "Quillora" / "logs" / "quillora_client.log";
  QuilloraLogger::setup_with(spdlog::level::debug, false, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      auto logger = get_logger("thread" + std::to_string(t));
      for (int i = 0; i < 200; ++i) logger->info("record {} of thread {}", i, t);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = lines_of(test::read_file(log_file));
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, kLine)) << line;
}

}  // namespace
}  // namespace quillora

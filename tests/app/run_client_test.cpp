// scripts/run-client as a newcomer uses it: the real script, scripts/install-deps, cmake with the
// project's build-time configuration and tools/dev_services.py, run in a scratch checkout whose
// `quillora` reports the configuration it was built with and whether the stand-ins answer,
// instead of being compiled.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/client_process.h"

namespace quillora::apptest {
namespace {

using namespace std::chrono_literals;

const fs::path kSource = QUILLORA_SOURCE_DIR;
const fs::path kStubProject = fs::path(QUILLORA_TEST_DATA_DIR) / "run_client";
constexpr int kAuthPort = 54321;  // the stand-ins of cmake/dev-config.cmake
constexpr int kBackendPort = 8000;

// A socket listening on 127.0.0.1:port, or none when another one listens there. Like the
// stand-ins it reuses the address, so connections of earlier runs that linger do not count.
class Listener {
 public:
  explicit Listener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int reuse = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 4) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

bool port_free(int port) { return Listener(port).listening(); }

struct ScriptRun {
  std::optional<int> status;
  std::string output;
  std::optional<std::string> report;  // none when the client did not run
};

class RunClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!port_free(kAuthPort) || !port_free(kBackendPort)) {
      GTEST_SKIP() << "ports " << kAuthPort << " and " << kBackendPort << " of the development stand-ins are in use";
    }
    for (const char* shared : {"scripts", "tools", "cmake"}) {
      fs::create_directory_symlink(kSource / shared, checkout() / shared);
    }
    for (const char* file : {"CMakeLists.txt", "reporting_client.sh"}) {
      fs::copy_file(kStubProject / file, checkout() / file);
    }
  }

  fs::path checkout() const { return folders_.root(); }

  fs::path write_config(const std::string& name, const std::string& supabase_url, const std::string& update_url) {
    const fs::path file = checkout() / name;
    std::ofstream(file) << "set(QUILLORA_SUPABASE_URL \"" << supabase_url << "\" CACHE STRING \"\")\n"
                        << "set(QUILLORA_SUPABASE_ANON_KEY \"key-of-" << name << "\" CACHE STRING \"\")\n"
                        << "set(QUILLORA_UPDATE_BASE_URL \"" << update_url << "\" CACHE STRING \"\")\n";
    return file;
  }

  // One `scripts/run-client`, with QUILLORA_CONFIG set to `config` or unset.
  ScriptRun run(const std::optional<fs::path>& config) {
    const fs::path report = folders_.root() / "report.txt";
    fs::remove(report);
    std::map<std::string, std::optional<std::string>> env;
    env["QUILLORA_CONFIG"] = config ? std::optional<std::string>(config->string()) : std::nullopt;
    env["QUILLORA_TEST_REPORT"] = report.string();
    ClientProcess script("/bin/bash", {(checkout() / "scripts" / "run-client").string()}, env,
                         folders_.root() / ("run-" + std::to_string(++runs_) + ".log"));
    ScriptRun result;
    result.status = script.wait(180s);
    result.output = script.output();
    if (fs::exists(report)) result.report = read_file(report);
    return result;
  }

 private:
  ClientFolders folders_;
  int runs_ = 0;
};

std::string configured(const std::string& name, const std::string& value) {
  return "inline constexpr const char* " + name + " = R\"quillora(" + value + ")quillora\";";
}

TEST_F(RunClientTest, EachConfigurationGetsItsOwnClientAndOnlyTheDevelopmentOneTheStandIns) {
  const fs::path mine = write_config("mine.cmake", "https://mine.supabase.example", "https://updates.mine.example");
  const fs::path dev_config = checkout() / "cmake" / "dev-config.cmake";
  const fs::path misspelt = checkout() / "misspelt.cmake";
  std::ofstream(misspelt) << "set(QUILLORA_SUPABSE_URL \"https://misspelt.supabase.example\" CACHE STRING \"\")\n";
  struct Step {
    std::string name;
    std::optional<fs::path> config;
    std::string supabase_url;
    std::string update_url;
    bool stand_ins;
    std::string said = "";  // a line of the script's output
  };
  const std::vector<Step> steps = {
      {"plain", std::nullopt, "http://127.0.0.1:54321", "http://127.0.0.1:8765", true},
      {"own file after a plain run", mine, "https://mine.supabase.example", "https://updates.mine.example", false},
      {"development file named", dev_config, "http://127.0.0.1:54321", "http://127.0.0.1:8765", true},
      {"own file again", mine, "https://mine.supabase.example", "https://updates.mine.example", false},
      {"a misspelt setting", misspelt, "https://your-project.supabase.co", "https://updates.example.com", false,
       "QUILLORA_SUPABSE_URL is not a setting of Quillora"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const ScriptRun result = run(step.config);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(step.said), std::string::npos) << result.output;
    ASSERT_TRUE(result.report) << result.output;
    EXPECT_NE(result.report->find(configured("SUPABASE_URL", step.supabase_url)), std::string::npos) << *result.report;
    EXPECT_NE(result.report->find(configured("UPDATE_BASE_URL", step.update_url)), std::string::npos) << *result.report;
    EXPECT_NE(result.report->find(std::string("auth stand-in answers: ") + (step.stand_ins ? "yes" : "no")),
              std::string::npos)
        << *result.report << result.output;
    EXPECT_NE(result.report->find(std::string("backend stand-in answers: ") + (step.stand_ins ? "yes" : "no")),
              std::string::npos)
        << *result.report;
    // The stand-ins end with the client.
    EXPECT_TRUE(eventually([] { return port_free(kAuthPort) && port_free(kBackendPort); }, 10s));
  }

  // An edited file takes effect in its existing build folder; what it no longer names falls back
  // to the defaults.
  std::ofstream(mine) << "set(QUILLORA_SUPABASE_URL \"https://edited.supabase.example\" CACHE STRING \"\")\n";
  const ScriptRun edited = run(mine);
  EXPECT_EQ(edited.status, 0) << edited.output;
  ASSERT_TRUE(edited.report) << edited.output;
  EXPECT_NE(edited.report->find(configured("SUPABASE_URL", "https://edited.supabase.example")), std::string::npos)
      << *edited.report;
  EXPECT_NE(edited.report->find(configured("UPDATE_BASE_URL", "https://updates.example.com")), std::string::npos)
      << *edited.report;
}

TEST_F(RunClientTest, AStandInPortInUseStopsTheRunBeforeTheClientStarts) {
  Listener other(kAuthPort);
  ASSERT_TRUE(other.listening());
  const ScriptRun result = run(std::nullopt);
  EXPECT_NE(result.status, 0) << result.output;
  EXPECT_FALSE(result.report) << *result.report;
  EXPECT_NE(result.output.find("dev_services.py: cannot serve the auth service stand-in on 127.0.0.1:54321: Address "
                               "already in use"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("run-client: the stand-in services did not start, so the client was not started"),
            std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace quillora::apptest

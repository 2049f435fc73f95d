// scripts/run-client as a newcomer uses it: the real script, scripts/install-deps, cmake with the
// project's build-time configuration and tools/dev_services.py, run in a scratch checkout whose
// `quillora` is not compiled: it reports the configuration it was built with and whether the
// stand-ins answer, or runs the client of this build against the addresses it was configured with.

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
#include <thread>

#include "app/client_process.h"
#include "app/dictation_desk.h"
#include "support/x11/desktop_session.h"
#include "support/x11/tk_text_window.h"

namespace quillora::apptest {
namespace {

using namespace std::chrono_literals;

const fs::path kSource = QUILLORA_SOURCE_DIR;
const fs::path kTestClient = QUILLORA_TEST_CLIENT_PATH;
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
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "set(QUILLORA_SUPABASE_URL \"" << supabase_url << "\" CACHE STRING \"\")\n"
                        << "set(QUILLORA_SUPABASE_ANON_KEY \"key-of-" << name << "\" CACHE STRING \"\")\n"
                        << "set(QUILLORA_UPDATE_BASE_URL \"" << update_url << "\" CACHE STRING \"\")\n";
    return file;
  }

  // `scripts/run-client` started from `folder` (the checkout when none), with QUILLORA_CONFIG set
  // to `config` or unset, and `env` besides.
  std::unique_ptr<ClientProcess> start(const std::optional<fs::path>& config,
                                       std::map<std::string, std::optional<std::string>> env = {},
                                       const std::vector<std::string>& script_args = {},
                                       const std::optional<fs::path>& folder = std::nullopt) {
    env["QUILLORA_CONFIG"] = config ? std::optional<std::string>(config->string()) : std::nullopt;
    std::vector<std::string> args = {"-c", "cd \"$0\" && exec /bin/bash \"$@\"",
                                     folder.value_or(checkout()).string(),
                                     (checkout() / "scripts" / "run-client").string()};
    args.insert(args.end(), script_args.begin(), script_args.end());
    return std::make_unique<ClientProcess>("/bin/sh", args, env,
                                           folders_.root() / ("run-" + std::to_string(++runs_) + ".log"));
  }

  // One whole `scripts/run-client` whose `quillora` reports how it was configured.
  ScriptRun run(const std::optional<fs::path>& config, const std::optional<fs::path>& folder = std::nullopt) {
    const fs::path report = folders_.root() / "report.txt";
    fs::remove(report);
    const auto script = start(config, {{"QUILLORA_TEST_REPORT", report.string()}}, {}, folder);
    ScriptRun result;
    result.status = script->wait(180s);
    result.output = script->output();
    if (fs::exists(report)) result.report = read_file(report);
    return result;
  }

  const ClientFolders& folders() const { return folders_; }

 private:
  ClientFolders folders_;
  int runs_ = 0;
};

// CMake wraps its warnings: every run of blanks and line breaks becomes one space.
std::string blanks_run_together(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank) out += c;
    else if (out.empty() || out.back() != ' ') out += ' ';
  }
  return out;
}

std::string configured(const std::string& name, const std::string& value) {
  return "inline constexpr const char* " + name + " = R\"quillora(" + value + ")quillora\";";
}

TEST_F(RunClientTest, EachConfigurationGetsItsOwnClientAndOnlyTheDevelopmentOneTheStandIns) {
  const fs::path mine = write_config("mine.cmake", "https://mine.supabase.example", "https://updates.mine.example");
  const fs::path dev_config = checkout() / "cmake" / "dev-config.cmake";
  write_config("configs/relative.cmake", "https://relative.supabase.example", "https://updates.relative.example");
  const fs::path misspelt = checkout() / "misspelt.cmake";
  std::ofstream(misspelt) << "set(QUILLORA_SUPABSE_URL \"https://misspelt.supabase.example\" CACHE STRING \"\")\n"
                          << "set(QUILLORA_COLOUR_SCHEME \"dark\" CACHE STRING \"\")\n";
  struct Step {
    std::string name;
    std::optional<fs::path> config;
    std::string supabase_url;
    std::string update_url;
    bool stand_ins;
    std::optional<fs::path> folder = std::nullopt;  // where the script is started; the checkout when none
    std::vector<std::string> said = {};             // lines of the script's output, blanks run together
  };
  const std::vector<Step> steps = {
      {"plain", std::nullopt, "http://127.0.0.1:54321", "http://127.0.0.1:8765", true},
      {"own file after a plain run", mine, "https://mine.supabase.example", "https://updates.mine.example", false},
      {"development file named", dev_config, "http://127.0.0.1:54321", "http://127.0.0.1:8765", true},
      {"own file again", mine, "https://mine.supabase.example", "https://updates.mine.example", false},
      {"own file named relative to the folder the script starts in", fs::path("relative.cmake"),
       "https://relative.supabase.example", "https://updates.relative.example", false, checkout() / "configs"},
      {"a misspelt setting", misspelt, "https://your-project.supabase.co", "https://updates.example.com", false,
       std::nullopt,
       {"QUILLORA_SUPABSE_URL is not a setting of Quillora and has no effect (did you mean QUILLORA_SUPABASE_URL?)",
        "QUILLORA_COLOUR_SCHEME is not a setting of Quillora and has no effect (misspelt?)"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const ScriptRun result = run(step.config, step.folder);
    EXPECT_EQ(result.status, 0) << result.output;
    for (const std::string& line : step.said) {
      EXPECT_NE(blanks_run_together(result.output).find(line), std::string::npos) << result.output;
    }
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

// A newcomer's second day, on a desktop without a tray and without a microphone: the first
// run-client signs in and the window is closed, which ends the client and its stand-ins; the second
// run-client, given the sample recording in place of a microphone, starts the stand-ins anew, shows
// the window (no tray would show anything else) and the stored session dictates at once; a third
// run-client while the client runs starts no stand-ins and brings the minimised window forward.
TEST_F(RunClientTest, TheNextStartKeepsTheSessionAndAStartWhileRunningBringsTheWindowForward) {
  test::DesktopSession desktop;
  test::ScopedDisplay display(desktop.display());

  const RefusingBrowser browser(checkout());
  auto env = browser.environment();
  for (const auto& [name, value] : folders().environment()) env[name] = value;
  env["QUILLORA_TEST_CLIENT"] = kTestClient.string();
  const std::string title = "^Quillora - 0\\.2\\.1$";
  const auto shown_window = [&] {
    std::vector<std::string> windows;
    eventually([&] { return !(windows = visible_windows(0, title)).empty(); });
    return windows.empty() ? std::string() : windows.front();
  };
  const auto stand_ins_gone = [] {
    return eventually([] { return port_free(kAuthPort) && port_free(kBackendPort); }, 10s);
  };

  {
    SCOPED_TRACE("first day");
    const auto first = start(std::nullopt, env);
    ASSERT_TRUE(first->wait_for_output("First run of 0.2.1 - showing main window", 180s)) << first->output();
    const std::string window = shown_window();
    ASSERT_FALSE(window.empty()) << first->output();
    std::this_thread::sleep_for(300ms);  // the window manager places the new window
    ASSERT_TRUE(click_login(window));
    const std::optional<std::string> address = logged_sign_in_address(*first);
    ASSERT_TRUE(address) << first->output();
    const std::string page = open_in_chromium(*address, checkout() / "chromium-profile");
    ASSERT_TRUE(first->wait_for_output("Updated app activity for dev@quillora.test - version 0.2.1", 15s))
        << page << first->output();
    ASSERT_TRUE(close_with_alt_f4(window));
    EXPECT_EQ(first->wait(), 0) << first->output();
    ASSERT_TRUE(stand_ins_gone());
  }

  SCOPED_TRACE("second day");
  // Started from another folder, with the recording given relative to it.
  fs::create_directory(checkout() / "elsewhere");
  const auto second =
      start(std::nullopt, env, {"--recording", "../tools/sample-dictation.wav"}, checkout() / "elsewhere");
  ASSERT_TRUE(second->wait_for_output("Subsequent run of 0.2.1 - no system tray, showing main window", 180s))
      << second->output();
  EXPECT_NE(second->output().find("run-client: stand-ins: auth http://127.0.0.1:54321"), std::string::npos)
      << second->output();
  EXPECT_NE(second->output().find("run-client: the client records from " +
                                  fs::canonical(kSource / "tools/sample-dictation.wav").string()),
            std::string::npos)
      << second->output();
  std::string window = shown_window();
  ASSERT_FALSE(window.empty()) << second->output();
  test::TkTextWindow target;
  target.focus();
  ASSERT_EQ(std::system("xdotool key F9"), 0);
  ASSERT_TRUE(second->wait_for_output("Recording started by RecordingManager", 10s)) << second->output();
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(std::system("xdotool key F9"), 0);
  const std::string sentence = "Hello from the Quillora stand-in backend.";
  EXPECT_EQ(target.wait_for_contents(sentence, 20s), sentence) << second->output();
  // The recording played by the clock: the client recorded about as long as the press.
  const std::string said_so_far = second->output();
  const std::optional<double> seconds = logged_recording_seconds(said_so_far);
  ASSERT_TRUE(seconds) << said_so_far;
  EXPECT_GE(*seconds, 2.0) << said_so_far;
  EXPECT_LE(*seconds, 10.0) << said_so_far;

  ASSERT_EQ(std::system(("xdotool windowminimize --sync " + window).c_str()), 0);

  const auto third = start(std::nullopt, env);
  EXPECT_EQ(third->wait(180s), 0) << third->output();
  const std::string said = third->output();
  EXPECT_NE(said.find("run-client: the stand-ins of another run-client answer already, so none are started"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("Quillora is already running; requested window activation"), std::string::npos) << said;
  EXPECT_EQ(said.find("run-client: stand-ins: auth"), std::string::npos) << said;
  window = shown_window();
  ASSERT_FALSE(window.empty()) << second->output();

  ASSERT_TRUE(close_with_alt_f4(window));
  EXPECT_EQ(second->wait(), 0) << second->output();
  EXPECT_TRUE(stand_ins_gone());
}

}  // namespace
}  // namespace quillora::apptest

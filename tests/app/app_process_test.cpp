// The client as a real process: first and later runs, a second copy, the configuration check, the
// updater smoke test, Exit from the tray menu and a tray that starts after the client.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/client_process.h"
#include "support/stub_http_server.h"
#include "core/app_paths.h"
#include "core/config.h"
#include "core/single_instance.h"

#include <QLockFile>
#include "updater/tuf/repo_server.h"
#include "updater/updater_test_support.h"

// Xlib's macros (None, Bool, KeyPress, ...) clash with Qt's names: it comes after every Qt header.
#include "support/x11/desktop_session.h"

namespace quillora::apptest {
namespace {

using namespace std::chrono_literals;

const fs::path kClient = QUILLORA_CLIENT_PATH;
const fs::path kTestClient = QUILLORA_TEST_CLIENT_PATH;
const std::string kTitle = "^Quillora - 0\\.2\\.1$";

std::map<std::string, std::optional<std::string>> env_of(const ClientFolders& folders) {
  std::map<std::string, std::optional<std::string>> env;
  for (const auto& [name, value] : folders.environment()) env[name] = value;
  return env;
}

void write_settings(const ClientFolders& folders, const nlohmann::json& document) {
  fs::create_directories(folders.settings_file().parent_path());
  std::ofstream(folders.settings_file()) << document.dump(2);
}

nlohmann::json read_settings(const ClientFolders& folders) {
  return nlohmann::json::parse(read_file(folders.settings_file()), nullptr, false);
}

// trayer on the test's display, once it holds the tray selection (it is killed with the object).
std::unique_ptr<ClientProcess> start_tray_host(const ClientFolders& folders) {
  auto trayer = std::make_unique<ClientProcess>(
      "/usr/bin/trayer",
      std::vector<std::string>{"--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                               "--SetDockType", "false", "--SetPartialStrut", "false"},
      std::map<std::string, std::optional<std::string>>{}, folders.root() / "trayer.log");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return trayer;
  const Atom selection =
      XInternAtom(display, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display))).c_str(), False);
  const bool owned = eventually([&] { return XGetSelectionOwner(display, selection) != 0; }, 10s);
  XCloseDisplay(display);
  EXPECT_TRUE(owned) << "trayer did not take the tray selection: " << trayer->output();
  return trayer;
}

// Without a tray, the window is the only way to the client: every start shows it, and only the
// first of a version records that it ran.
TEST(ClientStartTest, FirstRunIsRecordedAndWithoutATrayEveryStartShowsTheWindow) {
  ClientFolders folders;
  {
    ClientProcess first(kTestClient, {}, env_of(folders), folders.root() / "first.log");
    ASSERT_TRUE(first.wait_for_output("First run of 0.2.1 - showing main window")) << first.output();
    EXPECT_TRUE(eventually([&] { return !visible_windows(first.pid(), kTitle).empty(); })) << first.output();
    const nlohmann::json settings = read_settings(folders);
    EXPECT_EQ(settings["firstRun"], (nlohmann::json{{"0.2.1", true}})) << settings.dump();
    const std::string output = first.output();
    EXPECT_NE(output.find("Quillora Client starting up - SAVE_LOGS is FALSE - log location: " +
                          (folders.root() / "localappdata/Quillora/logs/quillora_client.log").string()),
              std::string::npos)
        << output;
  }
  ClientProcess second(kTestClient, {}, env_of(folders), folders.root() / "second.log");
  ASSERT_TRUE(second.wait_for_output("Subsequent run of 0.2.1 - no system tray, showing main window"))
      << second.output();
  EXPECT_TRUE(eventually([&] { return !visible_windows(second.pid(), kTitle).empty(); })) << second.output();
  EXPECT_TRUE(second.running()) << second.output();
  EXPECT_EQ(second.output().find("First run of"), std::string::npos);
  EXPECT_EQ(read_settings(folders)["firstRun"], (nlohmann::json{{"0.2.1", true}}));
}

TEST(ClientStartTest, ASecondCopyActivatesTheRunningOneAndExitsWithZero) {
  ClientFolders folders;
  write_settings(folders, {{"firstRun", {{"0.2.1", true}}}});
  const auto tray = start_tray_host(folders);  // so that the first copy starts with its window hidden
  ClientProcess first(kTestClient, {}, env_of(folders), folders.root() / "first.log");
  ASSERT_TRUE(first.wait_for_output("Subsequent run of 0.2.1 - starting minimized")) << first.output();
  ASSERT_TRUE(visible_windows(first.pid(), kTitle).empty());

  ClientProcess second(kTestClient, {}, env_of(folders), folders.root() / "second.log");
  EXPECT_EQ(second.wait(), 0) << second.output();
  EXPECT_NE(second.output().find("Quillora is already running; requested window activation"), std::string::npos)
      << second.output();
  EXPECT_EQ(second.output().find("Subsequent run of"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !visible_windows(first.pid(), kTitle).empty(); })) << first.output();
  EXPECT_TRUE(first.running());
}

TEST(ClientStartTest, WhenTheGuardCannotDecideABoxExplainsItAndTheExitIsZero) {
  ClientFolders folders;
  // This test process holds the instance lock, in the client's data folder, and answers on no
  // endpoint.
  ::setenv("LOCALAPPDATA", (folders.root() / "localappdata").c_str(), 1);
  detail::reset_app_data_dir_cache();
  const QString lock_path = build_lock_file_path(build_server_name("quillora", "stable"));
  QLockFile lock(lock_path);
  ASSERT_TRUE(lock.tryLock(0)) << lock_path.toStdString();

  ClientProcess client(kTestClient, {}, env_of(folders), folders.root() / "client.log");
  std::vector<std::string> boxes;
  ASSERT_TRUE(eventually([&] { return !(boxes = visible_windows(client.pid(), "^Quillora could not start$")).empty(); }))
      << client.output();
  const std::string output = client.output();
  EXPECT_NE(output.find("[ERROR] [quillora.QuilloraClient] Single-instance startup failed"), std::string::npos)
      << output;
  EXPECT_NE(output.find("Another Quillora process owns the instance lock, but its activation endpoint did not "
                        "respond"),
            std::string::npos)
      << output;
  EXPECT_TRUE(visible_windows(client.pid(), kTitle).empty());
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + boxes.front() + " key Return").c_str()), 0);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
  EXPECT_FALSE(fs::exists(folders.settings_file()));
}

void expect_configuration_refused(ClientProcess& process,
                                  const std::string& error_line = "SUPABASE_URL must be configured") {
  EXPECT_EQ(process.wait(), 1) << process.output();
  const std::string output = process.output();
  const auto startup = output.find("[INFO] [quillora.QuilloraClient] Quillora Client starting up");
  const auto error = output.find("[ERROR] [quillora.config] " + error_line);
  const auto critical = output.find(
      "[CRITICAL] [quillora.startup] Configuration validation failed. Please check your config settings.");
  ASSERT_NE(startup, std::string::npos) << output;
  ASSERT_NE(error, std::string::npos) << output;
  ASSERT_NE(critical, std::string::npos) << output;
  EXPECT_LT(startup, error);
  EXPECT_LT(error, critical);
  EXPECT_EQ(output.find("UPDATER_SMOKE_TEST"), std::string::npos) << output;
}

TEST(ClientStartTest, AnUnconfiguredBuildExitsWithOneBeforeAnythingElse) {
  ClientFolders folders;
  auto env = env_of(folders);
  env["QUILLORA_TEST_CONFIG"] = "unconfigured";
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--updater-smoke-test"}}) {
    ClientProcess process(kTestClient, args, env, folders.root() / "unconfigured.log");
    expect_configuration_refused(process);
  }
  EXPECT_FALSE(fs::exists(folders.settings_file()));
  // The product binary of this build, when the build carries the template's placeholders.
  if (!quillora::validate_config()) {
    ClientProcess product(kClient, {}, env_of(folders), folders.root() / "product.log");
    expect_configuration_refused(product);
  }
}

// The address goes to the auth service's client, which would refuse it with a bare "Invalid URL".
TEST(ClientStartTest, AnAuthAddressThatIsNoAddressIsNamedAndTheExitIsOne) {
  ClientFolders folders;
  auto env = env_of(folders);
  env["QUILLORA_TEST_AUTH_URL"] = "htp:/not a url";
  ClientProcess process(kTestClient, {}, env, folders.root() / "malformed.log");
  expect_configuration_refused(
      process, "QUILLORA_SUPABASE_URL must be an http:// or https:// address, not \"htp:/not a url\"\n");
  EXPECT_EQ(process.output().find("Invalid URL"), std::string::npos) << process.output();
}

TEST(ClientStartTest, ClosedStandardStreamsDoNotBreakTheStart) {
  ClientFolders folders;
  auto env = env_of(folders);
  env["QUILLORA_TEST_CONFIG"] = "unconfigured";
  // The shell closes descriptors 0, 1 and 2 before starting the client.
  ClientProcess process("/bin/sh", {"-c", "exec \"$0\" <&- >&- 2>&-", kTestClient.string()}, env,
                        folders.root() / "closed.log");
  EXPECT_EQ(process.wait(), 1);
  EXPECT_EQ(process.output(), "");
}

// Qt aborts (status 134) when it cannot reach a display; the client says why and ends with 1.
TEST(ClientStartTest, WithoutADisplayItSaysWhyAndExitsWithOne) {
  ClientFolders folders;
  struct Case {
    std::vector<std::string> env_args;  // arguments of env(1) before the client
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"-u", "DISPLAY"}, "DISPLAY is not set"},
      {{"DISPLAY=:4321"}, "could not connect to display :4321"},  // a number that no server serves
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<std::string> args = c.env_args;
    args.push_back(kTestClient.string());
    ClientProcess process("/usr/bin/env", args, env_of(folders), folders.root() / "no-display.log");
    EXPECT_EQ(process.wait(), 1) << process.output();
    const std::string output = process.output();
    EXPECT_NE(output.find("[CRITICAL] [quillora.QuilloraClient] Quillora needs an X11 display and cannot open one: " +
                          c.reason + "\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("qt.qpa"), std::string::npos) << output;
  }
  EXPECT_FALSE(fs::exists(folders.settings_file()));
}

// The tray icon window of a client: its one small visible window (the overlay is 200 wide).
std::string tray_icon_window(pid_t pid) {
  const std::string command = "for w in $(xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                              " 2>/dev/null); do eval $(xdotool getwindowgeometry --shell $w); "
                              "[ \"$WIDTH\" -le 64 ] && echo $w; done | head -1";
  std::string id = run_command(command);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

TEST(ClientTrayTest, ExitFromTheTrayMenuEndsWithStatusZero) {
  ClientFolders folders;
  write_settings(folders, {{"firstRun", {{"0.2.1", true}}}});
  const auto tray = start_tray_host(folders);
  ClientProcess client(kTestClient, {}, env_of(folders), folders.root() / "client.log");
  ASSERT_TRUE(client.wait_for_output("Subsequent run of 0.2.1 - starting minimized")) << client.output();
  std::string icon;
  std::string previous;
  // The host embeds and places the icon; wait until its window has settled.
  ASSERT_TRUE(eventually([&] {
    previous = icon;
    icon = tray_icon_window(client.pid());
    std::this_thread::sleep_for(200ms);
    return !icon.empty() && icon == previous;
  })) << client.output();
  // With a tray, a later start shows only the overlay and the icon.
  EXPECT_TRUE(visible_windows(client.pid(), kTitle).empty());
  const std::string click = "eval $(xdotool getwindowgeometry --shell " + icon +
                            "); xdotool mousemove $((X+WIDTH/2)) $((Y+HEIGHT/2)) click 3";
  const std::size_t without_menu = shown_window_count(client.pid());
  ASSERT_EQ(std::system(click.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return shown_window_count(client.pid()) > without_menu; }))
      << "the tray menu did not open";
  // Up from no current entry selects the last one, "Exit".
  ASSERT_EQ(std::system("xdotool key Up"), 0);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(std::system("xdotool key Return"), 0);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
  const std::string output = client.output();
  const auto first = output.find("🚪 Initiating application shutdown...");
  const auto last = output.find("✅ Cleanup completed, forcing application exit...");
  EXPECT_NE(first, std::string::npos) << output;
  EXPECT_NE(last, std::string::npos) << output;
  EXPECT_LT(first, last);
  // Neither the instance guard's endpoint nor its lock is left for the next start.
  EXPECT_TRUE(fs::is_empty(folders.root() / "run"));
}

// The client comes up before the tray, as it often does when both start with the session: the tray
// takes the icon in when it comes, and the window's close then only hides the window. Once the
// tray has gone, nothing would be left to end the client by, so the close ends it.
TEST(ClientTrayTest, ATrayThatStartsLaterTakesTheIconAndTheCloseFollowsIt) {
  test::DesktopSession desktop;
  test::ScopedDisplay display(desktop.display());
  ClientFolders folders;
  ClientProcess client(kTestClient, {}, env_of(folders), folders.root() / "client.log");
  ASSERT_TRUE(client.wait_for_output("First run of 0.2.1 - showing main window")) << client.output();
  std::vector<std::string> windows;
  ASSERT_TRUE(eventually([&] { return !(windows = visible_windows(client.pid(), kTitle)).empty(); }));

  auto trayer = std::make_unique<ClientProcess>(
      "/usr/bin/trayer",
      std::vector<std::string>{"--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                               "--SetDockType", "false", "--SetPartialStrut", "false"},
      std::map<std::string, std::optional<std::string>>{}, folders.root() / "trayer.log");
  EXPECT_TRUE(eventually([&] { return !tray_icon_window(client.pid()).empty(); })) << "no icon in the late tray";
  ASSERT_TRUE(close_with_alt_f4(windows.front()));
  EXPECT_TRUE(eventually([&] { return visible_windows(client.pid(), kTitle).empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(client.running()) << client.output();

  trayer.reset();
  // A second start brings the window back.
  ClientProcess second(kTestClient, {}, env_of(folders), folders.root() / "second.log");
  EXPECT_EQ(second.wait(), 0) << second.output();
  ASSERT_TRUE(eventually([&] { return !(windows = visible_windows(client.pid(), kTitle)).empty(); }));
  ASSERT_TRUE(close_with_alt_f4(windows.front()));
  EXPECT_EQ(client.wait(10s), 0) << client.output();
  EXPECT_NE(client.output().find("🚪 Initiating application shutdown..."), std::string::npos) << client.output();
}

// Every road of the smoke test, run without a display against repositories on 127.0.0.1.
TEST(UpdaterSmokeTest, ReportsEachRoadWithItsLineAndStatus) {
  ClientFolders folders;
  const fs::path program_dir = folders.root() / "program";
  fs::create_directories(program_dir);
  const fs::path program = program_dir / "quillora_test_client";
  fs::copy_file(kTestClient, program);
  fs::permissions(program, fs::perms::owner_all);

  struct Road {
    std::string scenario;  // empty: no trusted root beside the program
    bool serve;
    int status;
    std::string verdict;
  };
  const std::vector<Road> roads = {
      {"no_update", true, 0,
       "[INFO] [quillora.QuilloraClient] UPDATER_SMOKE_TEST PASS metadata_refresh=true update_available=false "
       "target_downloaded=false install_started=false"},
      {"update", true, 0,
       "[INFO] [quillora.QuilloraClient] UPDATER_SMOKE_TEST PASS metadata_refresh=true update_available=true "
       "current=0.2.1 available=0.3.0 target=quillora-0.3.0"},
      {"", true, 1,
       "[ERROR] [quillora.QuilloraClient] UPDATER_SMOKE_TEST FAIL kind=configuration error=Trusted root metadata "
       "is missing: " + (program_dir / "root.json").string()},
      {"no_update", false, 1, "[ERROR] [quillora.QuilloraClient] UPDATER_SMOKE_TEST FAIL kind=network error="},
      {"bad_signature", true, 1, "[ERROR] [quillora.QuilloraClient] UPDATER_SMOKE_TEST FAIL kind=verification error="},
  };
  int index = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.scenario + (road.serve ? " served" : " unreachable"));
    const fs::path repo = folders.root() / ("repo" + std::to_string(index));
    const fs::path data = folders.root() / ("data" + std::to_string(index));
    ++index;
    fs::remove(program_dir / "root.json");
    ASSERT_NO_FATAL_FAILURE(testing::make_scenario_repo(road.scenario.empty() ? "no_update" : road.scenario, repo));
    if (!road.scenario.empty()) fs::copy_file(repo / "root.json", program_dir / "root.json");
    {
      std::unique_ptr<tuf::testing::RepoServer> server;
      if (road.serve) server = std::make_unique<tuf::testing::RepoServer>(repo / "repo");
      const std::string url = road.serve ? server->url()
                                         : "http://127.0.0.1:" + std::to_string(testing::StubHttpServer::refused_port());
      auto env = env_of(folders);
      env["LOCALAPPDATA"] = data.string();
      env["DISPLAY"] = std::nullopt;
      env["QUILLORA_TEST_UPDATE_URL"] = url;
      // Other arguments around the switch do not matter.
      ClientProcess process(program, {"--first", "--updater-smoke-test", "--last"}, env,
                            folders.root() / "smoke.log");
      EXPECT_EQ(process.wait(60s), road.status) << process.output();
      const std::string output = process.output();
      const auto start = output.find("[INFO] [quillora.QuilloraClient] UPDATER_SMOKE_TEST START current=0.2.1");
      const auto verdict = output.find(road.verdict);
      EXPECT_NE(start, std::string::npos) << output;
      EXPECT_NE(verdict, std::string::npos) << output;
      EXPECT_LT(start, verdict);
      const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
        return n;
      };
      EXPECT_EQ(count("UPDATER_SMOKE_TEST PASS") + count("UPDATER_SMOKE_TEST FAIL"), 1u) << output;
      EXPECT_EQ(output.find("First run of"), std::string::npos);
      // A passing check leaves the marker of a completed check.
      EXPECT_EQ(fs::exists(data / "Quillora/updates/last_update_check"), road.status == 0);
    }
  }
}

}  // namespace
}  // namespace quillora::apptest

// One whole run of the client as a person would use it: the stand-in auth service and backend of
// tools/dev_services.py, a default browser that refuses to start, so the user takes the sign-in
// address from the log into headless chromium, which follows the authorize redirect to the loopback
// callback, one dictation with F9 twice from the ALSA test microphone (in real time) into a focused
// Tk entry, and the sentence read back from the entry and from the tray's last transcriptions.
// Screenshots of the main window and of the overlay are left in the build folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/client_process.h"
#include "app/dictation_desk.h"
#include "support/stub_http_server.h"
#include "support/alsa_test_device.h"
#include "support/x11/tk_text_window.h"

namespace quillora::apptest {
namespace {

using namespace std::chrono_literals;

const fs::path kTestClient = QUILLORA_TEST_CLIENT_PATH;
const fs::path kArtifacts = fs::path(QUILLORA_BINARY_DIR) / "artifacts" / "app";
const std::string kSentence = "The quick brown fox signs in and dictates.";

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void screenshot(const std::string& name) {
  fs::create_directories(kArtifacts);
  std::system(("import -window root " + (kArtifacts / name).string() + " 2>/dev/null").c_str());
}

TEST(WholeRunTest, SignInThenDictateOnceIntoAFocusedEntry) {
  ClientFolders folders;
  test::AlsaTestDevice microphone(test::AlsaTestDevice::speech_pcm_path(), "quillora_test",
                                  test::AlsaTestDevice::Pace::real_time);
  const std::optional<int> microphone_id = test_microphone_id(microphone.name());
  ASSERT_TRUE(microphone_id) << "the ALSA test microphone is not listed";

  const int auth_port = testing::free_port();
  const int backend_port = testing::free_port();
  ClientProcess services("/usr/bin/python3",
                         {QUILLORA_SOURCE_DIR "/tools/dev_services.py", "--auth-port", std::to_string(auth_port),
                          "--backend-port", std::to_string(backend_port), "--sentence", kSentence},
                         {}, folders.root() / "services.log");
  ASSERT_TRUE(services.wait_for_output("auth http://127.0.0.1:", 10s)) << services.output();

  ClientProcess trayer("/usr/bin/trayer",
                       {"--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                        "--SetDockType", "false", "--SetPartialStrut", "false"},
                       {}, folders.root() / "trayer.log");

  const RefusingBrowser browser(folders.root());

  // First run (the window shows) with the test microphone chosen.
  fs::create_directories(folders.settings_file().parent_path());
  std::ofstream(folders.settings_file()) << nlohmann::json{{"device", {{"selected_device_id", *microphone_id}}}}.dump();

  auto env = browser.environment();
  for (const auto& [name, value] : folders.environment()) env[name] = value;
  env["QUILLORA_TEST_AUTH_URL"] = "http://127.0.0.1:" + std::to_string(auth_port);
  env["QUILLORA_TEST_BACKEND_URL"] = "http://127.0.0.1:" + std::to_string(backend_port);
  ClientProcess client(kTestClient, {}, env, folders.root() / "client.log");
  ASSERT_TRUE(client.wait_for_output("First run of 0.2.1 - showing main window")) << client.output();
  std::vector<std::string> windows;
  ASSERT_TRUE(eventually([&] { return !(windows = visible_windows(client.pid(), "^Quillora - 0\\.2\\.1$")).empty(); }));
  const std::string window = windows.front();

  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(click_login(window));
  ASSERT_TRUE(eventually([&] { return !browser.opened().empty(); }, 10s)) << client.output();
  // The user copies the address from the log.
  const std::optional<std::string> authorize = logged_sign_in_address(client);
  ASSERT_TRUE(authorize) << client.output();
  EXPECT_EQ(*authorize, browser.opened());
  EXPECT_EQ(authorize->rfind("http://127.0.0.1:" + std::to_string(auth_port) + "/auth/v1/authorize?", 0), 0u)
      << *authorize;

  const std::string page = open_in_chromium(*authorize, folders.root() / "chromium-profile");
  // The window records the activity once it shows the signed-in user.
  ASSERT_TRUE(client.wait_for_output("Updated app activity for dev@quillora.test - version 0.2.1", 15s))
      << page << client.output();
  std::this_thread::sleep_for(500ms);
  screenshot("main_window.png");

  // Dictate once into the focused entry.
  test::TkTextWindow target;
  target.focus();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(std::system("xdotool key F9"), 0);
  ASSERT_TRUE(client.wait_for_output("Recording started by RecordingManager", 10s)) << client.output();
  std::this_thread::sleep_for(2500ms);
  screenshot("overlay.png");
  ASSERT_EQ(std::system("xdotool key F9"), 0);
  EXPECT_EQ(target.wait_for_contents(kSentence, 20s), kSentence) << client.output();
  ASSERT_TRUE(client.wait_for_output("Transcription completed: ", 10s)) << client.output();
  // The microphone runs by the clock: the recording is as long as the press.
  const std::string stopped = client.output();
  const std::optional<double> seconds = logged_recording_seconds(stopped);
  ASSERT_TRUE(seconds) << stopped;
  EXPECT_GE(*seconds, 2.3) << stopped;
  EXPECT_LE(*seconds, 5.0) << stopped;

  // The tray's last transcriptions: its first entry copies the text to the clipboard.
  std::string icon;
  std::string previous;
  ASSERT_TRUE(eventually([&] {
    previous = icon;
    icon = trimmed(run_command("for w in $(xdotool search --all --onlyvisible --pid " + std::to_string(client.pid()) +
                                " 2>/dev/null); do eval $(xdotool getwindowgeometry --shell $w); "
                                "[ \"$WIDTH\" -le 64 ] && echo $w; done | head -1"));
    std::this_thread::sleep_for(200ms);
    return !icon.empty() && icon == previous;
  }));
  std::system("printf 'other' | xclip -selection clipboard -i");
  const std::size_t without_menu = shown_window_count(client.pid());
  ASSERT_EQ(std::system(with_geometry(icon, "xdotool mousemove $((X+WIDTH/2)) $((Y+HEIGHT/2)) click 3").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return shown_window_count(client.pid()) > without_menu; }))
      << "the tray menu did not open";
  // Show main window, Last Transcriptions (a submenu), ...: Down twice reaches the submenu.
  for (const char* key : {"Down", "Down", "Right"}) {
    std::system((std::string("xdotool key ") + key).c_str());
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(eventually([&] { return shown_window_count(client.pid()) > without_menu + 1; }))
      << "the submenu did not open";
  std::system("xdotool key Return");
  EXPECT_TRUE(eventually([&] { return run_command("xclip -selection clipboard -o 2>/dev/null") == kSentence; }))
      << run_command("xclip -selection clipboard -o 2>/dev/null");
}

}  // namespace
}  // namespace quillora::apptest

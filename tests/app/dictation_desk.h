#pragma once

// A person at the desk with the whole client: the ALSA test microphone, a default browser that
// refuses to start (so the user takes the sign-in address from the log into headless Chromium), and
// the main window's "Login with Google".

#include <portaudio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app/client_process.h"
#include "audio/audio_backend.h"

namespace quillora::apptest {

// "X Y WIDTH HEIGHT" of a window as shell variables, evaluated by the commands that follow.
inline std::string with_geometry(const std::string& window, const std::string& then) {
  return "eval $(xdotool getwindowgeometry --shell " + window + "); " + then;
}

// The PortAudio index of the ALSA test microphone, as the client will enumerate it.
inline std::optional<int> test_microphone_id(const std::string& name) {
  auto backend = load_portaudio_backend();
  for (PaDeviceIndex index = 0; index < backend->device_count(); ++index) {
    const PaDeviceInfo* info = backend->device_info(index);
    if (info && info->maxInputChannels > 0 && std::string(info->name) == name) return index;
  }
  return std::nullopt;
}

// The desktop's default handler of http addresses, for xdg-open: a script that notes the address
// it was given and refuses to start.
class RefusingBrowser {
 public:
  explicit RefusingBrowser(const fs::path& folder) : folder_(folder), opened_(folder / "opened-url") {
    const fs::path browser = folder / "browser.sh";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened_.string() << "'\nexit 1\n";
    fs::permissions(browser, fs::perms::owner_all);
    fs::create_directories(folder / "xdg-data/applications");
    fs::create_directories(folder / "xdg-config");
    std::ofstream(folder / "xdg-data/applications/quillora-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(folder / "xdg-config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=quillora-test-browser.desktop\n"
        << "x-scheme-handler/https=quillora-test-browser.desktop\n";
  }

  // The address the browser was given; empty before.
  std::string opened() const { return fs::exists(opened_) ? read_file(opened_) : std::string(); }

  // What the client's environment needs for xdg-open to choose this browser.
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"BROWSER", (folder_ / "browser.sh").string()},
            {"XDG_CURRENT_DESKTOP", std::nullopt},
            {"XDG_DATA_HOME", (folder_ / "xdg-data").string()},
            {"XDG_CONFIG_HOME", (folder_ / "xdg-config").string()}};
  }

 private:
  fs::path folder_;
  fs::path opened_;
};

// "Login with Google" sits centred below the heading of the main window. The point is given
// within the window: under a window manager, the position xdotool reports is off by the frame.
inline bool click_login(const std::string& window) {
  return std::system(
             with_geometry(window, "xdotool mousemove --window " + window + " $((WIDTH/2)) 47 click 1").c_str()) == 0;
}

// The sign-in address that the client logged, once it has logged one.
inline std::optional<std::string> logged_sign_in_address(ClientProcess& client) {
  const std::string logged = "Sign-in address (open it in a browser if none opened): ";
  if (!client.wait_for_output(logged, std::chrono::seconds(10))) return std::nullopt;
  const std::string output = client.output();
  const auto start = output.find(logged) + logged.size();
  return output.substr(start, output.find('\n', start) - start);
}

// The length of the first recording the client logged ("... of audio data (duration: 2.51s)").
inline std::optional<double> logged_recording_seconds(const std::string& output) {
  const std::string label = "of audio data (duration: ";
  const auto at = output.find(label);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(output.substr(at + label.size()));
}

// The user opens the address in headless Chromium with a profile of its own; the page it ends on.
inline std::string open_in_chromium(const std::string& address, const fs::path& profile) {
  return run_command(
      "/usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
      "--disable-component-update --disable-sync --user-data-dir='" + profile.string() +
      "' --virtual-time-budget=5000 --dump-dom '" + address + "' 2>/dev/null");
}

}  // namespace quillora::apptest

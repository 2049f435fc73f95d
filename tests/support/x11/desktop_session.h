#pragma once

// A private X server dressed up as a user's desktop: a window manager (openbox), optionally a
// compositing manager (xcompmgr) and a keyboard layout other than US. Tests of what a person sees or
// types run their cases on such desktops, each on a server of its own, so the shared test server
// stays as it was.

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/x11/x11_test_tools.h"

namespace quillora::test {

struct DesktopOptions {
  bool window_manager = true;
  bool compositor = false;
  std::string layout = "us";  // for setxkbmap

  std::string name() const {
    return std::string(window_manager ? "openbox" : "bare") + (compositor ? "_xcompmgr" : "") + "_" + layout;
  }
  friend std::ostream& operator<<(std::ostream& out, const DesktopOptions& options) {
    return out << options.name();
  }
};

// The combinations worth running a visible or typing case on.
inline std::vector<DesktopOptions> common_desktops() {
  return {{false, false, "us"}, {true, false, "us"}, {true, true, "us"}, {true, false, "de"}};
}

class DesktopSession {
 public:
  explicit DesktopSession(const DesktopOptions& options = {})
      : _server({"-screen", "0", "1280x1024x24"}), _display(XOpenDisplay(_server.display().c_str())) {
    if (!_display) throw std::runtime_error("cannot open the private X server " + _server.display());
    if (options.layout != "us" && run(command_line({"setxkbmap", "-display", _server.display(), options.layout})) != 0) {
      throw std::runtime_error("setxkbmap " + options.layout + " failed");
    }
    if (options.window_manager) {
      // openbox owns WM_S0 well before it manages windows (a window mapped in between is never
      // shown), so wait for the command it runs once it is fully up.
      _window_manager = spawn({"openbox", "--sm-disable", "--startup",
                               "xprop -root -f _QUILLORA_TEST_WM_READY 32c -set _QUILLORA_TEST_WM_READY 1"});
      if (!wait_until([&] { return root_property_set("_QUILLORA_TEST_WM_READY"); }, std::chrono::seconds(15))) {
        throw std::runtime_error("openbox did not start");
      }
    }
    if (options.compositor) {
      _compositor = spawn({"xcompmgr"});
      if (!wait_until([&] { return owned("_NET_WM_CM_S0"); }, std::chrono::seconds(15))) {
        throw std::runtime_error("xcompmgr did not start");
      }
    }
  }

  ~DesktopSession() {
    for (pid_t pid : {_compositor, _window_manager}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    XCloseDisplay(_display);
  }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Like ":7"; point DISPLAY here (ScopedDisplay) before creating clients of this desktop.
  const std::string& display() const { return _server.display(); }

 private:
  bool owned(const char* selection) {
    return XGetSelectionOwner(_display, XInternAtom(_display, selection, False)) != None;
  }

  bool root_property_set(const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(_display, DefaultRootWindow(_display), XInternAtom(_display, name, False), 0, 1, False,
                       AnyPropertyType, &type, &format, &items, &after, &data);
    if (data) XFree(data);
    return type != None;
  }

  pid_t spawn(std::vector<std::string> args) {
    const std::string display = _server.display();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // nothing outlives a test killed at its time limit
      setenv("DISPLAY", display.c_str(), 1);
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 1);
      dup2(quiet, 2);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  PrivateXServer _server;
  Display* _display;
  pid_t _window_manager = -1;
  pid_t _compositor = -1;
};

}  // namespace quillora::test

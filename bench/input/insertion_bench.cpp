// Prints: typing throughput (characters per second) of ASCII text and of a German and Cyrillic text
// (characters the US layout lacks, more of them than there are spare key codes) into Tk, a GTK 3
// entry and a Qt 6 line edit on a private desktop (openbox, US layout), on a quiet machine and with
// two busy loops per core and the application pinned to a busy core; and the time from a
// paste_text call until its Ctrl+V reaches the X server (seen by a RECORD client), without the wait
// that follows before the clipboard is restored.
//   xvfb-run -a build/bench/bench/input/bench_input_insertion

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/logger_service.h"
#include "input/transcription_utils.h"
#include "platform/key_event_source.h"
#include "support/x11/busy_machine.h"
#include "support/x11/desktop_session.h"
#include "support/x11/test_applications.h"
#include "support/x11/text_target.h"
#include "support/x11/tk_text_window.h"
#include "support/x11/x11_test_tools.h"

using namespace quillora;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t characters(const std::string& utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char byte) {
    return (static_cast<unsigned char>(byte) & 0xc0) != 0x80;
  }));
}

// Median characters per second over `rounds`: until type_text returns, and until the application
// holds the whole text.
void typing(const char* app_name, const char* machine, const char* text_name, test::TextTarget& target,
            const std::string& text, int rounds) {
  std::vector<double> sent, shown;
  for (int round = 0; round < rounds; ++round) {
    target.clear();
    target.focus();
    const auto start = Clock::now();
    if (!type_text(text)) {
      std::printf("%-4s %-6s %-16s typing failed\n", app_name, machine, text_name);
      return;
    }
    sent.push_back(seconds_since(start));
    if (target.wait_for_contents(text, std::chrono::seconds(120)) != text) {
      std::printf("%-4s %-6s %-16s the application did not get the whole text\n", app_name, machine, text_name);
      return;
    }
    shown.push_back(seconds_since(start));
  }
  std::sort(sent.begin(), sent.end());
  std::sort(shown.begin(), shown.end());
  const double count = static_cast<double>(characters(text));
  std::printf("%-4s %-6s %-16s %5.0f chars: sent %5.0f chars/s, in the application %5.0f chars/s\n", app_name,
              machine, text_name, count, count / sent[sent.size() / 2], count / shown[shown.size() / 2]);
}

void paste_latency() {
  test::TkTextWindow window;
  std::mutex mutex;
  std::condition_variable seen;
  Clock::time_point v_down{};
  auto source = make_x11_key_event_source();
  source->start([&](const KeyEvent& event) {
    if (event.press && event.injected && event.character() == U'v') {
      std::lock_guard lock(mutex);
      v_down = Clock::now();
      seen.notify_all();
    }
  });
  std::vector<double> latencies;
  for (int round = 0; round < 50; ++round) {
    {
      std::lock_guard lock(mutex);
      v_down = {};
    }
    const auto start = Clock::now();
    paste_text("pasted text");
    std::unique_lock lock(mutex);
    seen.wait_for(lock, std::chrono::seconds(2), [&] { return v_down != Clock::time_point{}; });
    if (v_down != Clock::time_point{}) {
      latencies.push_back(std::chrono::duration<double, std::milli>(v_down - start).count());
    }
  }
  source->stop();
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) {
    std::printf("paste: Ctrl+V never seen\n");
    return;
  }
  std::printf("paste_text call -> Ctrl+V at the server: median %.2f ms, p95 %.2f ms, max %.2f ms (%zu runs)\n",
              latencies[latencies.size() / 2], latencies[latencies.size() * 95 / 100], latencies.back(),
              latencies.size());
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  get_logger("utils.transcription_utils")->set_level(spdlog::level::warn);
  get_logger("platform.clipboard")->set_level(spdlog::level::warn);

  const std::string ascii = test::repeated_text("The Quick Brown Fox, said Anna: \"Jumps over 12 lazy dogs!\" ", 2000);
  const std::string mixed = test::repeated_text(
      "\u00dcber die Br\u00fccke gingen f\u00fcnf M\u00e4dchen und zw\u00f6lf Jungen; gr\u00f6\u00dfere "
      "Stra\u00dfen f\u00fchren zur K\u00fcste. \u00c4nderungen und \u00d6ffnungszeiten h\u00e4ngen vom "
      "Fr\u00fchjahr ab. \u0421\u044a\u0435\u0448\u044c \u0436\u0435 \u0435\u0449\u0451 \u044d\u0442\u0438\u0445 "
      "\u043c\u044f\u0433\u043a\u0438\u0445 \u0444\u0440\u0430\u043d\u0446\u0443\u0437\u0441\u043a\u0438\u0445 "
      "\u0431\u0443\u043b\u043e\u043a, \u0434\u0430 \u0432\u044b\u043f\u0435\u0439 \u0447\u0430\u044e. "
      "\u0428\u0438\u0440\u043e\u043a\u0430\u044f \u044d\u043b\u0435\u043a\u0442\u0440\u0438\u0444\u0438\u043a\u0430"
      "\u0446\u0438\u044f \u044e\u0436\u043d\u044b\u0445 \u0433\u0443\u0431\u0435\u0440\u043d\u0438\u0439. "
      "\u042e\u043d\u044b\u0439 \u0416\u043e\u0440\u0436 \u0429\u0443\u043a\u0438\u043d, \u0424\u0451\u0434\u043e"
      "\u0440 \u0438 \u0426\u0430\u043f\u043b\u044f. ",
      2000);

  {
    test::DesktopSession desktop(test::DesktopOptions{true, false, "us"});
    test::ScopedDisplay display(desktop.display());
    for (test::App app : {test::App::Tk, test::App::Gtk, test::App::Qt}) {
      const char* name = test::app_name(app);
      auto target = test::start_application(app, "");
      for (bool busy : {false, true}) {
        std::optional<test::BusyMachine> load;
        if (busy) {
          load.emplace(2);
          test::BusyMachine::pin(target->pid(), 0);
        }
        const char* machine = busy ? "busy" : "quiet";
        typing(name, machine, "ASCII", *target, ascii, 3);
        typing(name, machine, "German+Cyrillic", *target, mixed, 3);
      }
    }
    release_spare_key_codes();
  }
  paste_latency();
  return 0;
}

// Prints: typing throughput into a Tk entry (characters per second), and the time from a
// paste_text call until its Ctrl+V reaches the X server (seen by a RECORD client), without the
// wait that follows before the clipboard is restored.
//   xvfb-run -a build/bench/input/bench_input_insertion

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger_service.h"
#include "input/transcription_utils.h"
#include "platform/key_event_source.h"
#include "support/x11/tk_text_window.h"

using namespace quillora;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void typing(const char* label, const std::string& text, size_t characters, int rounds) {
  test::TkTextWindow window;
  std::vector<double> sent, shown;
  for (int round = 0; round < rounds; ++round) {
    window.clear();
    const auto start = Clock::now();
    if (!type_text(text)) {
      std::printf("typing failed\n");
      return;
    }
    sent.push_back(seconds_since(start));
    // Typing strips white space at the ends, as it does for a transcription.
    if (window.wait_for_contents(collapse_newlines(text), std::chrono::seconds(20)) !=
        collapse_newlines(text)) {
      std::printf("%s: the entry did not get the whole text\n", label);
      return;
    }
    shown.push_back(seconds_since(start));
  }
  std::sort(sent.begin(), sent.end());
  std::sort(shown.begin(), shown.end());
  const double sent_median = sent[sent.size() / 2], shown_median = shown[shown.size() / 2];
  std::printf("%-34s %5zu chars: sent %.0f chars/s (%.1f ms), in the entry %.0f chars/s (%.1f ms)\n",
              label, characters, characters / sent_median, sent_median * 1000,
              characters / shown_median, shown_median * 1000);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  spdlog::level::level_enum quiet = spdlog::level::warn;
  get_logger("utils.transcription_utils")->set_level(quiet);

  std::string lower;
  while (lower.size() < 1000) lower += "the quick brown fox jumps over the lazy dog ";
  lower.resize(999);
  lower += "x";
  typing("lower-case ASCII", lower, 1000, 5);

  std::string sentence;
  while (sentence.size() < 1000) sentence += "The Quick Brown Fox, said Anna: \"Jumps!\" ";
  sentence.resize(999);
  sentence += "x";
  typing("mixed case and punctuation", sentence, 1000, 5);

  std::string foreign;
  size_t count = 0;
  for (int i = 0; i < 25; ++i) {
    foreign += "caf\u00e9 na\u00efve \u20ac ";  // é, ï and € are not on the US layout's plain keys
    count += 13;
  }
  foreign += "x";
  count += 1;
  typing("with characters off the layout", foreign, count, 5);

  // Paste latency: from the call until the V of Ctrl+V is seen going down at the server.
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
    return 1;
  }
  std::printf("paste_text call -> Ctrl+V at the server: median %.2f ms, p95 %.2f ms, max %.2f ms (%zu runs)\n",
              latencies[latencies.size() / 2], latencies[latencies.size() * 95 / 100],
              latencies.back(), latencies.size());
  return 0;
}

// Figures of the dictation pipeline, printed as text:
//  1. FLAC encoding of 30 s and 180 s of speech in memory, against the `flac` command-line tool at
//     its default level on the same PCM (time and size);
//  2. stop-to-sent: from the second hotkey press to a stand-in backend holding the whole request,
//     for 30 s of audio, next to the encoding time of the same audio;
//  3. peak memory of a 180 s dictation above the idle client, next to PCM + FLAC.
//
// Usage: dictation_bench [--runs N]. The speech is the tests' espeak-ng recording, repeated.

#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_service.h"
#include "auth/file_storage.h"
#include "core/logger_service.h"
#include "dictation/flac_encoder.h"
#include "dictation/recording_manager.h"
#include "ui/overlay_window.h"

using namespace quillora;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> speech_of(double seconds) {
  const auto speech = read_file(std::filesystem::path(QUILLORA_SOURCE_DIR) / "tests/support/data/speech_16k_mono.raw");
  const std::size_t bytes = static_cast<std::size_t>(seconds * 16000) * 2;
  std::vector<std::uint8_t> pcm;
  pcm.reserve(bytes);
  while (pcm.size() < bytes) {
    pcm.insert(pcm.end(), speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(std::min(speech.size(), bytes - pcm.size())));
  }
  return pcm;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

std::filesystem::path scratch_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dictation-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// ---------------------------------------------------------------------------------------------
// 1. FLAC encoding

void flac_figures(int runs, const std::filesystem::path& dir) {
  std::printf("FLAC encoding (median of %d runs; the flac tool at its default level, -5, on the same raw PCM)\n", runs);
  std::printf("  %-6s %10s %12s %12s %12s %12s %8s %8s\n", "audio", "PCM KB", "ours ms", "flac ms", "ours KB",
              "flac KB", "time x", "size %");
  for (double seconds : {30.0, 180.0}) {
    const auto pcm = speech_of(seconds);
    std::vector<double> ours, tool;
    std::size_t our_size = 0;
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      our_size = encode_flac(pcm, 16000).size();
      ours.push_back(ms_since(start));
    }
    const auto raw = dir / "speech.raw";
    const auto out = dir / "speech.flac";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
    const std::string command = "flac -s -f --force-raw-format --endian=little --sign=signed --channels=1 "
                                "--bps=16 --sample-rate=16000 -o '" + out.string() + "' '" + raw.string() + "'";
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      if (std::system(command.c_str()) != 0) throw std::runtime_error("the flac tool failed");
      tool.push_back(ms_since(start));
    }
    const auto tool_size = std::filesystem::file_size(out);
    std::printf("  %4.0f s %10.1f %12.2f %12.2f %12.1f %12.1f %8.2f %+7.2f%%\n", seconds, pcm.size() / 1024.0,
                median(ours), median(tool), our_size / 1024.0, tool_size / 1024.0, median(ours) / median(tool),
                (static_cast<double>(our_size) / static_cast<double>(tool_size) - 1.0) * 100.0);
  }
}

// ---------------------------------------------------------------------------------------------
// The client set-up shared by 2 and 3: the real manager, overlay and auth service, a recorder that
// hands over prepared audio, insertion that does nothing, and no desktop key events.

class PreparedRecorder final : public DictationRecorder {
 public:
  explicit PreparedRecorder(std::function<std::vector<std::uint8_t>()> make) : make_(std::move(make)) {}
  bool start_recording() override { return active_ = true; }
  std::optional<AudioBuffer> get_audio_data() override {
    active_ = false;
    AudioBuffer buffer;
    buffer.audio_bytes = make_();
    buffer.duration = static_cast<double>(buffer.audio_bytes.size() / 2) / 16000.0;
    return buffer;
  }
  bool is_active() const override { return active_; }
  void cleanup() noexcept override { active_ = false; }
  std::optional<int> device() const override { return std::nullopt; }

 private:
  std::function<std::vector<std::uint8_t>()> make_;
  bool active_ = false;
};

class SilentKeys final : public KeyEventSource {
 public:
  void start(Handler) override {}
  void stop() override {}
};

struct NoWindow final : DictationMainWindow {
  void show_window() override {}
};

struct Client {
  std::unique_ptr<OverlayWindow> overlay;
  std::unique_ptr<AuthService> auth;
  NoWindow window;
  std::unique_ptr<RecordingManager> manager;
  std::atomic<int> workers{0};

  Client(const std::filesystem::path& dir, const std::string& backend_url,
         std::function<std::vector<std::uint8_t>()> make_audio) {
    setenv("LOCALAPPDATA", (dir / "localappdata").c_str(), 1);
    std::filesystem::create_directories(dir / "localappdata");
    {
      SecureFileStorage storage((dir / "quillora_auth_token").string());
      const long long expires = static_cast<long long>(std::time(nullptr)) + 3600;
      storage.set_item("session", nlohmann::json{{"access_token", "bench-access"},
                                                 {"refresh_token", "bench-refresh"},
                                                 {"expires_at", expires},
                                                 {"token_type", "bearer"},
                                                 {"user", {{"id", "u"}, {"email", "bench@example.com"}}}}
                                          .dump());
    }
    overlay = std::make_unique<OverlayWindow>(
        QStringLiteral("F9"), MAXIMUM_RECORDING_TIME_SECONDS, 10,
        [](std::function<void()>, const QString&) -> std::unique_ptr<OverlayHotkeyListener> { return nullptr; });
    AuthServiceOptions auth_options;
    auth_options.supabase_url = "http://127.0.0.1:9";
    auth_options.supabase_key = "anon-key";
    auth_options.session_file = dir / "quillora_auth_token";
    auth = std::make_unique<AuthService>(auth_options);
    RecordingManagerOptions options;
    options.make_recorder = [make_audio](std::optional<int>) { return std::make_unique<PreparedRecorder>(make_audio); };
    options.make_key_source = [] { return std::make_unique<SilentKeys>(); };
    options.paste_text = [](const std::string&) { return true; };
    options.type_text = [](const std::string&) { return true; };
    options.start_worker = [this](std::function<void()> body) {
      ++workers;
      std::thread([this, body = std::move(body)] {
        body();
        --workers;
      }).detach();
    };
    manager = std::make_unique<RecordingManager>(overlay.get(), auth.get(), &window, "0.2.1", backend_url,
                                                 nullptr, std::nullopt, nullptr, nullptr, options);
  }

  // Runs the event loop until the overlay is READY again and nothing is busy.
  void settle() {
    while (workers > 0 || manager->is_busy() || overlay->current_state() != OverlayState::READY) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      QThread::msleep(1);
    }
  }
};

// A stand-in backend: the handler runs once the whole request has been read.
struct Backend {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mutex;
  Clock::time_point received;
  std::size_t body_size = 0;
  std::atomic<int> count{0};

  Backend() {
    server.Post("/v1/transcribe", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex);
        received = Clock::now();
        body_size = request.body.size();
      }
      ++count;
      response.set_content(R"({"transcription": "benchmark"})", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Backend() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// ---------------------------------------------------------------------------------------------
// 2. Stop-to-sent

void stop_to_sent_figures(int runs, const std::filesystem::path& dir) {
  const auto pcm = speech_of(30.0);
  std::vector<double> encodes;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    encode_flac(pcm, 16000);
    encodes.push_back(ms_since(start));
  }
  Backend backend;
  Client client(dir, backend.url(), [&pcm] { return pcm; });
  std::vector<double> totals;
  for (int i = 0; i < runs; ++i) {
    const int before = backend.count;
    emit client.overlay->hotkey_pressed();
    const auto pressed = Clock::now();
    emit client.overlay->hotkey_pressed();
    while (backend.count == before) std::this_thread::sleep_for(std::chrono::microseconds(100));
    {
      std::lock_guard lock(backend.mutex);
      totals.push_back(std::chrono::duration<double, std::milli>(backend.received - pressed).count());
    }
    client.settle();
  }
  std::printf("\nStop-to-sent, 30 s of speech (median of %d runs): from the second press to the backend holding "
              "the request\n", runs);
  std::printf("  stop-to-sent %.2f ms, FLAC encoding alone %.2f ms, the rest %.2f ms\n", median(totals),
              median(encodes), median(totals) - median(encodes));
}

// ---------------------------------------------------------------------------------------------
// 3. Peak memory (in a process of its own; the backend lives in the parent)

int memory_child(const std::string& backend_url) {
  const auto dir = scratch_dir();
  const std::size_t pcm_bytes = 180 * 16000 * 2;
  const auto speech = speech_of(180.0);
  const std::size_t flac_bytes = encode_flac(speech, 16000).size();
  std::vector<std::uint8_t> template_pcm = speech;  // the recorder's audio, made only at hand-over
  {
    Client client(dir, backend_url, [&template_pcm] { return std::vector<std::uint8_t>(template_pcm); });
    // The template sits outside the client's own use; count the idle client with it in place.
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    std::ofstream("/proc/self/clear_refs") << "5";  // peak := current
    const long idle_kb = status_kb("VmRSS:");
    emit client.overlay->hotkey_pressed();
    emit client.overlay->hotkey_pressed();
    client.settle();
    const long peak_kb = status_kb("VmHWM:");
    std::printf("\nPeak memory of a 180 s dictation (recorder hand-over, encoding, request, insertion)\n");
    std::printf("  idle client %ld KB, peak %ld KB, above idle %ld KB\n", idle_kb, peak_kb, peak_kb - idle_kb);
    std::printf("  PCM %.1f KB + FLAC %.1f KB = %.1f KB; budget with 8 MB: %.1f KB; margin %.1f KB\n",
                pcm_bytes / 1024.0, flac_bytes / 1024.0, (pcm_bytes + flac_bytes) / 1024.0,
                (pcm_bytes + flac_bytes) / 1024.0 + 8192.0,
                (pcm_bytes + flac_bytes) / 1024.0 + 8192.0 - static_cast<double>(peak_kb - idle_kb));
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  get_logger("general")->set_level(spdlog::level::warn);
  for (const char* name : {"utils.recording_manager", "auth.auth_service", "auth.user_storage", "utils.secure_storage", "utils.config_manager", "auth.auth_client"}) {
    get_logger(name)->set_level(spdlog::level::warn);
  }
  QApplication app(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "--memory-child") return memory_child(argv[2]);

  int runs = 9;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const auto dir = scratch_dir();
  flac_figures(runs, dir);
  stop_to_sent_figures(runs, dir);
  std::fflush(stdout);
  {
    Backend backend;
    const pid_t child = fork();
    if (child == 0) {
      execl("/proc/self/exe", argv[0], "--memory-child", backend.url().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

// Figures of the dictation pipeline, printed as text:
//  1. FLAC encoding of 30 s and 180 s of speech in memory, against the `flac` command-line tool at
//     its default level on the same PCM (time and size);
//  2. stop-to-sent: from the second hotkey press to a stand-in backend holding the whole request,
//     for 30 s of audio, next to the encoding time of the same audio;
//  3. peak memory of a 180 s dictation above the idle client, next to PCM + FLAC;
//  4. hotkey to recording (needs an X display): from F9 reaching the X server to the recorder's
//     first block of audio from a real-time ALSA capture device, with the real hotkey listener,
//     overlay, recorder and Escape listener; and how long the Qt thread is held by the recording
//     start. Idle and with every core it may use kept busy (`taskset -c 0,1 dictation_bench` shows a
//     two-core machine).
//
// Usage: dictation_bench [--runs N]. The speech is the tests' espeak-ng recording, repeated; the
// hotkey is pressed at least 40 times.

#include <X11/keysym.h>
#include <httplib.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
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

#include "audio/sound_recorder.h"
#include "auth/auth_service.h"
#include "auth/file_storage.h"
#include "core/logger_service.h"
#include "dictation/flac_encoder.h"
#include "dictation/recording_manager.h"
#include "support/alsa_test_device.h"
#include "support/log_capture.h"
#include "ui/overlay_window.h"
#include "xtest_key.h"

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

// The value below which 95 % of the values lie (nearest rank).
double p95(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t rank = (values.size() * 95 + 99) / 100;
  return values[std::max<std::size_t>(rank, 1) - 1];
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

// A signed-in user whose access token lasts an hour, so a recording needs no refresh.
std::unique_ptr<AuthService> signed_in_auth_service(const std::filesystem::path& dir) {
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
  AuthServiceOptions auth_options;
  auth_options.supabase_url = "http://127.0.0.1:9";
  auth_options.supabase_key = "anon-key";
  auth_options.session_file = dir / "quillora_auth_token";
  return std::make_unique<AuthService>(auth_options);
}

struct Client {
  std::unique_ptr<OverlayWindow> overlay;
  std::unique_ptr<AuthService> auth;
  NoWindow window;
  std::unique_ptr<RecordingManager> manager;
  std::atomic<int> workers{0};

  Client(const std::filesystem::path& dir, const std::string& backend_url,
         std::function<std::vector<std::uint8_t>()> make_audio) {
    auth = signed_in_auth_service(dir);
    overlay = std::make_unique<OverlayWindow>(
        QStringLiteral("F9"), MAXIMUM_RECORDING_TIME_SECONDS, 10,
        [](std::function<void()>, const QString&) -> std::unique_ptr<OverlayHotkeyListener> { return nullptr; });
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


// ---------------------------------------------------------------------------------------------
// 4. Hotkey to recording (in a process of its own: the ALSA test device must be defined before
// PortAudio first starts, and the hotkey, the Escape listener and the overlay use the X display)

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The process's PortAudio, noting when a stream hands the recorder its first block.
class FirstBlockClock final : public AudioBackend {
 public:
  explicit FirstBlockClock(std::shared_ptr<AudioBackend> inner) : inner_(std::move(inner)) {}

  std::atomic<std::int64_t> started{0};      // Pa_StartStream returned: the device captures
  std::atomic<std::int64_t> first_block{0};  // the first block reached the recorder
  std::atomic<unsigned long> first_frames{0};

  PaDeviceIndex device_count() override { return inner_->device_count(); }
  const PaDeviceInfo* device_info(PaDeviceIndex index) override { return inner_->device_info(index); }
  PaDeviceIndex default_input_device() override { return inner_->default_input_device(); }
  const PaHostApiInfo* host_api_info(PaHostApiIndex index) override { return inner_->host_api_info(index); }
  PaHostApiIndex host_api_type_to_index(PaHostApiTypeId type) override { return inner_->host_api_type_to_index(type); }
  PaError open_stream(PaStream** stream, const PaStreamParameters* input, double sample_rate,
                      unsigned long frames_per_buffer, PaStreamFlags flags, PaStreamCallback* callback,
                      void* user_data) override {
    callback_ = callback;
    user_data_ = user_data;
    return inner_->open_stream(stream, input, sample_rate, frames_per_buffer, flags, &FirstBlockClock::note, this);
  }
  PaError start_stream(PaStream* stream) override {
    const PaError error = inner_->start_stream(stream);
    started = now_ns();
    return error;
  }
  PaError stop_stream(PaStream* stream) override { return inner_->stop_stream(stream); }
  PaError close_stream(PaStream* stream) override { return inner_->close_stream(stream); }
  std::string error_text(PaError error) override { return inner_->error_text(error); }
  const PaHostErrorInfo* last_host_error_info() override { return inner_->last_host_error_info(); }

 private:
  static int note(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                  PaStreamCallbackFlags flags, void* self_pointer) {
    auto* self = static_cast<FirstBlockClock*>(self_pointer);
    std::int64_t none = 0;
    if (self->first_block.compare_exchange_strong(none, now_ns())) self->first_frames = frames;
    return self->callback_(input, output, frames, time, flags, self->user_data_);
  }

  std::shared_ptr<AudioBackend> inner_;
  PaStreamCallback* callback_ = nullptr;
  void* user_data_ = nullptr;
};

// The streaming recorder, noting how long its start holds the caller.
class LiveRecorder final : public DictationRecorder {
 public:
  LiveRecorder(std::optional<int> device, AudioBackendLoader loader, double* start_ms)
      : recorder_(16000, 1, device, std::move(loader)), start_ms_(start_ms) {}
  bool start_recording() override {
    const auto start = Clock::now();
    const bool started = recorder_.start_recording();
    *start_ms_ = ms_since(start);
    return started;
  }
  std::optional<AudioBuffer> get_audio_data() override { return recorder_.get_audio_data(); }
  bool is_active() const override { return recorder_.is_active(); }
  void cleanup() noexcept override { recorder_.cleanup(); }
  std::optional<int> device() const override { return recorder_.device; }

 private:
  StreamingRecorder recorder_;
  double* start_ms_;
};

// The X11 key event source of the Escape listener, noting how long its start holds the caller.
class TimedKeySource final : public KeyEventSource {
 public:
  explicit TimedKeySource(double* start_ms) : inner_(make_x11_key_event_source()), start_ms_(start_ms) {}
  void start(Handler handler) override {
    const auto start = Clock::now();
    inner_->start(std::move(handler));
    *start_ms_ = ms_since(start);
  }
  void start_in_background(Handler handler) override {
    const auto start = Clock::now();
    inner_->start_in_background(std::move(handler));
    *start_ms_ = ms_since(start);
  }
  void stop() override { inner_->stop(); }

 private:
  std::unique_ptr<KeyEventSource> inner_;
  double* start_ms_;
};

// Spins the Qt event loop until `done` holds; false after `limit`.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct HotkeyRun {
  double to_listener_ms;  // F9 at the X server -> the hotkey listener's callback
  double to_qt_ms;        // -> the recording manager's slot on the Qt thread
  double qt_held_ms;      // the recording start on the Qt thread (the manager's slot)
  double recorder_ms;     // of which the recorder's start (opening and starting the stream)
  double escape_ms;       // and the Escape listener's start
  double to_capture_ms;   // F9 at the X server -> the stream started: the device captures
  double to_block_ms;     // F9 at the X server -> the recorder's first block of audio
  double block_ms;        // the first block's length (the device period)
};

// Keeps every core this process may run on busy, in child processes, while it lives.
class BusyCores {
 public:
  BusyCores() {
    cpu_set_t cores;
    const int count = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
    for (int i = 0; i < count; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        volatile std::uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (child > 0) children_.push_back(child);
    }
  }
  ~BusyCores() {
    for (pid_t child : children_) kill(child, SIGKILL);
    for (pid_t child : children_) waitpid(child, nullptr, 0);
  }
  std::size_t count() const { return children_.size(); }

 private:
  std::vector<pid_t> children_;
};

std::vector<HotkeyRun> hotkey_runs(int runs, const std::filesystem::path& dir, int device) {
  auto clock = std::make_shared<FirstBlockClock>(load_portaudio_backend());
  const AudioBackendLoader loader = [clock] { return clock; };
  auto auth = signed_in_auth_service(dir);
  OverlayTimings timings;
  timings.hide_delay_ms = 100;  // every press finds the overlay faded, as on an idle desktop
  test::LogCapture hotkey_log("utils.hotkey_listener");
  auto overlay = std::make_unique<OverlayWindow>(QStringLiteral("F9"), MAXIMUM_RECORDING_TIME_SECONDS, 10,
                                                 HotkeyListenerFactory{}, timings);
  overlay->show();
  std::atomic<std::int64_t> heard{0};
  std::int64_t slot_entered = 0, slot_left = 0;
  double recorder_ms = 0, escape_ms = 0;
  // In the order of delivery: the overlay's own slot, this one, the manager's, the last one.
  QObject::connect(overlay.get(), &OverlayWindow::hotkey_pressed, overlay.get(), [&heard] {
    heard = now_ns();
  }, Qt::DirectConnection);
  QObject::connect(overlay.get(), &OverlayWindow::hotkey_pressed, overlay.get(), [&slot_entered] {
    slot_entered = now_ns();
  });
  RecordingManagerOptions options;
  options.make_recorder = [loader, &recorder_ms](std::optional<int> id) {
    return std::make_unique<LiveRecorder>(id, loader, &recorder_ms);
  };
  options.make_key_source = [&escape_ms] { return std::make_unique<TimedKeySource>(&escape_ms); };
  options.paste_text = [](const std::string&) { return true; };
  options.type_text = [](const std::string&) { return true; };
  NoWindow window;
  auto manager = std::make_unique<RecordingManager>(overlay.get(), auth.get(), &window, "0.2.1", "http://127.0.0.1:9",
                                                    nullptr, device, nullptr, nullptr, options);
  QObject::connect(overlay.get(), &OverlayWindow::hotkey_pressed, overlay.get(), [&slot_left] {
    slot_left = now_ns();
  });
  bench::XTestKey f9(XK_F9);
  const auto press_f9 = [&f9] {
    const std::int64_t sent = now_ns();  // the press reaches the server a little later
    f9.tap();
    return sent;
  };
  const auto ms = [](std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1e6; };

  std::vector<HotkeyRun> results;
  // The listener sets its hook up on a thread of its own.
  spin_until([&] { return hotkey_log.contains("Started hotkey listener for: F9"); }, std::chrono::seconds(5));
  for (int i = 0; i < runs; ++i) {
    spin_until([&] { return overlay->isHidden() && overlay->current_state() == OverlayState::READY; },
               std::chrono::seconds(5));
    clock->started = 0;
    clock->first_block = 0;
    heard = 0;
    slot_left = 0;
    const std::int64_t sent = press_f9();
    if (!spin_until([&] { return slot_left != 0 && manager->is_recording() && clock->first_block != 0; },
                    std::chrono::seconds(5))) {
      std::printf("  press %d: no recording started within 5 s\n", i + 1);  // stdout: stderr is discarded
      break;
    }
    results.push_back({ms(sent, heard), ms(sent, slot_entered), ms(slot_entered, slot_left), recorder_ms, escape_ms,
                       ms(sent, clock->started), ms(sent, clock->first_block),
                       static_cast<double>(clock->first_frames) / 16.0});
    spin_until([] { return false; }, std::chrono::milliseconds(100));
    press_f9();  // too short to send: the overlay shows it briefly and is READY again
    spin_until([&] { return !manager->is_busy() && overlay->current_state() == OverlayState::READY; },
               std::chrono::seconds(5));
  }
  manager->cleanup();
  return results;
}

void print_hotkey_runs(const char* title, const std::vector<HotkeyRun>& runs) {
  if (runs.empty()) return;
  const auto column = [&](double HotkeyRun::*field) {
    std::vector<double> values;
    for (const HotkeyRun& run : runs) values.push_back(run.*field);
    return values;
  };
  std::printf("  %-18s", title);
  for (double HotkeyRun::*field : {&HotkeyRun::to_listener_ms, &HotkeyRun::to_qt_ms, &HotkeyRun::qt_held_ms,
                                   &HotkeyRun::recorder_ms, &HotkeyRun::escape_ms, &HotkeyRun::to_capture_ms, &HotkeyRun::to_block_ms}) {
    std::printf(" %6.2f %6.2f  ", median(column(field)), p95(column(field)));
  }
  const std::vector<double> blocks = column(&HotkeyRun::block_ms);
  std::printf(" %5.1f\n", *std::max_element(blocks.begin(), blocks.end()));
}

int hotkey_child(int runs) {
  const auto dir = scratch_dir();
  test::AlsaTestDevice microphone(test::AlsaTestDevice::speech_pcm_path(), "quillora_bench",
                                  test::AlsaTestDevice::Pace::real_time);
  int device = -1;
  auto backend = load_portaudio_backend();
  for (PaDeviceIndex index = 0; index < backend->device_count(); ++index) {
    const PaDeviceInfo* info = backend->device_info(index);
    if (info && info->name && std::string(info->name) == microphone.name()) device = index;
  }
  if (device < 0) {
    std::printf("\nHotkey to recording: the ALSA test device is missing\n");
    return 1;
  }
  const PaDeviceInfo* info = backend->device_info(device);
  std::printf("\nHotkey to recording (%d presses each; F9 sent with XTest as xdotool sends it, timed from just before\n"
              "it is sent; ms, median and p95). Steps from F9: the hotkey listener's callback, the recording\n"
              "manager's slot on the Qt thread, the stream started (the device captures), the recorder's first\n"
              "block. \"Qt held\": the slot, i.e. the recording start on the Qt thread, with the recorder's and the\n"
              "Escape listener's start in it. The device is the tests' real-time ALSA device (suggested latency\n"
              "%.1f ms); it has a few ms of audio waiting when a stream starts, so its first block comes at once,\n"
              "where a microphone's comes one period (\"block\", the longest first block) after the capture starts.\n",
              runs, info->defaultHighInputLatency * 1000.0);
  std::printf("  %-18s %-15s %-15s %-15s %-15s %-15s %-15s %-15s %s\n", "", "to listener", "to Qt slot", "Qt held",
              "of it recorder", "of it Escape", "to capture", "to 1st block", "block");
  print_hotkey_runs("idle machine", hotkey_runs(runs, dir, device));
  std::fflush(stdout);
  {
    BusyCores busy;
    const std::string title = "all " + std::to_string(busy.count()) + " cores busy";
    print_hotkey_runs(title.c_str(), hotkey_runs(runs, dir, device));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const bool hotkey = argc == 3 && std::string(argv[1]) == "--hotkey-child";
  if (hotkey) {
    bench::init_xlib_threads();  // before Qt's and the key listeners' first Xlib call
  } else {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  get_logger("general")->set_level(spdlog::level::warn);
  for (const char* name : {"utils.recording_manager", "auth.auth_service", "auth.user_storage", "utils.secure_storage", "utils.config_manager", "auth.auth_client"}) {
    get_logger(name)->set_level(spdlog::level::warn);
  }
  QApplication app(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "--memory-child") return memory_child(argv[2]);
  if (hotkey) return hotkey_child(std::atoi(argv[2]));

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
  std::fflush(stdout);
  if (std::getenv("DISPLAY")) {
    const pid_t child = fork();
    if (child == 0) {
      // The client's own log lines would bury the figures.
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 2);
      const std::string presses = std::to_string(std::max(runs, 40));
      execl("/proc/self/exe", argv[0], "--hotkey-child", presses.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
  } else {
    std::printf("\nHotkey to recording: skipped, it needs an X display (DISPLAY)\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}

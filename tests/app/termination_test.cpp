// The client ended by a signal after it typed through spare key codes: SIGTERM, SIGINT and SIGHUP
// end it as Exit from the tray does and leave the keyboard as it was; after SIGKILL the next client
// takes the spares back. Each run types, with the client's own typing, a text that needs every
// spare into a real Tk window.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/client_process.h"
#include "support/x11/keyboard_mapping.h"
#include "support/x11/tk_text_window.h"

namespace quillora::apptest {
namespace {

using namespace std::chrono_literals;
using test::foreign_letters;
using test::KeyboardMapping;
using test::utf8;

const fs::path kTestClient = QUILLORA_TEST_CLIENT_PATH;

// A client in its own folders that types each line written to its FIFO.
class TypingClientSetup {
 public:
  TypingClientSetup() {
    // Children inherit an ignored signal, which the client then leaves ignored.
    for (int number : {SIGTERM, SIGINT, SIGHUP}) signal(number, SIG_DFL);
    fs::create_directories(folders.settings_file().parent_path());
    std::ofstream(folders.settings_file()) << nlohmann::json{{"firstRun", {{"0.2.1", true}}}}.dump();
    if (mkfifo(fifo().c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }

  fs::path fifo() const { return folders.root() / "type.fifo"; }
  std::map<std::string, std::optional<std::string>> environment() const {
    std::map<std::string, std::optional<std::string>> env;
    for (const auto& [name, value] : folders.environment()) env[name] = value;
    env["QUILLORA_TEST_TYPE_FIFO"] = fifo().string();
    return env;
  }
  std::unique_ptr<ClientProcess> start(const std::string& log_name, const std::string& launcher = {}) const {
    const fs::path program = launcher.empty() ? kTestClient : fs::path(launcher);
    std::vector<std::string> args;
    if (!launcher.empty()) args.push_back(kTestClient.string());
    return std::make_unique<ClientProcess>(program, args, environment(), folders.root() / log_name);
  }
  // Hands the client a line to type; false when no client reads the FIFO.
  bool type(const std::string& text) const {
    int fd = -1;
    if (!eventually([&] { return (fd = ::open(fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 10s)) {
      return false;
    }
    const std::string line = text + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return written;
  }

  ClientFolders folders;
};

std::string listing(const fs::path& folder) {
  std::string names;
  for (const auto& entry : fs::directory_iterator(folder)) names += entry.path().filename().string() + " ";
  return names;
}

TEST(ClientEndedBySignal, LeavesTheKeyboardAsItFoundItAndTheNextClientHasEverySpare) {
  TypingClientSetup setup;
  test::TkTextWindow target;
  const KeyboardMapping before = KeyboardMapping::read();
  const int spares = static_cast<int>(before.spares().size());
  ASSERT_GT(spares, 0);
  // Two texts with different letters, each as many as there are spares.
  const std::string texts[] = {utf8(foreign_letters(0, spares)), utf8(foreign_letters(spares, spares))};
  const int endings[] = {SIGTERM, SIGINT, SIGHUP, SIGKILL, SIGTERM};
  int run = 0;
  for (int ending : endings) {
    SCOPED_TRACE(std::string("run ") + std::to_string(run) + ", then " + sigabbrev_np(ending));
    const std::string& text = texts[run % 2];
    target.clear();
    target.focus();
    auto client = setup.start("client" + std::to_string(run++) + ".log");
    ASSERT_TRUE(client->wait_for_output("Subsequent run of 0.2.1")) << client->output();
    ASSERT_TRUE(setup.type(text)) << client->output();
    EXPECT_EQ(target.wait_for_contents(text, 20s), text) << client->output();
    ASSERT_TRUE(client->wait_for_output("✅ Type Text: Successfully typed text")) << client->output();

    ASSERT_EQ(kill(client->pid(), ending), 0);
    const std::optional<int> status = client->wait(10s);
    const std::string output = client->output();
    if (ending == SIGKILL) {
      EXPECT_EQ(status, 128 + SIGKILL);
      continue;
    }
    EXPECT_EQ(status, 0) << output;
    const auto received = output.find(std::string("Received SIG") + sigabbrev_np(ending) + "; shutting down");
    const auto cleaned = output.find("✅ Cleanup completed, forcing application exit...");
    EXPECT_NE(received, std::string::npos) << output;
    EXPECT_NE(cleaned, std::string::npos) << output;
    EXPECT_LT(received, cleaned) << output;
    // Neither the instance guard's endpoint nor its lock is left.
    EXPECT_TRUE(fs::is_empty(setup.folders.root() / "run")) << listing(setup.folders.root() / "run");
    EXPECT_EQ(KeyboardMapping::read().changes_since(before), "");
  }
}

// Lists _NET_WM_PING in the window's protocols, as GTK and Qt windows do: a promise to answer pings
// once it has read the keys sent before them.
void promise_ping_answers(test::TkTextWindow& window) {
  ASSERT_EQ(std::system(("xprop -id " + window.wrapper_id() +
                         " -f WM_PROTOCOLS 32a -set WM_PROTOCOLS WM_DELETE_WINDOW,_NET_WM_PING")
                            .c_str()),
            0);
}

TEST(ClientEndedBySignal, ASecondSignalDuringTheExitEndsItAtOnce) {
  TypingClientSetup setup;
  test::TkTextWindow target;
  promise_ping_answers(target);
  target.focus();
  const KeyboardMapping before = KeyboardMapping::read();
  auto client = setup.start("client.log");
  ASSERT_TRUE(client->wait_for_output("Subsequent run of 0.2.1")) << client->output();
  const std::string text = utf8(foreign_letters(0, 3));
  ASSERT_TRUE(setup.type(text));
  EXPECT_EQ(target.wait_for_contents(text, 20s), text) << client->output();
  ASSERT_TRUE(client->wait_for_output("✅ Type Text: Successfully typed text")) << client->output();
  // A busy window cannot show that it read its keys, so the exit waits for it.
  ASSERT_EQ(kill(target.pid(), SIGSTOP), 0);
  ASSERT_EQ(kill(client->pid(), SIGTERM), 0);
  EXPECT_TRUE(client->wait_for_output("✅ Cleanup completed, forcing application exit...", 10s)) << client->output();
  ASSERT_EQ(kill(client->pid(), SIGINT), 0);
  const std::optional<int> status = client->wait(10s);
  ASSERT_EQ(kill(target.pid(), SIGCONT), 0);
  EXPECT_EQ(status, 128 + SIGINT) << client->output();

  // Its spares stayed mapped; the next client takes them back and leaves the keyboard as it was.
  EXPECT_NE(KeyboardMapping::read().changes_since(before), "");
  target.clear();
  auto next = setup.start("next.log");
  ASSERT_TRUE(next->wait_for_output("Subsequent run of 0.2.1")) << next->output();
  ASSERT_TRUE(setup.type(text));
  EXPECT_EQ(target.wait_for_contents(text, 20s), text) << next->output();
  ASSERT_TRUE(next->wait_for_output("✅ Type Text: Successfully typed text")) << next->output();
  ASSERT_EQ(kill(next->pid(), SIGTERM), 0);
  EXPECT_EQ(next->wait(10s), 0) << next->output();
  EXPECT_EQ(KeyboardMapping::read().changes_since(before), "");
}

// /proc's mask of signals that a process has ignored ("SigIgn") or catches ("SigCgt").
unsigned long long signal_mask(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

TEST(ClientEndedBySignal, ASignalItWasStartedWithIgnoredStaysIgnored) {
  TypingClientSetup setup;
  const auto bit = [](int number) { return 1ULL << (number - 1); };
  struct Case {
    std::string launcher;
    unsigned long long caught;
    unsigned long long ignored;
  };
  const Case cases[] = {
      {"", bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP), 0},
      // nohup keeps a program running when its terminal closes.
      {"/usr/bin/nohup", bit(SIGTERM) | bit(SIGINT), bit(SIGHUP)},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launcher);
    auto client = setup.start("client" + std::to_string(run++) + ".log", c.launcher);
    ASSERT_TRUE(client->wait_for_output("Subsequent run of 0.2.1")) << client->output();
    const unsigned long long watched = bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP);
    EXPECT_EQ(signal_mask(client->pid(), "SigCgt") & watched, c.caught);
    EXPECT_EQ(signal_mask(client->pid(), "SigIgn") & watched, c.ignored);
    ASSERT_EQ(kill(client->pid(), SIGTERM), 0);
    EXPECT_EQ(client->wait(10s), 0) << client->output();
  }
}

}  // namespace
}  // namespace quillora::apptest

// Port choice over the preferred ports 8088, 7070, 5555 and 9090, with some of them held by other
// listeners (another process, or a socket of this one). Runs under the callback_ports resource lock.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "callback/callback_server.h"
#include "callback_support/callback_test_support.h"
#include "support/log_capture.h"

extern char** environ;

namespace quillora {
namespace {

using testing::curl;
using testing::eventually;
using testing::Listener;
using test::LogCapture;

// A listener in another process: Python's socket module on (address, port) until killed; an
// address with a ":" is IPv6.
class ForeignListener {
 public:
  explicit ForeignListener(int port, const std::string& address = "127.0.0.1") {
    const bool v6 = address.find(':') != std::string::npos;
    const std::string script =
        "import socket,sys,time\n"
        "s=socket.socket(socket." + std::string(v6 ? "AF_INET6" : "AF_INET") + ")\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('" + address + "'," + std::to_string(port) + "))\n"
        "s.listen(4)\n"
        "print('ready',flush=True)\n"
        "time.sleep(120)\n";
    std::vector<std::string> args = {"/usr/bin/python3", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start python3");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The pipe stays open while the listener lives: a closed one would end it at its next write.
    output_ = out[0];
    std::string said;
    char c = 0;
    while (said.size() < 16 && ::read(output_, &c, 1) == 1 && c != '\n') said += c;
    if (said != "ready") throw std::runtime_error("listener did not start");
  }
  ~ForeignListener() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(output_);
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

class CallbackPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int port : OAuthCallbackServer::PREFERRED_PORTS) {
      if (!is_port_available("localhost", port)) {
        GTEST_SKIP() << "port " << port << " is used by something outside the tests";
      }
    }
  }
};

TEST_F(CallbackPortsTest, TakesTheFirstPreferredPortThatIsFree) {
  struct Case {
    std::vector<int> taken;
    int expected;
  };
  const std::vector<Case> cases = {
      {{}, 8088},
      {{8088}, 7070},
      {{8088, 7070}, 5555},
      {{8088, 7070, 5555}, 9090},
      {{7070, 9090}, 8088},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<Listener>> listeners;
    for (int port : c.taken) listeners.push_back(std::make_unique<Listener>(port));
    OAuthCallbackServer server;
    EXPECT_EQ(server.port(), c.expected);
    EXPECT_EQ(server.callback_url(), "http://localhost:" + std::to_string(c.expected) + "/auth/callback");
  }
}

TEST_F(CallbackPortsTest, ListenersOfOtherProcessesAreSkippedAndTheChosenPortServes) {
  LogCapture log("auth.oauth_server");
  ForeignListener first(8088);
  ForeignListener second(7070);
  Listener any_address(5555, "0.0.0.0");
  OAuthCallbackServer server;
  ASSERT_EQ(server.port(), 9090);
  EXPECT_TRUE(log.contains("Port 8088 is already in use"));
  EXPECT_TRUE(log.contains("Port 7070 is already in use"));
  EXPECT_TRUE(log.contains("Port 5555 is already in use"));
  EXPECT_TRUE(log.contains("Port 9090 is available"));
  EXPECT_TRUE(log.contains("Automatically selected available port: 9090"));

  ASSERT_TRUE(server.start(nullptr));
  const auto reply = curl({"http://127.0.0.1:9090/auth/callback?code=x"});
  EXPECT_EQ(reply.status, 200);
  server.stop();
  EXPECT_TRUE(is_port_available("localhost", 9090));
}

TEST_F(CallbackPortsTest, APortTakenOnTheIpv6LoopbackIsSkippedAndLocalhostServesBothAddresses) {
  LogCapture log("auth.oauth_server");
  ForeignListener other(8088, "::1");
  OAuthCallbackServer server;
  ASSERT_EQ(server.port(), 7070);
  EXPECT_TRUE(log.contains("Port 8088 is already in use"));
  ASSERT_TRUE(server.start(nullptr));
  // Whichever loopback address the browser tries for "localhost", it reaches this server.
  EXPECT_EQ(curl({"--ipv6", server.callback_url()}).status, 200);
  EXPECT_EQ(curl({"--ipv4", server.callback_url()}).status, 200);
  server.stop();
  EXPECT_TRUE(is_port_available("localhost", 7070));
}

TEST_F(CallbackPortsTest, NoFreePreferredPortIsAnError) {
  std::vector<std::unique_ptr<Listener>> listeners;
  for (int port : OAuthCallbackServer::PREFERRED_PORTS) listeners.push_back(std::make_unique<Listener>(port));
  try {
    OAuthCallbackServer server;
    FAIL() << "a port was chosen: " << server.port();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Port not available. All preferred ports are in use: [8088, 7070, 5555, 9090]. Please close "
              "applications using these ports or specify a custom port.");
  }
}

TEST_F(CallbackPortsTest, APortTakenAfterTheChoiceMakesStartFailAndLaterStartsWork) {
  OAuthCallbackServer server;
  ASSERT_EQ(server.port(), 8088);
  {
    Listener late(8088);
    EXPECT_FALSE(server.start(nullptr));
    EXPECT_FALSE(server.is_running());
  }
  ASSERT_TRUE(server.start(nullptr));
  EXPECT_EQ(curl({server.callback_url()}).status, 200);
}

}  // namespace
}  // namespace quillora

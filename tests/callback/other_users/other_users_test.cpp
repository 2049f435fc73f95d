// The callback server and the processes of another local user (nobody, through setpriv; these
// cases need root and are skipped otherwise): the kernel's owner of a connection's other end, and a
// server that serves the user's own processes only, whatever another user sends or holds open.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "callback/callback_server.h"
#include "callback/loopback_peer.h"
#include "callback_support/another_user.h"
#include "callback_support/callback_test_support.h"
#include "support/log_capture.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::LogCapture;
using testing::AnotherUsersPeer;
using testing::free_port;
using testing::RawConnection;

const std::string ANOTHER_USERS_CONNECTION = "Connection closed: it comes from a process of another user";

bool has_ipv6_loopback() {
  try {
    testing::Listener probe(free_port(), "::1");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(LoopbackPeerOwners, TellTheUserWhoseProcessHoldsTheOtherEnd) {
  const std::string another_user = AnotherUsersPeer::unavailable();
  struct Case {
    std::string name;
    const char* address;
    bool from_another_user;
    bool closed_first;
  };
  std::vector<Case> cases = {
      {"this user's, IPv4", "127.0.0.1", false, false},
      {"this user's, closed before the lookup", "127.0.0.1", false, true},
  };
  if (has_ipv6_loopback()) cases.push_back({"this user's, IPv6", "::1", false, false});
  if (another_user.empty()) {
    cases.push_back({"another user's, IPv4", "127.0.0.1", true, false});
    if (has_ipv6_loopback()) cases.push_back({"another user's, IPv6", "::1", true, false});
  } else {
    std::printf("[ SKIPPED  ] the cases of another user: %s\n", another_user.c_str());
  }
  LoopbackPeerOwners owners;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = free_port();
    testing::Listener listener(port, c.address);
    std::unique_ptr<RawConnection> own;
    std::unique_ptr<AnotherUsersPeer> theirs;
    if (c.from_another_user) {
      theirs = std::make_unique<AnotherUsersPeer>(std::vector<std::string>{"hold", c.address, std::to_string(port), "1"});
      ASSERT_EQ(theirs->read_line(), "held");
    } else {
      own = std::make_unique<RawConnection>(port, c.address);
      if (c.closed_first) own->close();
    }
    const int accepted = listener.accept_connection();
    ASSERT_GE(accepted, 0);
    const LoopbackPeerOwners::Owner owner = owners.owner_of(accepted);
    ::close(accepted);
    EXPECT_EQ(owner.failure, "");
    if (c.closed_first) {
      // No process holds that socket any more; the kernel would name root, which says nothing.
      EXPECT_FALSE(owner.uid.has_value()) << *owner.uid;
    } else {
      ASSERT_TRUE(owner.uid.has_value());
      EXPECT_EQ(*owner.uid, c.from_another_user ? ::getpwnam("nobody")->pw_uid : ::geteuid());
    }
  }
}

class CallbackServerAndAnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = AnotherUsersPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  void start(OAuthCallbackServer::Limits limits = {}) {
    server = std::make_unique<OAuthCallbackServer>("localhost", free_port(), limits);
    ASSERT_TRUE(server->start(callback.function()));
    const std::string back = server->begin_pending_sign_in();
    state = back.substr(back.find("?state=") + 7);
  }
  void TearDown() override { server.reset(); }

  // Attached before the server starts: the sink list must not change while the server thread logs.
  LogCapture log{"auth.oauth_server"};
  testing::RecordingCallback callback;
  std::unique_ptr<OAuthCallbackServer> server;
  std::string state;
};

// Another user who has read the sign-in's state (from the browser's arguments) sends what the page
// would, over both loopback addresses: nothing is answered and nothing changes.
TEST_F(CallbackServerAndAnotherUser, GetsNoAnswerAndChangesNothing) {
  start();
  const json requests = {
      {{"method", "GET"}, {"path", "/auth/callback?state=" + state + "&code=their-code"}},
      {{"method", "POST"},
       {"path", "/auth/tokens"},
       {"body", {{"access_token", "their-access"}, {"refresh_token", "their-refresh"}, {"state", state}}}},
      {{"method", "POST"}, {"path", "/auth/exchange"}, {"body", {{"code", "their-code"}, {"state", state}}}},
  };
  std::vector<std::string> addresses = {"127.0.0.1"};
  if (has_ipv6_loopback()) addresses.push_back("::1");
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    AnotherUsersPeer peer({"send", address, std::to_string(server->port()), requests.dump()});
    EXPECT_EQ(json::parse(peer.read_line(), nullptr, false), json({"closed", "closed", "closed"}));
  }
  EXPECT_TRUE(callback.calls().empty());
  EXPECT_TRUE(server->is_sign_in_pending());
  EXPECT_EQ(log.count(ANOTHER_USERS_CONNECTION), requests.size() * addresses.size()) << log.all();
  EXPECT_FALSE(log.contains(state));

  // The user's own hand-over still completes the sign-in.
  const testing::HttpReply own = testing::curl(
      {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
       json({{"access_token", "a"}, {"refresh_token", "r"}, {"state", state}}).dump(), server->origin() + "/auth/tokens"});
  EXPECT_EQ(own.status, 200) << own.body;
  ASSERT_EQ(callback.calls().size(), 1u);
  EXPECT_EQ(callback.calls()[0].code_or_token, "a");
}

// The connections of the user's browser may wait a moment before their request comes; another
// user's connections, however many and however silent, never take their places.
TEST_F(CallbackServerAndAnotherUser, HoldsNoPlaceOfTheUsersWaitingConnections) {
  OAuthCallbackServer::Limits limits;
  limits.max_waiting_connections = 4;
  start(limits);
  const auto answered = [this](RawConnection& connection) {
    connection.send("GET /auth/callback HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return testing::parse_http_reply(connection.receive_all()).status;
  };
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<RawConnection>(server->port()));
  // Connections are accepted in the order they came: once a later one is answered, these are in.
  RawConnection marker(server->port());
  ASSERT_EQ(answered(marker), 200);

  AnotherUsersPeer crowd({"hold", "127.0.0.1", std::to_string(server->port()), "40"});
  ASSERT_EQ(crowd.read_line(), "held");
  RawConnection after(server->port());
  ASSERT_EQ(answered(after), 200);

  for (auto& connection : waiting) EXPECT_EQ(answered(*connection), 200);
  EXPECT_GE(log.count(ANOTHER_USERS_CONNECTION), 1u) << log.all();
}

}  // namespace
}  // namespace quillora

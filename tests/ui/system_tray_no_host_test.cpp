// The tray on an X display of this test process (a private Xvfb, so no host of another test can be
// on it), without a tray host or with one that starts only after the icon, as when the client comes
// up with the session before the panel does.
#include "ui/system_tray.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include "tray_test_support.h"
#include "ui_test_support.h"

// Xlib's macros (None, Bool, ...) clash with Qt's names: it comes after every Qt header.
#include "tray_host_support.h"

namespace quillora {
namespace {

using Peer = SystemTrayTestPeer;

// Starts Xvfb on a free display and returns its name (":N"), or an empty text. The server ends
// with this process (parent-death signal), so it outlives every Qt connection to it.
std::string start_private_xvfb() {
  int ready[2];
  if (pipe(ready) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(ready[0]);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    const std::string fd = std::to_string(ready[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
           "640x480x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  std::string number;
  pollfd waiting{ready[0], POLLIN, 0};
  while (poll(&waiting, 1, 10000) > 0) {
    char c = 0;
    if (read(ready[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(ready[0]);
  return number.empty() ? std::string() : ":" + number;
}

class SystemTrayNoHostTest : public ::testing::Test {
 protected:
  // One server for the test process: the Qt application stays connected to it.
  static void SetUpTestSuite() {
    static const std::string display = start_private_xvfb();
    ASSERT_FALSE(display.empty()) << "could not start Xvfb";
    qputenv("DISPLAY", QByteArray::fromStdString(display));
    qputenv("QT_QPA_PLATFORM", "xcb");
    test::app();
  }
};

TEST_F(SystemTrayNoHostTest, WithoutAHostTheIconIsInNoTrayAndMessagesAreDropped) {
  EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  test::FakeMainWindow window;
  SystemTray tray(&window, QStringLiteral("0.2.1"));
  EXPECT_FALSE(tray.is_visible());
  tray.show_message(QStringLiteral("Quillora"), QStringLiteral("Quillora is still running"));
  test::spin(200);
  EXPECT_EQ(test::visible_balloons(), 0);
  tray.hide();
  EXPECT_FALSE(tray.is_visible());

  // The menu still works and the history is still kept.
  tray.add_transcription(QStringLiteral("still kept"));
  EXPECT_EQ(test::action_texts(Peer::history_menu(tray)), QStringList({"1. still kept"}));
  Peer::menu(tray)->actions().constLast()->trigger();
  EXPECT_EQ(window.quits, 1);
}

TEST_F(SystemTrayNoHostTest, AHostThatStartsLaterTakesTheIconInAndAHostThatGoesTakesItAway) {
  test::XDisplay x;
  ASSERT_NE(x.get(), nullptr);
  test::FakeMainWindow window;
  SystemTray tray(&window, QStringLiteral("0.2.1"));
  EXPECT_FALSE(tray.is_visible());

  test::TrayHost host(x);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("host start " + std::to_string(start));
    ASSERT_TRUE(host.start()) << "trayer did not come up";
    EXPECT_NE(test::embedded_icon_window(x), 0u) << "the late host took the icon in";
    EXPECT_TRUE(tray.is_visible());
    tray.show_message(QStringLiteral("Quillora"), QStringLiteral("Quillora is still running"));
    EXPECT_TRUE(test::wait_until([] { return test::visible_balloons() == 1; }));

    ASSERT_TRUE(host.stop());
    EXPECT_TRUE(test::wait_until([&] { return !tray.is_visible(); }));
  }
  // A hidden icon stays out of every tray.
  tray.hide();
  ASSERT_TRUE(host.start());
  test::spin(500);
  EXPECT_FALSE(tray.is_visible());
}

}  // namespace
}  // namespace quillora

// The tray on a real X display with a real XEmbed tray host (trayer), real clicks (xdotool) and
// the real clipboard (xclip). Runs on the runner's DISPLAY under the x11_input lock.
#include "ui/system_tray.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QMenu>
#include <QProcess>
#include <QWindow>

#include "tray_test_support.h"
#include "ui_test_support.h"

// Xlib's macros (None, Bool, ...) clash with Qt's names: it comes after every Qt header.
#include "tray_host_support.h"

namespace quillora {
namespace {

using Peer = SystemTrayTestPeer;
using test::app;
using test::FakeMainWindow;
using test::wait_until;
using test::XDisplay;

// Runs a helper program without blocking the Qt event loop; returns its exit code and output.
std::pair<int, QByteArray> run_tool(const QString& program, const QStringList& arguments,
                                    int timeout_ms = 30000) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForStarted(30000)) return {-1, {}};
  wait_until([&] { return process.state() == QProcess::NotRunning; }, timeout_ms);
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(2000);
    return {-1, {}};
  }
  return {process.exitCode(), process.readAllStandardOutput()};
}

void xdotool(const QStringList& arguments) {
  const auto [code, output] = run_tool(QStringLiteral("xdotool"), arguments);
  ASSERT_EQ(code, 0) << arguments.join(' ').toStdString();
}

class SystemTrayX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(qgetenv("DISPLAY"), QByteArray()) << "needs an X display";
    app();
    ASSERT_NE(x.get(), nullptr);
    // A host of the previous test may take a moment to leave the display.
    ASSERT_TRUE(wait_until([&] { return !x.tray_host_present(); }, 30000))
        << "another tray host runs on this display";
    ASSERT_TRUE(host.start()) << "trayer did not come up";
    window = std::make_unique<FakeMainWindow>();
  }

  void TearDown() override {
    tray.reset();
    window.reset();
    QCoreApplication::processEvents();
    host.stop();
  }

  void make_tray(std::function<void()> update_check = {}) {
    tray = std::make_unique<SystemTray>(window.get(), QStringLiteral("0.2.1"), QIcon(),
                                        std::move(update_check), 300);
  }

  unsigned long icon_window() { return test::embedded_icon_window(x); }

  void click_icon(int button, int repeat = 1) {
    const unsigned long icon = icon_window();
    ASSERT_NE(icon, 0u);
    const QPoint target = x.to_root(icon, 4, 4);
    xdotool({"mousemove", QString::number(target.x()), QString::number(target.y())});
    test::spin(100);
    xdotool({"click", "--repeat", QString::number(repeat), "--delay", "60", QString::number(button)});
  }

  // Clicks an entry of a menu that is on screen, with the real mouse.
  void click_entry(QMenu* menu, QAction* action) {
    ASSERT_TRUE(wait_until([&] { return menu->isVisible(); }));
    const QPoint centre = menu->mapToGlobal(menu->actionGeometry(action).center());
    xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y())});
    test::spin(100);  // the menu notices the hover before the click
    xdotool({"click", "1"});
  }

  XDisplay x;
  test::TrayHost host{x};
  std::unique_ptr<FakeMainWindow> window;
  std::unique_ptr<SystemTray> tray;
};

TEST_F(SystemTrayX11Test, IconIsShownAndEmbeddedByTheTrayHost) {
  EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  make_tray();
  EXPECT_TRUE(tray->is_visible());
  EXPECT_NE(icon_window(), 0u) << "the host took the icon in";
  tray->hide();
  EXPECT_FALSE(tray->is_visible());
  tray->show_message(QStringLiteral("Quillora"), QStringLiteral("dropped"));
  test::spin(100);
  EXPECT_EQ(test::visible_balloons(), 0) << "a hidden icon shows no balloon";
}

TEST_F(SystemTrayX11Test, RealDoubleClickShowsTheMainWindowAndASingleClickDoesNot) {
  make_tray();
  click_icon(1, 1);
  test::spin(600);  // longer than a double-click interval
  EXPECT_EQ(window->shows, 0);
  click_icon(1, 2);
  ASSERT_TRUE(wait_until([&] { return window->shows == 1; }));
  test::spin(200);
  EXPECT_EQ(window->shows, 1);
  EXPECT_EQ(window->quits, 0);
}

TEST_F(SystemTrayX11Test, MenuEntriesCallWhatTheyMust) {
  int checks = 0;
  make_tray([&] { ++checks; });
  QMenu* menu = Peer::menu(*tray);
  const QList<QAction*> entries = menu->actions();
  ASSERT_EQ(entries.size(), 4);

  click_icon(3);  // the context click opens the menu through Qt's own handling
  click_entry(menu, entries[0]);
  ASSERT_TRUE(wait_until([&] { return window->shows == 1; }));

  click_icon(3);
  click_entry(menu, entries[2]);
  ASSERT_TRUE(wait_until([&] { return checks == 1; }));

  click_icon(3);
  click_entry(menu, entries[3]);
  ASSERT_TRUE(wait_until([&] { return window->quits == 1; }));
  EXPECT_EQ(window->shows, 1);
  EXPECT_EQ(checks, 1);
}

TEST_F(SystemTrayX11Test, MessageShowsABalloon) {
  make_tray();
  ASSERT_TRUE(tray->is_visible());
  ASSERT_NE(icon_window(), 0u);
  tray->show_message(QStringLiteral("Quillora"), QStringLiteral("Quillora is still running"));
  ASSERT_TRUE(wait_until([] { return test::visible_balloons() == 1; }));
}

TEST_F(SystemTrayX11Test, CopiedEntryIsOnTheX11Clipboard) {
  make_tray();
  ASSERT_NE(icon_window(), 0u);
  const QString text = QString::fromUtf8("Zeile eins \xC3\xA4\xC3\xB6\n\nline two \xF0\x9F\x98\x80 & more");
  tray->add_transcription(QStringLiteral("newer one"));
  tray->add_transcription(text);
  tray->add_transcription(QStringLiteral("newest"));
  QAction* entry = Peer::history_menu(*tray)->actions()[1];
  const QString label = QString::fromUtf8("2. Zeile eins \xC3\xA4\xC3\xB6 line two \xF0\x9F\x98\x80 && mor...");
  EXPECT_EQ(entry->text(), label);
  entry->trigger();
  EXPECT_TRUE(entry->text().startsWith("Copied: 2. "));
  ASSERT_TRUE(wait_until([] { return test::visible_balloons() == 1; })) << "copy confirmation";

  const auto [code, output] =
      run_tool(QStringLiteral("xclip"), {"-o", "-selection", "clipboard"});
  ASSERT_EQ(code, 0);
  EXPECT_EQ(QString::fromUtf8(output), text);
  ASSERT_TRUE(wait_until([&] { return Peer::history_menu(*tray)->actions()[1] != entry; }));
  EXPECT_EQ(Peer::history_menu(*tray)->actions()[1]->text(), label);
}

}  // namespace
}  // namespace quillora

// The hotkey capture button taking real key presses from xdotool on desktops with a window manager
// and with a German layout: the held modifiers in any order, and the combinations that change
// what a key reports (Shift+Alt gives Meta, Ctrl+Alt+F5 gives XF86Switch_VT_5).
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <string>
#include <vector>

#include "ui/hotkey_widget.h"
#include "ui_test_support.h"

// Xlib's macros clash with Qt's names: it comes after every Qt header.
#include "desktop_test_support.h"

namespace quillora {
namespace {

using test::DesktopOptions;
using test::spin;

class HotkeyCaptureDesktopTest : public test::DesktopAppTest {};

struct Combination {
  std::vector<QString> held;  // xdotool key names, pressed in this order
  QString key;
  QString expected;
};

TEST_P(HotkeyCaptureDesktopTest, ModifiersAreNamedInTheFixedOrderWhateverThePressOrder) {
  QWidget window;
  auto* button = new HotkeyButton(QStringLiteral("F9"));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(button);
  window.show();
  window.activateWindow();  // as after the user's click into the settings window
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QSignalSpy changed(button, &HotkeyButton::hotkey_changed);

  const std::vector<Combination> combinations = {
      {{"shift", "alt"}, "F5", "Alt+Shift+F5"},
      {{"alt", "shift"}, "F5", "Alt+Shift+F5"},
      {{"ctrl", "alt"}, "F5", "Ctrl+Alt+F5"},
      {{"alt", "ctrl"}, "F7", "Ctrl+Alt+F7"},
      {{"shift", "ctrl", "alt"}, "F12", "Ctrl+Alt+Shift+F12"},
      {{"shift", "alt", "ctrl"}, "r", "Ctrl+Alt+Shift+R"},
      {{"shift", "alt"}, "r", "Alt+Shift+R"},
      {{"ctrl"}, "F1", "Ctrl+F1"},
  };
  for (const Combination& combination : combinations) {
    const QString pressed = QStringList(combination.held.begin(), combination.held.end())
                                .join('+') + '+' + combination.key;
    SCOPED_TRACE(pressed.toStdString());
    changed.clear();
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(button->is_capturing());
    QStringList keys;
    for (const QString& modifier : combination.held) keys << "keydown" << modifier;
    keys << "key" << combination.key;
    for (auto it = combination.held.rbegin(); it != combination.held.rend(); ++it) keys << "keyup" << *it;
    ASSERT_TRUE(test::xdotool(QStringList{"sleep", "0.05"} + keys));
    if (!test::wait_until([&] { return !button->is_capturing(); }, 30000)) {
      ADD_FAILURE() << "the combination was not captured";
      ASSERT_TRUE(test::xdotool({"key", "Escape"}));
      ASSERT_TRUE(test::wait_until([&] { return !button->is_capturing(); }, 30000));
      continue;
    }
    spin(50);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toString(), combination.expected);
    EXPECT_EQ(button->text(), combination.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Desktops, HotkeyCaptureDesktopTest,
                         ::testing::Values(DesktopOptions{false, false, "us"},
                                           DesktopOptions{true, false, "us"},
                                           DesktopOptions{true, false, "de"}),
                         test::desktop_name);

}  // namespace
}  // namespace quillora

// The hotkey capture button with hand-made key, mouse and focus events (offscreen platform).
#include "ui/hotkey_widget.h"

#include <gtest/gtest.h>

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "ui_test_support.h"

namespace quillora {

struct HotkeyButtonTestPeer {
  static int remaining_capture_ms(HotkeyButton& button) {
    return button.capture_timer->remainingTime();
  }
  static std::optional<QString> build(HotkeyButton& button, int key) {
    return button._build_hotkey_string(key);
  }
  static void hold(HotkeyButton& button, const std::vector<int>& modifiers) {
    button.pressed_modifiers = QSet<int>(modifiers.begin(), modifiers.end());
  }
};

namespace {

using Peer = HotkeyButtonTestPeer;
using test::app;
using test::spin;
using test::wait_until;

const QString IDLE_STYLE = QStringLiteral(
    "QPushButton { background-color: #f8f9fa; color: black; border: 1px solid #ced4da; "
    "padding: 5px; border-radius: 3px; } QPushButton:hover { background-color: #e9ecef; "
    "border-color: #adb5bd; } QPushButton:pressed { background-color: #dee2e6; }");
const QString CAPTURE_STYLE = QStringLiteral(
    "QPushButton { background-color: #4CAF50; color: white; border: 2px solid #45a049; "
    "padding: 5px; border-radius: 3px; }");

// Records the key presses that the button passes on to its parent.
class KeyRecorder : public QWidget {
 public:
  std::vector<int> keys;

 protected:
  void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

class HotkeyButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    parent = std::make_unique<KeyRecorder>();
    button = new HotkeyButton(QStringLiteral("F9"), nullptr, 300);
    auto* layout = new QVBoxLayout(parent.get());
    layout->addWidget(button);
    parent->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(parent.get()));
    spy = std::make_unique<QSignalSpy>(button, &HotkeyButton::hotkey_changed);
  }

  void TearDown() override {
    spy.reset();
    parent.reset();
  }

  void left_press() { QTest::mousePress(button, Qt::LeftButton); }
  // Through QApplication::notify, so an ignored press travels on to the parent.
  void send_key(QEvent::Type type, int key) {
    QKeyEvent event(type, key, Qt::NoModifier);
    QApplication::sendEvent(button, &event);
  }
  void press(int key) { send_key(QEvent::KeyPress, key); }
  void release(int key) { send_key(QEvent::KeyRelease, key); }

  // "+Ctrl" presses, "-Ctrl" releases; other names press that key.
  void play(const std::vector<std::string>& steps) {
    static const std::map<std::string, int> keys = {
        {"Ctrl", Qt::Key_Control}, {"Alt", Qt::Key_Alt},       {"Shift", Qt::Key_Shift},
        {"F1", Qt::Key_F1},        {"F5", Qt::Key_F5},         {"F9", Qt::Key_F9},
        {"F12", Qt::Key_F12},      {"F13", Qt::Key_F13},       {"A", Qt::Key_A},
        {"F", Qt::Key_F},          {"R", Qt::Key_R},           {"Z", Qt::Key_Z},
        {"0", Qt::Key_0},          {"5", Qt::Key_5},           {"7", Qt::Key_7},
        {"Esc", Qt::Key_Escape},   {"Comma", Qt::Key_Comma},   {"Meta", Qt::Key_Meta},
        {"Left", Qt::Key_Left},    {"Exclam", Qt::Key_Exclam}, {"AltGr", Qt::Key_AltGr}};
    for (const std::string& step : steps) {
      if (step[0] == '+') {
        press(keys.at(step.substr(1)));
      } else if (step[0] == '-') {
        release(keys.at(step.substr(1)));
      } else {
        press(keys.at(step));
      }
    }
  }

  test::LogCapture log{"quilloraclient.ui.hotkey_widget"};
  std::unique_ptr<KeyRecorder> parent;
  HotkeyButton* button = nullptr;
  std::unique_ptr<QSignalSpy> spy;
};

TEST(HotkeyKeyTablesTest, TablesHoldTheNamedKeysInOrder) {
  const auto& modifiers = HotkeyButton::SUPPORTED_MODIFIERS.entries();
  ASSERT_EQ(modifiers.size(), 3u);
  EXPECT_EQ(modifiers[0], std::make_pair(int(Qt::Key_Control), QStringLiteral("Ctrl")));
  EXPECT_EQ(modifiers[1], std::make_pair(int(Qt::Key_Alt), QStringLiteral("Alt")));
  EXPECT_EQ(modifiers[2], std::make_pair(int(Qt::Key_Shift), QStringLiteral("Shift")));

  const auto& function_keys = HotkeyButton::SUPPORTED_FUNCTION_KEYS.entries();
  ASSERT_EQ(function_keys.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(function_keys[i].first, Qt::Key_F1 + i);
    EXPECT_EQ(function_keys[i].second, QStringLiteral("F%1").arg(i + 1));
  }

  const auto& keys = HotkeyButton::SUPPORTED_KEYS.entries();
  ASSERT_EQ(keys.size(), 36u);
  QString names;
  for (const auto& [key, name] : keys) {
    EXPECT_EQ(QString(QChar(key)), name) << "a letter or digit key is named by its character";
    names += name;
  }
  EXPECT_EQ(names, "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890");

  EXPECT_FALSE(HotkeyButton::SUPPORTED_KEYS.contains(Qt::Key_F1));
  EXPECT_FALSE(HotkeyButton::SUPPORTED_FUNCTION_KEYS.contains(Qt::Key_F));
  for (int outside : {Qt::Key_Escape, Qt::Key_Meta, Qt::Key_AltGr, Qt::Key_Space, Qt::Key_Return,
                      Qt::Key_Tab, Qt::Key_Left, Qt::Key_Comma, Qt::Key_F13, Qt::Key_Exclam}) {
    EXPECT_FALSE(HotkeyButton::SUPPORTED_MODIFIERS.contains(outside) ||
                 HotkeyButton::SUPPORTED_FUNCTION_KEYS.contains(outside) ||
                 HotkeyButton::SUPPORTED_KEYS.contains(outside))
        << outside;
  }
}

TEST_F(HotkeyButtonTest, ModifierSetsAndKeysMake348DistinctStrings) {
  std::set<QString> strings;
  for (const auto& [key, name] : HotkeyButton::SUPPORTED_FUNCTION_KEYS.entries()) {
    strings.insert(name);
  }
  const std::vector<std::vector<int>> modifier_sets = {
      {Qt::Key_Control}, {Qt::Key_Alt}, {Qt::Key_Shift}, {Qt::Key_Control, Qt::Key_Alt},
      {Qt::Key_Control, Qt::Key_Shift}, {Qt::Key_Alt, Qt::Key_Shift},
      {Qt::Key_Shift, Qt::Key_Alt, Qt::Key_Control}};
  for (const auto& held : modifier_sets) {
    Peer::hold(*button, held);
    for (const auto* table : {&HotkeyButton::SUPPORTED_FUNCTION_KEYS, &HotkeyButton::SUPPORTED_KEYS}) {
      for (const auto& [key, name] : table->entries()) {
        const auto built = Peer::build(*button, key);
        ASSERT_TRUE(built.has_value());
        strings.insert(*built);
      }
    }
  }
  EXPECT_EQ(strings.size(), 348u);
  EXPECT_TRUE(strings.count("Ctrl+Alt+Shift+F12"));
  Peer::hold(*button, {});
  EXPECT_FALSE(Peer::build(*button, Qt::Key_F9).has_value()) << "no modifier: no string";
  Peer::hold(*button, {Qt::Key_Control});
  EXPECT_FALSE(Peer::build(*button, Qt::Key_Space).has_value()) << "a key without a name";
}

TEST_F(HotkeyButtonTest, StartsIdleWithItsLookAndWidthLimits) {
  EXPECT_EQ(button->text(), "F9");
  EXPECT_EQ(button->get_hotkey(), "F9");
  EXPECT_EQ(button->styleSheet(), IDLE_STYLE);
  EXPECT_EQ(button->focusPolicy(), Qt::StrongFocus);
  EXPECT_EQ(button->minimumWidth(), 120);
  EXPECT_EQ(button->maximumWidth(), 200);
  HotkeyButton plain;
  EXPECT_EQ(plain.text(), "F9");

  HotkeyButton wide(QStringLiteral("A very long hotkey text that wants far more room than that"));
  wide.resize(1000, 30);
  EXPECT_EQ(wide.width(), 200);
  wide.resize(10, 30);
  EXPECT_EQ(wide.width(), 120);
}

TEST_F(HotkeyButtonTest, KeySequencesMakeTheirHotkeyStrings) {
  struct Case {
    std::vector<std::string> steps;
    const char* expected;  // nullptr: the capture goes on without a result
  };
  const std::vector<Case> cases = {
      {{"F9"}, "F9"},
      {{"+Ctrl", "F9"}, "Ctrl+F9"},
      {{"+Shift", "+Ctrl", "F5"}, "Ctrl+Shift+F5"},
      {{"+Shift", "+Ctrl", "R"}, "Ctrl+Shift+R"},
      {{"+Ctrl", "+Alt", "+Shift", "Z"}, "Ctrl+Alt+Shift+Z"},
      {{"+Alt", "+Ctrl", "+Shift", "F12"}, "Ctrl+Alt+Shift+F12"},
      {{"+Alt", "7"}, "Alt+7"},
      {{"+Alt", "5"}, "Alt+5"},
      {{"+Shift", "A"}, "Shift+A"},
      {{"+Ctrl", "F"}, "Ctrl+F"},
      {{"+Ctrl", "F1"}, "Ctrl+F1"},
      {{"+Ctrl", "0"}, "Ctrl+0"},
      {{"+Ctrl", "+Ctrl", "R"}, "Ctrl+R"},
      {{"+Ctrl", "+Shift", "-Shift", "R"}, "Ctrl+R"},
      // The X server keeps the press of Ctrl+Alt+F-keys (terminal switching); the release counts.
      {{"+Ctrl", "+Alt", "-F5"}, "Ctrl+Alt+F5"},
      {{"+Alt", "+Shift", "+Ctrl", "-F12"}, "Ctrl+Alt+Shift+F12"},
      {{"+Ctrl", "-F5"}, nullptr},
      {{"-F9"}, nullptr},
      {{"R"}, nullptr},
      {{"5"}, nullptr},
      {{"+Ctrl", "-Ctrl", "R"}, nullptr},
      {{"+Ctrl", "Comma"}, nullptr},
      {{"+Ctrl", "F13"}, nullptr},
      {{"+Ctrl", "Meta"}, nullptr},
      {{"+Ctrl", "AltGr"}, nullptr},
      {{"+Ctrl", "Left"}, nullptr},
      {{"+Shift", "Exclam"}, nullptr},
  };
  for (const auto& c : cases) {
    std::string steps;
    for (const auto& step : c.steps) steps += step + " ";
    spy->clear();
    button->set_hotkey(QStringLiteral("F9"));
    left_press();
    ASSERT_TRUE(button->is_capturing()) << steps;
    play(c.steps);
    if (c.expected != nullptr) {
      ASSERT_EQ(spy->count(), 1) << steps;
      EXPECT_EQ(spy->at(0).at(0).toString(), QString::fromUtf8(c.expected)) << steps;
      EXPECT_FALSE(button->is_capturing()) << steps;
      EXPECT_EQ(button->text(), QString::fromUtf8(c.expected)) << steps;
      EXPECT_EQ(button->styleSheet(), IDLE_STYLE) << steps;
    } else {
      EXPECT_EQ(spy->count(), 0) << steps;
      EXPECT_TRUE(button->is_capturing()) << steps;
      EXPECT_EQ(button->text(), "Press key combination...") << steps;
      press(Qt::Key_Escape);
    }
    EXPECT_FALSE(button->is_capturing());
  }
}

TEST_F(HotkeyButtonTest, CaptureGrabsTheKeyboardAndCommitReleasesIt) {
  left_press();
  EXPECT_TRUE(button->is_capturing());
  EXPECT_EQ(button->text(), "Press key combination...");
  EXPECT_EQ(button->styleSheet(), CAPTURE_STYLE);
  EXPECT_EQ(QWidget::keyboardGrabber(), button);
  EXPECT_TRUE(button->hasFocus());

  // The signal comes while the capture is still on; the receiver may put another value back.
  bool grabbed_during_signal = false;
  QString look_during_signal;
  QObject::connect(button, &HotkeyButton::hotkey_changed, button, [&](const QString&) {
    grabbed_during_signal = QWidget::keyboardGrabber() == button;
    look_during_signal = button->text();
    button->set_hotkey(QStringLiteral("F9"));  // as when saving fails
  });
  play({"+Ctrl", "R"});
  ASSERT_EQ(spy->count(), 1);
  EXPECT_EQ(spy->at(0).at(0).toString(), "Ctrl+R");
  EXPECT_TRUE(grabbed_during_signal);
  EXPECT_EQ(look_during_signal, "Press key combination...");
  EXPECT_EQ(button->text(), "F9") << "the receiver's value shows once the capture ends";
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
  EXPECT_FALSE(button->hasFocus());

  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], (test::LogLine{spdlog::level::debug, "Started hotkey capture"}));
  EXPECT_EQ(lines.back(), (test::LogLine{spdlog::level::info, "Captured hotkey: Ctrl+R"}));

  // Auto-repeated R presses find the capture over: they go to the base button and on.
  parent->keys.clear();
  press(Qt::Key_R);
  EXPECT_EQ(spy->count(), 1);
  EXPECT_EQ(parent->keys, std::vector<int>{Qt::Key_R});
}

TEST_F(HotkeyButtonTest, EscapeCancelsWithoutPassingTheKeyOn) {
  button->set_hotkey(QStringLiteral("Alt+5"));
  left_press();
  play({"+Ctrl", "+Shift"});
  parent->keys.clear();
  press(Qt::Key_Escape);
  EXPECT_FALSE(button->is_capturing());
  EXPECT_EQ(spy->count(), 0);
  EXPECT_EQ(button->text(), "Alt+5");
  EXPECT_EQ(button->styleSheet(), IDLE_STYLE);
  EXPECT_TRUE(parent->keys.empty()) << "Escape is not passed on";
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
  EXPECT_EQ(log.lines().back(), (test::LogLine{spdlog::level::debug, "Hotkey capture cancelled"}));
}

TEST_F(HotkeyButtonTest, UnnamedKeysGoToTheBaseButtonWhileTheCaptureGoesOn) {
  left_press();
  parent->keys.clear();
  play({"+Ctrl", "Comma", "Meta"});
  EXPECT_TRUE(button->is_capturing());
  EXPECT_EQ(parent->keys, (std::vector<int>{Qt::Key_Comma, Qt::Key_Meta}));
  play({"R"});
  EXPECT_EQ(spy->count(), 1) << "Ctrl still held";
}

TEST_F(HotkeyButtonTest, TimeLimitCountsFromTheStartOnly) {
  left_press();
  QElapsedTimer clock;
  clock.start();
  spin(100);
  play({"R", "Comma"});
  left_press();  // a press during the capture restarts nothing
  EXPECT_LT(Peer::remaining_capture_ms(*button), 230);
  ASSERT_TRUE(wait_until([&] { return !button->is_capturing(); }));
  EXPECT_GE(clock.elapsed(), 280);
  EXPECT_LT(clock.elapsed(), 1000);
  EXPECT_EQ(spy->count(), 0);
  EXPECT_EQ(button->text(), "F9");
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
  EXPECT_EQ(log.lines().back(), (test::LogLine{spdlog::level::debug, "Hotkey capture cancelled"}));
}

TEST_F(HotkeyButtonTest, DefaultLimitIsTenSeconds) {
  HotkeyButton standard;
  QTest::mousePress(&standard, Qt::LeftButton);
  EXPECT_GT(Peer::remaining_capture_ms(standard), 9000);
  EXPECT_LE(Peer::remaining_capture_ms(standard), 10600);  // coarse timers add a little slack
  QTest::keyPress(&standard, Qt::Key_Escape);
}

TEST_F(HotkeyButtonTest, FocusLossCancelsAndIdleFocusLossLogsNothing) {
  left_press();
  QFocusEvent focus_out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
  QCoreApplication::sendEvent(button, &focus_out);
  EXPECT_FALSE(button->is_capturing());
  EXPECT_EQ(button->text(), "F9");
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
  EXPECT_EQ(spy->count(), 0);
  const size_t lines = log.lines().size();
  QCoreApplication::sendEvent(button, &focus_out);
  EXPECT_EQ(log.lines().size(), lines) << "no capture to end";
}

TEST_F(HotkeyButtonTest, OnlyALeftPressStartsACapture) {
  QTest::mousePress(button, Qt::RightButton);
  EXPECT_FALSE(button->is_capturing());
  QTest::mouseRelease(button, Qt::RightButton);
  button->setFocus();
  QTest::keyClick(button, Qt::Key_Space);  // keyboard activation clicks but captures nothing
  EXPECT_FALSE(button->is_capturing());
  QTest::keyPress(button, Qt::Key_F9);
  EXPECT_EQ(spy->count(), 0);
}

TEST_F(HotkeyButtonTest, SetHotkeyShowsAtOnceWhenIdleAndAfterACancelledCapture) {
  button->set_hotkey(QStringLiteral("whatever text"));
  EXPECT_EQ(button->text(), "whatever text");
  EXPECT_EQ(spy->count(), 0);
  left_press();
  button->set_hotkey(QStringLiteral("Ctrl+Q"));
  EXPECT_EQ(button->text(), "Press key combination...");
  EXPECT_TRUE(button->is_capturing());
  press(Qt::Key_Escape);
  EXPECT_EQ(button->text(), "Ctrl+Q");
  EXPECT_EQ(button->get_hotkey(), "Ctrl+Q");
}

TEST_F(HotkeyButtonTest, CapturingTheCurrentCombinationStillAnnouncesIt) {
  left_press();
  press(Qt::Key_F9);
  ASSERT_EQ(spy->count(), 1);
  EXPECT_EQ(spy->at(0).at(0).toString(), "F9");
}

TEST_F(HotkeyButtonTest, ModifiersHeldBeforeTheCaptureCountOnlyWhenPressedAgain) {
  press(Qt::Key_Control);  // idle: base handling only
  left_press();
  press(Qt::Key_R);
  EXPECT_EQ(spy->count(), 0);
  play({"+Ctrl", "R"});
  ASSERT_EQ(spy->count(), 1);
  // Modifiers of an ended capture are forgotten when the next one starts.
  left_press();
  press(Qt::Key_R);
  EXPECT_EQ(spy->count(), 1);
  press(Qt::Key_Escape);
}

}  // namespace
}  // namespace quillora

// The overlay on the offscreen platform with three screens (tests/ui/data/screens.json, where
// the first by name becomes the primary screen):
// "primary" 800x600 at (0,0), "second" 1024x768 at (800,0), "narrow" 199x300 at (2000,100).
#include "ui/overlay_window.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QScreen>

#include <clocale>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ui_test_support.h"

namespace quillora {

struct OverlayWindowTestPeer {
  static QLabel* label(OverlayWindow& overlay) { return overlay.label; }
  static bool text_visible(OverlayWindow& overlay) { return overlay.text_visible_; }
  static QPropertyAnimation* fade(OverlayWindow& overlay) { return overlay.fade_animation.get(); }
  static QPoint bottom_center(OverlayWindow& overlay) {
    return overlay._get_screen_bottom_center_position();
  }
  static std::optional<QPoint> drag_position(OverlayWindow& overlay) {
    return overlay.drag_position;
  }
  static int remaining_seconds(OverlayWindow& overlay, double elapsed_ms, int duration_ms) {
    return overlay._calculate_remaining_seconds(elapsed_ms, duration_ms);
  }
  static void update_cancelled_countdown(OverlayWindow& overlay, double elapsed_ms) {
    overlay._update_cancelled_countdown(elapsed_ms);
  }
  // Name → timer, absent ones included as null.
  static std::vector<std::pair<std::string, SmartTimer*>> timers(OverlayWindow& overlay) {
    return {{"hide_timer", overlay.hide_timer.get()},
            {"recording_elapsed_timer", overlay.recording_elapsed_timer.get()},
            {"transcribing_elapsed_timer", overlay.transcribing_elapsed_timer.get()},
            {"cooldown_timer", overlay.cooldown_timer.get()},
            {"cancelled_timer", overlay.cancelled_timer.get()},
            {"cancelled_countdown_timer", overlay.cancelled_countdown_timer.get()}};
  }
  static SmartTimer* timer(OverlayWindow& overlay, const std::string& name) {
    for (auto& [timer_name, timer] : timers(overlay)) {
      if (timer_name == name) return timer;
    }
    return nullptr;
  }
  static std::set<std::string> running_timers(OverlayWindow& overlay) {
    std::set<std::string> running;
    for (auto& [name, timer] : timers(overlay)) {
      if (timer != nullptr && timer->is_active()) running.insert(name);
    }
    return running;
  }
};

namespace {

using Peer = OverlayWindowTestPeer;
using test::app;
using test::spin;
using test::wait_until;

QString style_for(const QString& background) {
  return QStringLiteral(
             "QLabel { background-color: %1; color: white; border-radius: 5px; padding: 8px; }")
      .arg(background);
}

constexpr double OPACITY_STEP = 1.0 / 255.0;  // Qt keeps a window's opacity in 256 steps

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override { app(); }

  std::unique_ptr<OverlayWindow> make(OverlayTimings timings = {}, int display_ms = 2000) {
    return std::make_unique<OverlayWindow>(QStringLiteral("F9"), 180, display_ms,
                                           test::fake_listener_factory(listener), timings);
  }

  // Short durations for the tests that let the timers run.
  static OverlayTimings fast() {
    OverlayTimings timings;
    timings.hide_delay_ms = 120;
    timings.fade_duration_ms = 60;
    timings.cancelled_duration_ms = 200;
    timings.tick_interval_ms = 20;
    return timings;
  }

  std::shared_ptr<test::FakeHotkeyListenerState> listener =
      std::make_shared<test::FakeHotkeyListenerState>();
};

// ---------------------------------------------------------------------------------------------
// Vocabulary

TEST(OverlayStateTest, TextFormIsEnumerationDotMember) {
  EXPECT_EQ(to_string(OverlayState::READY), "OverlayState.READY");
  EXPECT_EQ(to_string(OverlayState::RECORDING), "OverlayState.RECORDING");
  EXPECT_EQ(to_string(OverlayState::TRANSCRIBING), "OverlayState.TRANSCRIBING");
  EXPECT_EQ(to_string(OverlayState::ON_COOLDOWN), "OverlayState.ON_COOLDOWN");
  EXPECT_EQ(to_string(OverlayState::CANCELLED), "OverlayState.CANCELLED");
  EXPECT_EQ(static_cast<int>(OverlayState::READY), 1);
  EXPECT_EQ(static_cast<int>(OverlayState::CANCELLED), 5);
}

TEST(OverlayFormatTest, RecordingSecondsAreTruncatedAndCappedAtTheLimit) {
  const std::vector<std::pair<double, const char*>> cases = {
      {0, "Recording: 0 / 180s"},       {999.9, "Recording: 0 / 180s"},
      {1000.0, "Recording: 1 / 180s"},  {61400, "Recording: 61 / 180s"},
      {200000, "Recording: 180 / 180s"}, {180999, "Recording: 180 / 180s"}};
  for (const auto& [elapsed, expected] : cases) {
    EXPECT_EQ(_format_recording_status(elapsed, 180), QString::fromUtf8(expected)) << elapsed;
  }
}

TEST(OverlayFormatTest, TranscribingSecondsHaveNoLimit) {
  EXPECT_EQ(_format_transcribing_status(0), "Transcribing: 0s");
  EXPECT_EQ(_format_transcribing_status(1999.99), "Transcribing: 1s");
  EXPECT_EQ(_format_transcribing_status(600000), "Transcribing: 600s");
}

TEST(OverlayFormatTest, CompletedTimeHasOneDecimalRoundedHalfToEven) {
  const std::vector<std::pair<double, const char*>> cases = {
      {2360, "Done in 2.4s"}, {250, "Done in 0.2s"},   {750, "Done in 0.8s"},
      {12000, "Done in 12.0s"}, {0, "Done in 0.0s"}, {1049.9, "Done in 1.0s"}};
  for (const auto& [elapsed, expected] : cases) {
    EXPECT_EQ(_format_completed_status(QStringLiteral("Done"), elapsed), QString::fromUtf8(expected))
        << elapsed;
  }
}

TEST(OverlayFormatTest, CompletedTimeIgnoresALocaleWithDecimalComma) {
  app();  // QApplication adopts the environment's locale; switch both C and Qt to German
  const char* german = nullptr;
  for (const char* candidate : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"}) {
    if (std::setlocale(LC_ALL, candidate) != nullptr) {
      german = candidate;
      break;
    }
  }
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(_format_completed_status(QStringLiteral("Done"), 2360), "Done in 2.4s")
      << "C locale: " << (german ? german : "none");
  std::setlocale(LC_ALL, "C");
  QLocale::setDefault(QLocale::c());
}

// ---------------------------------------------------------------------------------------------
// SmartTimer

TEST(SmartTimerTest, ElapsedIsZeroWhenNotStartedAndGrowsWhileRunning) {
  app();
  int calls = 0;
  SmartTimer timer(SmartTimer::PlainCallback([&] { ++calls; }), 30);
  EXPECT_FALSE(timer.callback_accepts_elapsed());
  EXPECT_EQ(timer.elapsed_ms(), 0.0);
  timer.start();
  QThread::msleep(5);
  const double running = timer.elapsed_ms();
  EXPECT_GT(running, 4.0);
  EXPECT_LT(running, 1000.0);
  ASSERT_TRUE(wait_until([&] { return calls == 1; }));
  EXPECT_EQ(timer.elapsed_ms(), 0.0) << "a fired single-shot timer is idle";
  spin(80);
  EXPECT_EQ(calls, 1) << "single shot fires once per start";
  timer.start();
  timer.stop();
  EXPECT_EQ(timer.elapsed_ms(), 0.0);
  spin(80);
  EXPECT_EQ(calls, 1) << "a stopped timer never calls back";
}

TEST(SmartTimerTest, RepeatingTimerReportsTimeSinceTheOneStart) {
  app();
  std::vector<double> values;
  SmartTimer timer(SmartTimer::ElapsedCallback([&](double elapsed) { values.push_back(elapsed); }),
                   25, false);
  EXPECT_TRUE(timer.callback_accepts_elapsed());
  timer.start();
  ASSERT_TRUE(wait_until([&] { return values.size() >= 4; }));
  timer.stop();
  for (size_t i = 0; i < values.size(); ++i) {
    // Qt's default (coarse) timers may fire up to 5 % early.
    EXPECT_GE(values[i], 25.0 * static_cast<double>(i + 1) * 0.94 - 1.0) << i;
    if (i > 0) {
      EXPECT_GT(values[i], values[i - 1]);
    }
  }
}

TEST(SmartTimerTest, RestartCountsTheIntervalFromTheNewStart) {
  app();
  std::vector<double> values;
  SmartTimer timer(SmartTimer::ElapsedCallback([&](double elapsed) { values.push_back(elapsed); }),
                   100);
  timer.start();
  spin(60);
  timer.start();
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(wait_until([&] { return !values.empty(); }));
  EXPECT_GE(clock.elapsed(), 90) << "not fired by the first start";
  ASSERT_EQ(values.size(), 1u);
  EXPECT_GE(values[0], 94.0);  // coarse timers may fire up to 5 % early
  EXPECT_LT(values[0], 160.0) << "measured from the second start";
}

TEST(SmartTimerTest, CallbackMayRestartItsOwnSingleShotTimer) {
  app();
  int calls = 0;
  double seen_inside = -1;
  std::unique_ptr<SmartTimer> timer;
  timer = std::make_unique<SmartTimer>(SmartTimer::PlainCallback([&] {
                                         seen_inside = timer->elapsed_ms();
                                         if (++calls < 3) timer->start();
                                       }),
                                       10);
  timer->start();
  ASSERT_TRUE(wait_until([&] { return calls == 3; }));
  EXPECT_EQ(seen_inside, 0.0) << "the callback sees its own timer as not started";
  spin(50);
  EXPECT_EQ(calls, 3);
}

TEST(SmartTimerTest, CallbackMayDestroyItsOwnTimer) {
  app();
  int calls = 0;
  for (bool repeating : {false, true}) {
    std::unique_ptr<SmartTimer> timer;
    timer = std::make_unique<SmartTimer>(SmartTimer::ElapsedCallback([&](double) {
                                           ++calls;
                                           timer.reset();  // released inside its own timeout
                                         }),
                                         10, !repeating);
    timer->start();
    ASSERT_TRUE(wait_until([&] { return timer == nullptr; }));
    spin(40);  // the deferred deletion runs; a second timeout must not come
  }
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------------------------------------
// Construction, look and placement

TEST_F(OverlayTest, FreshOverlayHasItsLookAndIsNotShown) {
  auto overlay = make();
  EXPECT_EQ(overlay->size(), QSize(200, 40));
  EXPECT_EQ(overlay->minimumSize(), QSize(200, 40));
  EXPECT_EQ(overlay->maximumSize(), QSize(200, 40));
  EXPECT_EQ(overlay->windowTitle(), "Quillora Overlay");
  const Qt::WindowFlags flags = overlay->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(overlay->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_NEAR(overlay->windowOpacity(), 0.7, OPACITY_STEP);
  EXPECT_FALSE(overlay->isVisible());
  EXPECT_EQ(overlay->current_state(), OverlayState::READY);

  QLabel* label = Peer::label(*overlay);
  EXPECT_EQ(label->parentWidget(), overlay.get());
  EXPECT_EQ(label->text(), "Quillora ready");
  EXPECT_EQ(label->alignment(), Qt::AlignCenter);
  EXPECT_EQ(label->font().family(), "Arial");
  EXPECT_EQ(label->font().pointSize(), 10);
  EXPECT_EQ(label->font().weight(), QFont::Bold);
  EXPECT_EQ(label->styleSheet(), style_for("rgba(13, 2, 24, 200)"));
  EXPECT_EQ(label->geometry(), QRect(0, 0, 200, 40));

  EXPECT_EQ(Peer::running_timers(*overlay), std::set<std::string>{"hide_timer"});
  EXPECT_EQ(listener->hotkey, "F9");
  EXPECT_EQ(listener->starts, 1);
}

TEST_F(OverlayTest, InitialPlacementIsBottomCentreOfThePrimaryScreen) {
  ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 800, 600))
      << "the offscreen screens of tests/ui/data/screens.json";
  auto overlay = make();
  EXPECT_EQ(overlay->pos(), QPoint(300, 550));
}

TEST_F(OverlayTest, SetColorReplacesTheWholeRuleAndSetTextKeepsIt) {
  auto overlay = make();
  QLabel* label = Peer::label(*overlay);
  overlay->set_color(QStringLiteral("rgba(255, 0, 0, 200)"));
  EXPECT_EQ(label->styleSheet(), style_for("rgba(255, 0, 0, 200)"));
  overlay->set_color(QStringLiteral("blue"), QStringLiteral("black"));
  EXPECT_EQ(label->styleSheet(),
            "QLabel { background-color: blue; color: black; border-radius: 5px; padding: 8px; }");
  overlay->set_text(QString());
  EXPECT_EQ(label->text(), "");
  EXPECT_EQ(label->styleSheet(),
            "QLabel { background-color: blue; color: black; border-radius: 5px; padding: 8px; }");
}

TEST_F(OverlayTest, BottomCentreFollowsTheScreenUnderTheCursor) {
  auto overlay = make();
  struct Case {
    QPoint cursor;
    QPoint expected;
    const char* what;
  };
  const std::vector<Case> cases = {
      {{400, 300}, {300, 550}, "primary"},
      {{1000, 100}, {800 + 412, 768 - 50}, "second screen"},
      {{1900, 900}, {300, 550}, "no screen under the cursor: primary"},
      {{2050, 150}, {1999, 100 + 300 - 50}, "narrower than the overlay: floor of -1/2"},
  };
  for (const auto& c : cases) {
    QCursor::setPos(c.cursor);
    EXPECT_EQ(Peer::bottom_center(*overlay), c.expected) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Dragging with hand-made mouse events

void send_mouse(QWidget& widget, QEvent::Type type, QPoint global, Qt::MouseButton button,
                Qt::MouseButtons buttons) {
  QMouseEvent event(type, QPointF(global - widget.pos()), QPointF(global), button, buttons,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(&widget, &event);
}

TEST_F(OverlayTest, LeftDragKeepsTheGrabbedPointUnderTheCursor) {
  auto overlay = make();
  overlay->move(100, 200);
  const QPoint grab(130, 212);  // 30 right of and 12 below the corner
  send_mouse(*overlay, QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(Peer::drag_position(*overlay), QPoint(30, 12));
  send_mouse(*overlay, QEvent::MouseMove, grab + QPoint(100, -50), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(overlay->pos(), QPoint(200, 150));
  send_mouse(*overlay, QEvent::MouseMove, QPoint(-500, -500), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(overlay->pos(), QPoint(-530, -512)) << "nothing clamps the window";
  send_mouse(*overlay, QEvent::MouseButtonRelease, QPoint(-500, -500), Qt::LeftButton,
             Qt::NoButton);
  EXPECT_FALSE(Peer::drag_position(*overlay).has_value());
  send_mouse(*overlay, QEvent::MouseMove, QPoint(0, 0), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(overlay->pos(), QPoint(-530, -512)) << "no drag after the release";
}

TEST_F(OverlayTest, OtherButtonsNeitherStartNorContinueADrag) {
  auto overlay = make();
  overlay->move(100, 200);
  send_mouse(*overlay, QEvent::MouseButtonPress, {110, 210}, Qt::RightButton, Qt::RightButton);
  EXPECT_FALSE(Peer::drag_position(*overlay).has_value());
  send_mouse(*overlay, QEvent::MouseMove, {150, 250}, Qt::NoButton, Qt::RightButton);
  EXPECT_EQ(overlay->pos(), QPoint(100, 200));

  // Left drag with the middle button also held moves nothing.
  send_mouse(*overlay, QEvent::MouseButtonPress, {110, 210}, Qt::LeftButton, Qt::LeftButton);
  send_mouse(*overlay, QEvent::MouseMove, {150, 250}, Qt::NoButton,
             Qt::LeftButton | Qt::MiddleButton);
  EXPECT_EQ(overlay->pos(), QPoint(100, 200));

  // A right click during a left drag ends the drag; a new left press resumes.
  send_mouse(*overlay, QEvent::MouseButtonPress, {110, 210}, Qt::RightButton,
             Qt::LeftButton | Qt::RightButton);
  send_mouse(*overlay, QEvent::MouseButtonRelease, {110, 210}, Qt::RightButton, Qt::LeftButton);
  send_mouse(*overlay, QEvent::MouseMove, {160, 260}, Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(overlay->pos(), QPoint(100, 200));
  send_mouse(*overlay, QEvent::MouseButtonPress, {110, 210}, Qt::LeftButton, Qt::LeftButton);
  send_mouse(*overlay, QEvent::MouseMove, {120, 230}, Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(overlay->pos(), QPoint(110, 220));
}

TEST_F(OverlayTest, APressOnTheLabelReachesTheOverlay) {
  auto overlay = make();
  overlay->move(100, 200);
  QLabel* label = Peer::label(*overlay);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 6), QPointF(105, 206), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(label, &press);
  EXPECT_EQ(Peer::drag_position(*overlay), QPoint(5, 6));
}

// ---------------------------------------------------------------------------------------------
// State machine

TEST_F(OverlayTest, EveryStateHasItsTextColourAndTimers) {
  struct Case {
    OverlayState state;
    const char* text;
    const char* background;
    std::set<std::string> running;
  };
  const std::vector<Case> cases = {
      {OverlayState::READY, "Quillora ready", "rgba(13, 2, 24, 200)", {"hide_timer"}},
      {OverlayState::RECORDING, "Recording: 0 / 180s", "rgba(255, 0, 0, 200)",
       {"recording_elapsed_timer"}},
      {OverlayState::TRANSCRIBING, "Transcribing: 0s", "rgba(255, 165, 0, 200)",
       {"transcribing_elapsed_timer"}},
      {OverlayState::ON_COOLDOWN, "Done", "rgba(13, 2, 24, 200)", {"cooldown_timer"}},
      {OverlayState::CANCELLED, "Cancelled (2s)", "rgba(128, 128, 128, 200)",
       {"cancelled_timer", "cancelled_countdown_timer"}},
  };
  for (const auto& c : cases) {
    auto overlay = make();
    overlay->set_state(c.state);
    EXPECT_EQ(overlay->current_state(), c.state);
    EXPECT_EQ(Peer::label(*overlay)->text(), QString::fromUtf8(c.text)) << to_string(c.state);
    EXPECT_EQ(Peer::label(*overlay)->styleSheet(), style_for(QString::fromUtf8(c.background)))
        << to_string(c.state);
    EXPECT_EQ(Peer::running_timers(*overlay), c.running) << to_string(c.state);
  }
}

TEST_F(OverlayTest, TimerIntervalsAndKindsAreThoseOfTheirStates) {
  auto overlay = make({}, 2000);
  overlay->set_state(OverlayState::RECORDING);
  overlay->set_state(OverlayState::TRANSCRIBING);
  overlay->set_state(OverlayState::ON_COOLDOWN);
  overlay->set_state(OverlayState::CANCELLED);
  struct Case {
    const char* name;
    int interval;
    bool single_shot;
    bool takes_elapsed;
  };
  for (const Case& c : std::vector<Case>{{"hide_timer", 5000, true, false},
                                         {"recording_elapsed_timer", 250, false, true},
                                         {"transcribing_elapsed_timer", 250, false, true},
                                         {"cooldown_timer", 2000, true, false},
                                         {"cancelled_timer", 2000, true, false},
                                         {"cancelled_countdown_timer", 250, false, true}}) {
    SmartTimer* timer = Peer::timer(*overlay, c.name);
    ASSERT_NE(timer, nullptr) << c.name;
    EXPECT_EQ(timer->interval_ms(), c.interval) << c.name;
    EXPECT_EQ(timer->is_single_shot(), c.single_shot) << c.name;
    EXPECT_EQ(timer->callback_accepts_elapsed(), c.takes_elapsed) << c.name;
  }
}

TEST_F(OverlayTest, EntriesStopOnlyTheTimersTheyList) {
  // From a state, entering another: which timers still run afterwards.
  struct Case {
    OverlayState from;
    OverlayState to;
    std::set<std::string> running;
  };
  const std::vector<Case> cases = {
      {OverlayState::RECORDING, OverlayState::TRANSCRIBING, {"transcribing_elapsed_timer"}},
      {OverlayState::RECORDING, OverlayState::CANCELLED,
       {"cancelled_timer", "cancelled_countdown_timer"}},
      {OverlayState::RECORDING, OverlayState::READY, {"hide_timer"}},
      {OverlayState::RECORDING, OverlayState::ON_COOLDOWN,
       {"recording_elapsed_timer", "cooldown_timer"}},
      {OverlayState::TRANSCRIBING, OverlayState::ON_COOLDOWN, {"cooldown_timer"}},
      {OverlayState::TRANSCRIBING, OverlayState::RECORDING,
       {"transcribing_elapsed_timer", "recording_elapsed_timer"}},
      {OverlayState::ON_COOLDOWN, OverlayState::READY, {"cooldown_timer", "hide_timer"}},
      {OverlayState::ON_COOLDOWN, OverlayState::RECORDING,
       {"cooldown_timer", "recording_elapsed_timer"}},
      {OverlayState::CANCELLED, OverlayState::READY,
       {"cancelled_timer", "cancelled_countdown_timer", "hide_timer"}},
      {OverlayState::CANCELLED, OverlayState::RECORDING,
       {"cancelled_timer", "cancelled_countdown_timer", "recording_elapsed_timer"}},
  };
  for (const auto& c : cases) {
    auto overlay = make();
    overlay->set_state(c.from);
    overlay->set_state(c.to);
    EXPECT_EQ(Peer::running_timers(*overlay), c.running)
        << to_string(c.from) << " -> " << to_string(c.to);
  }
}

TEST_F(OverlayTest, DictationRoadReturnsToReadyOnItsOwn) {
  auto overlay = make(fast(), 80);
  QLabel* label = Peer::label(*overlay);
  overlay->set_state(OverlayState::RECORDING);
  EXPECT_EQ(label->text(), "Recording: 0 / 180s");
  overlay->set_state(OverlayState::TRANSCRIBING);
  spin(30);
  EXPECT_EQ(label->text(), "Transcribing: 0s") << "ticks keep the count";
  overlay->notify_transcription_complete(QStringLiteral("Done"), true);
  EXPECT_EQ(overlay->current_state(), OverlayState::ON_COOLDOWN)
      << "on the Qt thread the slot has run when the notice returns";
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^Done in 0\\.[0-9]s$")).match(label->text()).hasMatch())
      << label->text().toStdString();
  ASSERT_TRUE(wait_until([&] { return overlay->current_state() == OverlayState::READY; }));
  EXPECT_EQ(label->text(), "Quillora ready");
  EXPECT_EQ(Peer::timer(*overlay, "cooldown_timer"), nullptr) << "emptied by end_cooldown";
  EXPECT_EQ(Peer::running_timers(*overlay), std::set<std::string>{"hide_timer"});
}

TEST_F(OverlayTest, CancelledCountsDownTwoThenOneAndReturnsToReady) {
  OverlayTimings timings = fast();
  timings.cancelled_duration_ms = 2000;  // the countdown's seconds need the real duration
  auto overlay = make(timings);
  QLabel* label = Peer::label(*overlay);
  overlay->set_state(OverlayState::CANCELLED);
  EXPECT_EQ(label->text(), "Cancelled (2s)");
  // Countdown texts for given elapsed times, through the tick callback itself.
  const std::vector<std::pair<double, const char*>> ticks = {
      {0, "Cancelled (2s)"}, {999, "Cancelled (2s)"}, {1000, "Cancelled (1s)"},
      {1999, "Cancelled (1s)"}, {2000, "Cancelled (1s)"}, {2600, "Cancelled (1s)"}};
  for (const auto& [elapsed, text] : ticks) {
    Peer::update_cancelled_countdown(*overlay, elapsed);
    EXPECT_EQ(label->text(), QString::fromUtf8(text)) << elapsed;
  }
  EXPECT_FALSE(Peer::timer(*overlay, "cancelled_countdown_timer")->is_active())
      << "at 2000 ms the countdown stops and the last count stays";
  for (const auto& [elapsed, duration, remaining] :
       std::vector<std::tuple<double, int, int>>{{0, 2000, 2}, {0.1, 2000, 2}, {1000, 2000, 1},
                                                 {1500, 2000, 1}, {2000, 2000, 0},
                                                 {5000, 2000, 0}, {0, 1500, 2}}) {
    EXPECT_EQ(Peer::remaining_seconds(*overlay, elapsed, duration), remaining) << elapsed;
  }
}

TEST_F(OverlayTest, CancelledReturnsToReadyAfterItsDuration) {
  auto overlay = make(fast());
  std::vector<QString> texts;
  QElapsedTimer clock;
  overlay->set_state(OverlayState::RECORDING);
  overlay->set_state(OverlayState::CANCELLED);
  clock.start();
  ASSERT_TRUE(wait_until([&] { return overlay->current_state() == OverlayState::READY; }));
  EXPECT_GE(clock.elapsed(), 180);
  EXPECT_EQ(Peer::label(*overlay)->text(), "Quillora ready");
  EXPECT_EQ(Peer::timer(*overlay, "cancelled_timer"), nullptr);
  EXPECT_EQ(Peer::timer(*overlay, "cancelled_countdown_timer"), nullptr);
  EXPECT_EQ(Peer::running_timers(*overlay), std::set<std::string>{"hide_timer"});
}

TEST_F(OverlayTest, ReenteringAStateRestartsIt) {
  auto overlay = make(fast(), 150);
  QLabel* label = Peer::label(*overlay);

  overlay->set_state(OverlayState::READY);
  overlay->set_text(QStringLiteral("Unable to connect"));
  EXPECT_EQ(label->text(), "Unable to connect") << "failure text on the READY look";
  EXPECT_EQ(label->styleSheet(), style_for("rgba(13, 2, 24, 200)"));
  overlay->set_state(OverlayState::READY);
  EXPECT_EQ(label->text(), "Quillora ready");

  overlay->set_state(OverlayState::TRANSCRIBING);
  spin(60);
  SmartTimer* first = Peer::timer(*overlay, "transcribing_elapsed_timer");
  EXPECT_GT(first->elapsed_ms(), 50.0);
  overlay->set_state(OverlayState::TRANSCRIBING);
  EXPECT_LT(Peer::timer(*overlay, "transcribing_elapsed_timer")->elapsed_ms(), 30.0)
      << "the transcribing time starts again at 0";

  // A second notice during the cooldown replaces the message; its time reads 0.0.
  overlay->notify_transcription_complete(QStringLiteral("Done"), true);
  spin(100);
  overlay->notify_transcription_complete(QStringLiteral("Done"), true);
  EXPECT_EQ(label->text(), "Done in 0.0s");
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(wait_until([&] { return overlay->current_state() == OverlayState::READY; }));
  EXPECT_GE(clock.elapsed(), 135) << "the cooldown restarted for its full duration";
}

TEST_F(OverlayTest, CompletionNoticesKeepOrExtendTheirMessage) {
  {
    auto overlay = make();
    overlay->notify_transcription_complete(QStringLiteral("Done"), true);
    EXPECT_EQ(Peer::label(*overlay)->text(), "Done") << "no transcription yet: unchanged";
  }
  {
    auto overlay = make();
    overlay->set_state(OverlayState::TRANSCRIBING);
    overlay->notify_transcription_complete(QStringLiteral("No text detected"));
    EXPECT_EQ(Peer::label(*overlay)->text(), "No text detected");
    overlay->set_state(OverlayState::ON_COOLDOWN);
    EXPECT_EQ(Peer::label(*overlay)->text(), "No text detected") << "the stored message";
  }
}

TEST_F(OverlayTest, ReadyDuringCooldownIsEnteredAgainWhenTheCooldownEnds) {
  auto overlay = make(fast(), 80);
  overlay->set_state(OverlayState::ON_COOLDOWN);
  overlay->set_state(OverlayState::READY);
  overlay->set_text(QStringLiteral("Please log in"));
  EXPECT_TRUE(Peer::timer(*overlay, "cooldown_timer")->is_active());
  ASSERT_TRUE(wait_until([&] { return Peer::timer(*overlay, "cooldown_timer") == nullptr; }));
  EXPECT_EQ(Peer::label(*overlay)->text(), "Quillora ready");
  EXPECT_TRUE(Peer::timer(*overlay, "hide_timer")->is_active());
}

TEST_F(OverlayTest, AnotherStateDuringCancelledKeepsTheCountdownWriting) {
  OverlayTimings timings = fast();
  timings.cancelled_duration_ms = 1100;
  auto overlay = make(timings);
  overlay->set_state(OverlayState::CANCELLED);
  overlay->set_state(OverlayState::READY);
  EXPECT_EQ(Peer::label(*overlay)->text(), "Quillora ready");
  EXPECT_TRUE(Peer::timer(*overlay, "cancelled_timer")->is_active());
  EXPECT_TRUE(wait_until([&] { return Peer::label(*overlay)->text() != "Quillora ready"; }));
  EXPECT_EQ(Peer::label(*overlay)->text(), "Cancelled (2s)") << "the countdown writes over it";
  ASSERT_TRUE(wait_until([&] { return Peer::timer(*overlay, "cancelled_timer") == nullptr; }));
  EXPECT_EQ(Peer::label(*overlay)->text(), "Quillora ready") << "READY entered again";
}

TEST_F(OverlayTest, NoticeFromAWorkerThreadArrivesThroughTheEventLoop) {
  auto overlay = make();
  overlay->set_state(OverlayState::TRANSCRIBING);
  std::thread worker([&] { overlay->notify_transcription_complete(QStringLiteral("Done"), true); });
  worker.join();
  EXPECT_EQ(overlay->current_state(), OverlayState::TRANSCRIBING);
  ASSERT_TRUE(wait_until([&] { return overlay->current_state() == OverlayState::ON_COOLDOWN; }));
  EXPECT_TRUE(Peer::label(*overlay)->text().startsWith("Done in 0."));
}

TEST_F(OverlayTest, EscapeSignalChangesNothingInTheOverlay) {
  auto overlay = make();
  overlay->set_state(OverlayState::RECORDING);
  emit overlay->escape_pressed();
  QCoreApplication::processEvents();
  EXPECT_EQ(overlay->current_state(), OverlayState::RECORDING);
}

// ---------------------------------------------------------------------------------------------
// Fades

TEST_F(OverlayTest, IdleOverlayFadesAfterTheHideDelay) {
  auto overlay = make(fast());
  overlay->show();
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(wait_until([&] { return !Peer::text_visible(*overlay); }));
  EXPECT_GE(clock.elapsed(), 110);
  EXPECT_EQ(Peer::fade(*overlay)->duration(), 60);
  EXPECT_EQ(Peer::fade(*overlay)->easingCurve().type(), QEasingCurve::InOutQuad);
  EXPECT_EQ(Peer::fade(*overlay)->propertyName(), "windowOpacity");
  EXPECT_TRUE(overlay->windowFlags().testFlag(Qt::WindowTransparentForInput));
  EXPECT_TRUE(overlay->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
  ASSERT_TRUE(wait_until([&] { return overlay->windowOpacity() == 0.0; }));
  // The offscreen platform has no compositing manager, so the opacity shows nothing there.
  ASSERT_TRUE(wait_until([&] { return !overlay->isVisible(); }));

  overlay->fade_out();  // already faded: nothing starts again
  EXPECT_NE(Peer::fade(*overlay)->state(), QAbstractAnimation::Running);

  overlay->set_state(OverlayState::RECORDING);
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_NEAR(overlay->windowOpacity(), 0.7, OPACITY_STEP);
  EXPECT_FALSE(overlay->windowFlags().testFlag(Qt::WindowTransparentForInput));
  EXPECT_FALSE(overlay->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
  spin(250);
  EXPECT_NEAR(overlay->windowOpacity(), 0.7, OPACITY_STEP) << "no fade outside READY";
}

TEST_F(OverlayTest, FadeShowsNoWindowThatWasNotShownOrIsClosed) {
  auto never_shown = make(fast());
  ASSERT_TRUE(wait_until([&] { return never_shown->windowOpacity() == 0.0; }));
  spin(50);
  never_shown->set_state(OverlayState::RECORDING);
  EXPECT_FALSE(never_shown->isVisible()) << "showing the overlay is the main window's call";

  auto closed = make(fast());
  closed->show();
  ASSERT_TRUE(wait_until([&] { return !closed->isVisible(); }));
  closed->close();
  closed->set_state(OverlayState::READY);
  closed->handle_hotkey_press();
  EXPECT_FALSE(closed->isVisible()) << "a closed overlay stays closed";
}

TEST_F(OverlayTest, StateChangeDuringTheFadeStopsItAtVisible) {
  OverlayTimings timings = fast();
  timings.fade_duration_ms = 400;
  auto overlay = make(timings);
  ASSERT_TRUE(wait_until([&] { return !Peer::text_visible(*overlay); }));
  spin(50);
  overlay->set_state(OverlayState::TRANSCRIBING);
  EXPECT_NEAR(overlay->windowOpacity(), 0.7, OPACITY_STEP);
  spin(450);
  EXPECT_NEAR(overlay->windowOpacity(), 0.7, OPACITY_STEP) << "the stopped fade lowers nothing";
}

TEST_F(OverlayTest, EnteringReadyAgainRestartsTheHideDelay) {
  auto overlay = make(fast());
  spin(80);
  overlay->set_state(OverlayState::READY);
  spin(80);
  EXPECT_TRUE(Peer::text_visible(*overlay)) << "160 ms after start, 80 after the new READY";
  ASSERT_TRUE(wait_until([&] { return !Peer::text_visible(*overlay); }));
}

// ---------------------------------------------------------------------------------------------
// Hotkey hand-off

TEST_F(OverlayTest, HotkeyFromTheListenerThreadReachesTheOverlayFirst) {
  auto overlay = make(fast());
  std::vector<std::string> order;
  bool visible_when_second_ran = false;
  QPoint position_when_second_ran;
  QObject receiver;
  QObject::connect(overlay.get(), &OverlayWindow::hotkey_pressed, &receiver, [&] {
    order.push_back("recording manager");
    visible_when_second_ran = Peer::text_visible(*overlay);
    position_when_second_ran = overlay->pos();
    EXPECT_TRUE(QThread::currentThread() == qApp->thread());
  });

  ASSERT_TRUE(wait_until([&] { return overlay->windowOpacity() == 0.0; }));
  QCursor::setPos(1000, 100);  // second screen
  ASSERT_TRUE(listener->callback);
  std::thread hook_thread(listener->callback);
  hook_thread.join();
  ASSERT_TRUE(wait_until([&] { return order.size() == 1; }));
  EXPECT_TRUE(visible_when_second_ran);
  EXPECT_EQ(position_when_second_ran, QPoint(1212, 718));
  EXPECT_NEAR(overlay->windowOpacity(), 0.7, OPACITY_STEP);
  spin(200);
  EXPECT_NEAR(overlay->windowOpacity(), 0.7, OPACITY_STEP)
      << "the press does not restart the hide timer that already fired";
}

TEST_F(OverlayTest, HotkeyOutsideReadyLeavesTheWindowWhereItIs) {
  auto overlay = make();
  overlay->move(10, 20);
  QCursor::setPos(1000, 100);
  overlay->set_state(OverlayState::RECORDING);
  overlay->handle_hotkey_press();
  EXPECT_EQ(overlay->pos(), QPoint(10, 20));
  overlay->set_state(OverlayState::READY);
  overlay->handle_hotkey_press();
  EXPECT_EQ(overlay->pos(), QPoint(1212, 718));
}

TEST_F(OverlayTest, UpdateHotkeyAnswersWhatTheListenerAnswers) {
  auto overlay = make();
  EXPECT_TRUE(overlay->update_hotkey(QStringLiteral("Ctrl+R")));
  listener->update_result = false;
  EXPECT_FALSE(overlay->update_hotkey(QStringLiteral("F5")));
  EXPECT_EQ(listener->updates, QStringList({"Ctrl+R", "F5"}));

  OverlayWindow without_listener(QStringLiteral("F9"), 180, 2000,
                                 [](std::function<void()>, const QString&) {
                                   return std::unique_ptr<OverlayHotkeyListener>();
                                 });
  EXPECT_FALSE(without_listener.update_hotkey(QStringLiteral("F5")));
}

TEST_F(OverlayTest, CloseStopsEveryTimerAndTheListener) {
  auto overlay = make();
  overlay->show();
  overlay->set_state(OverlayState::RECORDING);
  overlay->set_state(OverlayState::TRANSCRIBING);
  overlay->set_state(OverlayState::ON_COOLDOWN);
  overlay->set_state(OverlayState::CANCELLED);
  EXPECT_FALSE(Peer::running_timers(*overlay).empty());
  EXPECT_TRUE(overlay->close());
  EXPECT_TRUE(Peer::running_timers(*overlay).empty());
  EXPECT_EQ(listener->stops, 1);
  EXPECT_FALSE(overlay->isVisible());
  EXPECT_NE(Peer::timer(*overlay, "cooldown_timer"), nullptr) << "fields keep their timers";
  overlay->close();  // twice does no harm
  EXPECT_TRUE(Peer::running_timers(*overlay).empty());

  auto fresh = make();
  fresh->close();
  EXPECT_TRUE(Peer::running_timers(*fresh).empty());
}

TEST_F(OverlayTest, ListenerCallbackAfterTheOverlayIsGoneDoesNothing) {
  auto overlay = make();
  std::function<void()> callback = listener->callback;
  overlay.reset();
  std::thread late_press(callback);
  late_press.join();
  QCoreApplication::processEvents();
  SUCCEED();
}

// ---------------------------------------------------------------------------------------------
// Pictures of the five states, for a person to look at.

TEST_F(OverlayTest, SavesAPictureOfEachState) {
  const QString dir = test::artifacts_dir();
  for (OverlayState state : {OverlayState::READY, OverlayState::RECORDING,
                             OverlayState::TRANSCRIBING, OverlayState::ON_COOLDOWN,
                             OverlayState::CANCELLED}) {
    auto overlay = make();
    if (state == OverlayState::ON_COOLDOWN) {
      overlay->set_state(OverlayState::TRANSCRIBING);
      overlay->notify_transcription_complete(QStringLiteral("Done"), false);
    } else {
      overlay->set_state(state);
    }
    const QPixmap picture = overlay->grab();
    EXPECT_EQ(picture.size(), QSize(200, 40));
    const QString name = QString::fromUtf8(to_string(state)).section('.', 1).toLower();
    const QString path = dir + QStringLiteral("/overlay_") + name + QStringLiteral(".png");
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
    // The middle of the label carries the state's colour, the rounded corner is clear.
    const QImage image = picture.toImage();
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << name.toStdString();
    EXPECT_GT(qAlpha(image.pixel(20, 20)), 150) << name.toStdString();
  }
}

}  // namespace
}  // namespace quillora

// The overlay on desktops as people have them (bare, openbox, openbox with xcompmgr): a real
// window of another client underneath, real clicks and drags from xdotool, and what the X server
// itself says of the overlay's window (map state, position, focus, pixels).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ui/overlay_window.h"
#include "ui_test_support.h"

// Xlib's macros clash with Qt's names: it comes after every Qt header.
#include "desktop_test_support.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace quillora {
namespace {

using test::DesktopOptions;
using test::spin;
using test::wait_until;

// A plain window of another client: it counts the mouse presses that reach it.
class TargetWindow {
 public:
  explicit TargetWindow(const QRect& geometry) : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("cannot open the desktop's display");
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), geometry.x(), geometry.y(),
                                  geometry.width(), geometry.height(), 0, BlackPixel(display_, screen),
                                  WhitePixel(display_, screen));
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = geometry.x();
    size.y = geometry.y();
    size.width = geometry.width();
    size.height = geometry.height();
    XSetWMNormalHints(display_, window_, &size);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(display_, window_, &hints);
    XStoreName(display_, window_, "Quillora Test Target");
    XSelectInput(display_, window_, ButtonPressMask);
    XMapRaised(display_, window_);
    XSync(display_, False);
    if (!wait_until([&] { return viewable(); }, 30000)) throw std::runtime_error("target not mapped");
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~TargetWindow() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  TargetWindow(const TargetWindow&) = delete;
  TargetWindow& operator=(const TargetWindow&) = delete;

  // Mouse presses received so far.
  int presses() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ButtonPress) ++presses_;
    }
    return presses_;
  }

  bool focused() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus == window_;
  }

 private:
  bool viewable() {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window_, &attributes) && attributes.map_state == IsViewable;
  }

  Display* display_;
  Window window_ = None;
  int presses_ = 0;
};

// What the X server itself has of a window.
struct ServerView {
  std::string map_state;  // "IsViewable", "IsUnMapped", ...
  QPoint position;        // on the root window
};

ServerView server_view(WId window) {
  const std::string info = test::run_command("xwininfo -id " + std::to_string(window));
  const auto field = [&](const std::string& name) {
    const auto at = info.find(name + ": ");
    if (at == std::string::npos) return std::string("(none)");
    const auto start = at + name.size() + 2;
    return info.substr(start, info.find('\n', start) - start);
  };
  return {field("Map State"), QPoint(std::atoi(field("Absolute upper-left X").c_str()),
                                     std::atoi(field("Absolute upper-left Y").c_str()))};
}

// Whether the server gives the window's pointer input to it: an empty input shape lets it through.
bool takes_input(WId window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) throw std::runtime_error("cannot open the desktop's display");
  int count = 0;
  int ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(display, static_cast<Window>(window), ShapeInput, &count, &ordering);
  if (rectangles != nullptr) XFree(rectangles);
  XCloseDisplay(display);
  return count > 0;
}

class OverlayDesktopTest : public test::DesktopAppTest {
 protected:
  // An overlay shown at (400, 420) that fades after `hide_delay_ms` over `fade_duration_ms`.
  std::unique_ptr<OverlayWindow> shown_overlay(int hide_delay_ms, int fade_duration_ms) {
    OverlayTimings timings;
    timings.hide_delay_ms = hide_delay_ms;
    timings.fade_duration_ms = fade_duration_ms;
    auto overlay = std::make_unique<OverlayWindow>(QStringLiteral("F9"), 180, 2000,
                                                   test::fake_listener_factory(listener_), timings);
    overlay->move(400, 420);
    overlay->show();
    return overlay;
  }

  bool compositing() const { return GetParam().compositor; }

  std::shared_ptr<test::FakeHotkeyListenerState> listener_ =
      std::make_shared<test::FakeHotkeyListenerState>();
};

// Presses (and drags) at a point: whether they reached the target, and whether the overlay moved.
struct PressOutcome {
  int target_presses;
  QPoint overlay_moved_by;
};

// The drag ends when one of them has taken the press: the target counts it, or the overlay has
// followed the whole drag. Whichever took it, the other cannot have had it.
PressOutcome drag_at(OverlayWindow& overlay, TargetWindow& target, QPoint at) {
  const int before = target.presses();
  const QPoint start = overlay.pos();
  const QPoint dragged_by(60, 5);
  EXPECT_TRUE(test::xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()),
                             "mousedown", "1", "mousemove", QString::number(at.x() + dragged_by.x()),
                             QString::number(at.y() + dragged_by.y()), "mouseup", "1"}));
  EXPECT_TRUE(wait_until(
      [&] { return target.presses() > before || overlay.pos() - start == dragged_by; }, 30000))
      << "neither the target nor the overlay got the press";
  return {target.presses() - before, overlay.pos() - start};
}

// Faded without a compositing manager, the overlay is unmapped; with one it stays mapped at
// opacity 0. The unmap reaches the server some time after the fade ends.
void expect_faded_map_state(WId overlay, bool compositing) {
  const std::string expected = compositing ? "IsViewable" : "IsUnMapped";
  EXPECT_TRUE(wait_until([&] { return server_view(overlay).map_state == expected; }, 30000))
      << "the faded overlay is " << server_view(overlay).map_state << ", not " << expected;
}

TEST_P(OverlayDesktopTest, FadedOverlayLetsTheMouseThroughAndNeverTakesTheFocus) {
  TargetWindow target(QRect(200, 300, 600, 300));
  auto overlay = shown_overlay(200, 1500);
  const QPoint inside(500, 440);

  // During the fade.
  ASSERT_TRUE(wait_until([&] { return overlay->windowOpacity() < 0.6; }, 30000));
  ASSERT_GT(overlay->windowOpacity(), 0.0);
  PressOutcome during = drag_at(*overlay, target, inside);
  EXPECT_EQ(during.target_presses, 1) << "a press during the fade must reach the window underneath";
  EXPECT_EQ(during.overlay_moved_by, QPoint(0, 0)) << "a drag during the fade must not move it";

  // Faded.
  ASSERT_TRUE(wait_until([&] { return overlay->windowOpacity() == 0.0; }, 30000));
  expect_faded_map_state(overlay->winId(), compositing());
  PressOutcome faded = drag_at(*overlay, target, inside);
  EXPECT_EQ(faded.target_presses, 1) << "a press on the faded overlay must reach the window underneath";
  EXPECT_EQ(faded.overlay_moved_by, QPoint(0, 0)) << "a drag must not move the faded overlay";
  EXPECT_TRUE(target.focused());

  // Shown again by a state change: where it was, in front, and the focus stays where it is.
  overlay->set_state(OverlayState::RECORDING);
  ASSERT_TRUE(wait_until([&] { return server_view(overlay->winId()).map_state == "IsViewable"; }, 30000));
  ASSERT_TRUE(wait_until([&] { return takes_input(overlay->winId()); }, 30000))
      << "the shown overlay still lets the mouse through";
  spin(200);
  EXPECT_TRUE(target.focused()) << "showing the overlay again took the focus";
  EXPECT_EQ(server_view(overlay->winId()).position, QPoint(400, 420));
  PressOutcome shown = drag_at(*overlay, target, inside);
  EXPECT_EQ(shown.target_presses, 0) << "the visible overlay takes its presses";
  EXPECT_EQ(shown.overlay_moved_by, QPoint(60, 5)) << "and is dragged by them";
}

// The hotkey brings a faded overlay back at the bottom centre of the screen, in front of the
// application without taking its focus, and the rounded corners show what lies underneath.
TEST_P(OverlayDesktopTest, HotkeyBringsTheFadedOverlayBackWithRoundedCorners) {
  TargetWindow target(QRect(200, 300, 880, 724));
  auto overlay = shown_overlay(100, 100);
  ASSERT_TRUE(wait_until([&] { return overlay->windowOpacity() == 0.0; }, 30000));
  expect_faded_map_state(overlay->winId(), compositing());

  ASSERT_TRUE(test::xdotool({"mousemove", "700", "500"}));
  ASSERT_TRUE(listener_->callback);
  std::thread(listener_->callback).join();  // the listener calls from its own thread
  ASSERT_TRUE(wait_until([&] { return server_view(overlay->winId()).map_state == "IsViewable"; }, 30000));
  spin(300);
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect shown(available.x() + (available.width() - 200) / 2,
                    available.y() + available.height() - 40 - 10, 200, 40);
  EXPECT_TRUE(wait_until([&] { return server_view(overlay->winId()).position == shown.topLeft(); }, 30000))
      << "the overlay is at " << server_view(overlay->winId()).position.x() << ","
      << server_view(overlay->winId()).position.y();
  EXPECT_TRUE(target.focused()) << "the overlay took the focus from the application";

  const QString picture = test::artifacts_dir() + "/overlay_on_" +
                          QString::fromStdString(GetParam().name()) + ".png";
  const QPoint on_label = shown.topLeft() + QPoint(3, 20);
  QImage screen;
  // The overlay paints some time after it is mapped.
  wait_until([&] {
    if (test::run("import -window root " + picture.toStdString()) != 0) return false;
    screen = QImage(picture);
    return !screen.isNull() && qGray(screen.pixel(on_label)) < 160;
  }, 30000);
  ASSERT_FALSE(screen.isNull());
  for (const QPoint corner : {shown.topLeft(), shown.topRight(), shown.bottomLeft(), shown.bottomRight()}) {
    EXPECT_GT(qGray(screen.pixel(corner)), 200)
        << "the corner at " << corner.x() << "," << corner.y() << " hides the white window underneath";
  }
  EXPECT_LT(qGray(screen.pixel(on_label)), 160) << "the label is not on screen";
}

INSTANTIATE_TEST_SUITE_P(Desktops, OverlayDesktopTest,
                         ::testing::Values(DesktopOptions{false, false, "us"},
                                           DesktopOptions{true, false, "us"},
                                           DesktopOptions{true, true, "us"}),
                         test::desktop_name);

}  // namespace
}  // namespace quillora

#pragma once

// A Qt application on a desktop of its own (tests/support/x11/desktop_session.h): each case starts
// the desktop named by its parameter and a QApplication bound to it, and ends both, Qt first.

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

// Xlib's macros clash with Qt's names: it comes after every Qt header.
#include "support/x11/desktop_session.h"

namespace quillora::test {

class DesktopAppTest : public ::testing::TestWithParam<DesktopOptions> {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<DesktopSession>(GetParam());
    display_ = std::make_unique<ScopedDisplay>(desktop_->display());
    qputenv("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char name[] = "quillora_desktop_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }

  void TearDown() override {
    // Qt ends the process when its X server goes away, so Qt goes first.
    app_.reset();
    display_.reset();
    desktop_.reset();
  }

 private:
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<ScopedDisplay> display_;
  std::unique_ptr<QApplication> app_;
};

// The test's name for a desktop, as gtest wants it.
inline std::string desktop_name(const ::testing::TestParamInfo<DesktopOptions>& info) {
  return info.param.name();
}

}  // namespace quillora::test

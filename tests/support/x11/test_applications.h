#pragma once

// The applications text is typed and pasted into on a test desktop, started by name, and the long
// texts given to them.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#ifndef QUILLORA_BINARY_DIR
#error "QUILLORA_BINARY_DIR must name the build tree"
#endif

#include "support/x11/text_target.h"
#include "support/x11/tk_text_window.h"

namespace quillora::test {

enum class App { Tk, Gtk, Qt, Chromium, Xterm };

inline const char* app_name(App app) {
  switch (app) {
    case App::Tk:
      return "Tk";
    case App::Gtk:
      return "GTK";
    case App::Qt:
      return "Qt";
    case App::Chromium:
      return "Chromium";
    case App::Xterm:
      return "xterm";
  }
  return "?";
}

// Started on the current display; xterm writes what it receives to a file in `scratch`.
inline std::unique_ptr<TextTarget> start_application(App app, const std::string& scratch) {
  switch (app) {
    case App::Tk:
      return std::make_unique<TkTextWindow>();
    case App::Gtk:
      return std::make_unique<ProtocolTextTarget>(std::vector<std::string>{
          "/usr/bin/python3", std::string(QUILLORA_SOURCE_DIR) + "/tests/support/x11/gtk_entry_window.py"});
    case App::Qt:
      return std::make_unique<ProtocolTextTarget>(
          std::vector<std::string>{std::string(QUILLORA_BINARY_DIR) + "/tests/support/quillora_qt_line_edit"});
    case App::Chromium:
      return std::make_unique<ProtocolTextTarget>(std::vector<std::string>{
          "node", std::string(QUILLORA_SOURCE_DIR) + "/tests/tools/callback-browser/textarea.mjs"});
    case App::Xterm:
      return std::make_unique<XtermTarget>(scratch);
  }
  return nullptr;
}

// `paragraph` (UTF-8) repeated and cut to `count` characters, ending in a letter (typing strips
// blanks at the ends).
inline std::string repeated_text(const std::string& paragraph, std::size_t count) {
  std::vector<std::string> characters;
  for (char byte : paragraph) {
    if ((static_cast<unsigned char>(byte) & 0xc0) == 0x80) {
      characters.back() += byte;
    } else {
      characters.emplace_back(1, byte);
    }
  }
  std::string text;
  for (std::size_t i = 0; i + 1 < count; ++i) text += characters[i % characters.size()];
  return text + "x";
}

}  // namespace quillora::test

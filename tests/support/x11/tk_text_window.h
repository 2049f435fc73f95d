#pragma once

// Starts tk_text_window.tcl (next to this header) under `wish` and talks to it: a real X client
// with a focused entry or text widget whose contents a test can read back.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef QUILLORA_SOURCE_DIR
#error "QUILLORA_SOURCE_DIR must name the source tree"
#endif

#include "support/x11/text_target.h"

namespace quillora::test {

class TkTextWindow : public ProtocolTextTarget {
 public:
  enum class Kind { Entry, Text };

  explicit TkTextWindow(Kind kind = Kind::Entry, const std::string& title = "Quillora Test Target")
      : ProtocolTextTarget(command(kind, title)) {
    set_window_id(top_level(window_id()));
  }

  void set_title(const std::string& title) { expect_ok(process().command("title " + title)); }
  // The wrapper window Tk puts around the top level; it carries WM_PROTOCOLS.
  std::string wrapper_id() {
    const std::string line = process().command("wrapper");
    if (line.rfind("WRAPPER ", 0) != 0) throw std::runtime_error("unexpected answer: " + line);
    return line.substr(8);
  }

 private:
  static std::vector<std::string> command(Kind kind, const std::string& title) {
    std::string script = QUILLORA_SOURCE_DIR;
    script += "/tests/support/x11/tk_text_window.tcl";
    return {"wish", script, "-widget", kind == Kind::Text ? "text" : "entry", "-title", title};
  }

  // Tk names an inner window as its frame when no window manager runs; the window that carries
  // the title (and that xdotool should address) is the one right below the root.
  static std::string top_level(std::string id) {
    for (int depth = 0; depth < 4; ++depth) {
      FILE* pipe = popen(("xwininfo -children -id " + id + " 2>/dev/null").c_str(), "r");
      if (!pipe) break;
      std::string output;
      char chunk[4096];
      size_t n = 0;
      while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
      pclose(pipe);
      const auto field = [&](const std::string& name) {
        const auto at = output.find(name);
        if (at == std::string::npos) return std::string();
        const auto start = at + name.size();
        return output.substr(start, output.find_first_of(" \n", start) - start);
      };
      const std::string root = field("Root window id: ");
      const std::string parent = field("Parent window id: ");
      if (parent.empty() || parent == root) break;
      id = parent;
    }
    return id;
  }
};

}  // namespace quillora::test

#include "input/transcription_utils.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/logger_service.h"
#include "platform/window_title.h"

namespace quillora {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("utils.transcription_utils");
  return instance;
}

std::mutex g_platform_mutex;
TextInsertionPlatform& platform_slot() {
  static TextInsertionPlatform platform = default_text_insertion_platform();
  return platform;
}
TextInsertionPlatform platform() {
  std::lock_guard lock(g_platform_mutex);
  return platform_slot();
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = length > 0 && i + length <= text.size();
    char32_t value = length == 1 ? c : length == 2 ? (c & 0x1f) : length == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      valid = (next >> 6) == 2;
      value = (value << 6) | (next & 0x3f);
    }
    if (!valid) {
      out.push_back(0xfffd);  // a stray byte stands for one unknown character
      ++i;
      continue;
    }
    out.push_back(value);
    i += length;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// Unicode white space, as a text's strip() knows it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

std::u32string strip(std::u32string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && is_space(text[first])) ++first;
  while (last > first && is_space(text[last - 1])) --last;
  return std::u32string(text.substr(first, last - first));
}

bool blank(std::string_view text) { return strip(decode_utf8(text)).empty(); }

std::u32string collapse(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == U'\r' || text[i] == U'\n') {
      while (i < text.size() && (text[i] == U'\r' || text[i] == U'\n')) ++i;
      out.push_back(U' ');
    } else {
      out.push_back(text[i++]);
    }
  }
  return strip(out);
}

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

enum class PasteOutcome { Taken, HandledWithoutAsking, NotPasted };

// How long a paste may take at most when the application has shown that it handled the Ctrl+V
// without asking for the text yet: an application that asks does so while it handles it.
constexpr std::chrono::milliseconds kRequestAfterHandling{1000};

// Whether the application read the text for its paste after a Ctrl+V, or showed that it handled
// the Ctrl+V without asking for it, by `deadline`. An application that has begun to read it (a
// Chromium browser reads before its page pastes) is waited for until `deadline`.
PasteOutcome wait_for_paste(const ClipboardDeps& deps, KeyboardController& controller,
                            Clock::time_point deadline) {
  if (deps.wait_until_taken(std::min(left_until(deadline), std::chrono::milliseconds(200)))) {
    return PasteOutcome::Taken;
  }
  if (controller.keys_handled(left_until(deadline)) && !deps.asked()) {
    if (deps.wait_until_taken(kRequestAfterHandling)) return PasteOutcome::Taken;
    if (!deps.asked()) return PasteOutcome::HandledWithoutAsking;
  }
  return deps.wait_until_taken(left_until(deadline)) ? PasteOutcome::Taken : PasteOutcome::NotPasted;
}

void restore_now(const ClipboardDeps& deps, const std::string& backup) {
  try {
    deps.set_clipboard_text(backup);
    logger()->debug("📋 Original clipboard restored");
  } catch (const std::exception& error) {
    logger()->warn("⚠️ Failed to restore clipboard: {}", error.what());
  }
}

}  // namespace

KeyboardController::KeyboardController(std::unique_ptr<SyntheticInput> input)
    : _input(std::move(input)) {}

void KeyboardController::press(Key key) {
  if (const auto* vk = std::get_if<VirtualKey>(&key)) {
    _input->press(*vk == VirtualKey::VK_CONTROL  ? SpecialKey::Control
                  : *vk == VirtualKey::VK_RETURN ? SpecialKey::Return
                                                 : SpecialKey::Tab);
  } else {
    _input->press(std::get<char32_t>(key));
  }
}

void KeyboardController::release(Key key) {
  if (const auto* vk = std::get_if<VirtualKey>(&key)) {
    _input->release(*vk == VirtualKey::VK_CONTROL  ? SpecialKey::Control
                    : *vk == VirtualKey::VK_RETURN ? SpecialKey::Return
                                                   : SpecialKey::Tab);
  } else {
    _input->release(std::get<char32_t>(key));
  }
}

bool KeyboardController::press_paste_shortcut(bool at_position) {
  press(VirtualKey::VK_CONTROL);
  try {
    if (at_position) {
      if (!_input->press_at_position(U'v')) {
        release(VirtualKey::VK_CONTROL);
        return false;
      }
    } else {
      press(U'v');
    }
    release(U'v');
  } catch (...) {
    try {
      release(VirtualKey::VK_CONTROL);
    } catch (...) {
      // The first error is the one worth reporting.
    }
    throw;
  }
  release(VirtualKey::VK_CONTROL);
  return true;
}

void KeyboardController::type(std::u32string_view text, std::chrono::duration<double> pause) {
  struct EndOfText {
    SyntheticInput& input;
    ~EndOfText() { input.look_ahead({}); }
  } end_of_text{*_input};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    _input->look_ahead(text.substr(i));
    if (c == U'\n' || c == U'\r') {
      _input->tap(SpecialKey::Return);
    } else if (c == U'\t') {
      _input->tap(SpecialKey::Tab);
    } else {
      _input->tap(c);
    }
    if (pause > pause.zero()) std::this_thread::sleep_for(pause);
  }
  _input->check_typed();
}

std::string collapse_newlines(std::string_view text) { return encode_utf8(collapse(decode_utf8(text))); }

TextInsertionPlatform default_text_insertion_platform() {
  TextInsertionPlatform platform;
  platform.make_input = [] { return make_x11_synthetic_input(); };
  platform.clipboard = [] { return x11_clipboard(); };
  platform.window_title = [] { return foreground_window_title(); };
  return platform;
}

void set_text_insertion_platform(TextInsertionPlatform replacement) {
  std::lock_guard lock(g_platform_mutex);
  platform_slot() = std::move(replacement);
}

KeyboardControllerFactory _import_keyboard_deps() {
  const auto make_input = platform().make_input;
  std::unique_ptr<SyntheticInput> first;
  try {
    first = make_input();
  } catch (const SyntheticInputUnavailable&) {
    std::throw_with_nested(std::runtime_error(
        "Keyboard control dependencies are missing. Run the client in an X11 session whose "
        "server offers the XTEST extension (Debian package libxtst6)."));
  }
  // The first controller takes the connection opened here; any later one opens its own.
  auto held = std::make_shared<std::unique_ptr<SyntheticInput>>(std::move(first));
  return [held, make_input] {
    std::unique_ptr<SyntheticInput> input = *held ? std::move(*held) : make_input();
    return std::make_unique<KeyboardController>(std::move(input));
  };
}

ClipboardDeps _import_clipboard_deps() {
  static const char* const kMissing =
      "Clipboard control dependencies are missing. Run the client in an X11 session (clipboard "
      "through Xlib, keys through the XTEST extension, Debian packages libx11-6 and libxtst6).";
  const auto clipboard_factory = platform().clipboard;
  std::shared_ptr<Clipboard> clipboard;
  KeyboardControllerFactory make_controller;
  try {
    clipboard = clipboard_factory();
    make_controller = _import_keyboard_deps();
  } catch (const ClipboardUnavailable&) {
    std::throw_with_nested(std::runtime_error(kMissing));
  } catch (const std::runtime_error&) {
    std::throw_with_nested(std::runtime_error(kMissing));
  }
  ClipboardDeps deps;
  deps.get_clipboard_text = [clipboard] { return clipboard->get_text(); };
  deps.set_clipboard_text = [clipboard](const std::string& text) { clipboard->set_text(text); };
  deps.expect_paste_by = [clipboard](std::uint64_t application) { clipboard->expect_paste_by(application); };
  deps.wait_until_taken = [clipboard](std::chrono::milliseconds limit) {
    return clipboard->wait_until_taken(limit);
  };
  deps.asked = [clipboard] { return clipboard->asked(); };
  deps.restore_after_paste = [clipboard](const std::string& backup, std::chrono::milliseconds limit) {
    clipboard->restore_after_paste(backup, limit);
  };
  deps.make_controller = std::move(make_controller);
  return deps;
}

std::string get_clipboard_text() { return platform().clipboard()->get_text(); }

void set_clipboard_text(const std::string& text) { platform().clipboard()->set_text(text); }

std::string _get_foreground_window_title() {
  try {
    const std::string title = platform().window_title();
    return title.empty() ? "(no title)" : title;
  } catch (...) {
    return "(unknown)";
  }
}

bool type_text(std::string_view text, double typing_delay, bool replace_newlines) {
  if (blank(text)) {
    logger()->warn("⚠️ Type Text: Empty or whitespace-only text, skipping typing");
    return false;
  }
  try {
    auto controller = _import_keyboard_deps()();
    std::u32string characters = decode_utf8(text);
    if (replace_newlines) characters = collapse(characters);
    logger()->info("⌨️ Type Text: Typing {} characters at cursor position", characters.size());
    controller->type(characters, std::chrono::duration<double>(std::max(typing_delay, 0.0)));
    logger()->info("✅ Type Text: Successfully typed text");
    return true;
  } catch (const std::exception& error) {
    logger()->error("❌ Type Text: Failed to type text: {}", error.what());
    return false;
  }
}

bool paste_text(std::string_view text, bool replace_newlines) {
  if (blank(text)) {
    logger()->warn("⚠️ Paste Text: Empty text, skipping");
    return false;
  }
  std::string current(text);
  try {
    ClipboardDeps deps = _import_clipboard_deps();
    auto controller = deps.make_controller();
    if (replace_newlines) current = collapse_newlines(current);
    const std::string title = _get_foreground_window_title();
    logger()->info("📋 Paste Text: Attempting clipboard paste for {} characters → target: \"{}\"",
                   decode_utf8(current).size(), title);

    std::optional<std::string> backup;
    try {
      backup = deps.get_clipboard_text();
      logger()->debug("📋 Clipboard backup successful");
    } catch (const std::exception& error) {
      logger()->warn("⚠️ Failed to backup clipboard: {}", error.what());
    }

    deps.set_clipboard_text(current);
    logger()->debug("📋 Transcription copied to clipboard");

    const auto deadline = Clock::now() + platform().paste_limit;
    // An application that reads the clipboard as soon as it changes has done so once it has
    // handled the change; only a request after that answers the Ctrl+V.
    controller->keys_handled(left_until(deadline));
    deps.expect_paste_by(controller->focused_application());
    controller->press_paste_shortcut();
    logger()->debug("📋 Simulated Ctrl+V");

    // The user's text comes back once the application has read the transcription for its paste:
    // earlier, a paste slow to handle Ctrl+V would insert the user's text instead.
    std::optional<std::string> restore_error;
    if (backup) {
      try {
        deps.restore_after_paste(*backup, platform().paste_limit + platform().late_paste_limit);
      } catch (const std::exception& error) {
        restore_error = error.what();
      }
    }

    PasteOutcome outcome = wait_for_paste(deps, *controller, deadline);
    if (outcome == PasteOutcome::HandledWithoutAsking && controller->press_paste_shortcut(true)) {
      logger()->debug("📋 Simulated Ctrl+V on the V key's place");
      outcome = wait_for_paste(deps, *controller, Clock::now() + platform().paste_limit);
    }

    if (outcome == PasteOutcome::NotPasted) {
      // No typing instead: the application may still hold the Ctrl+V and paste later, so typed
      // text could arrive as well as a paste. The transcription stays offered for that paste, since
      // the user's own text must not be what it inserts.
      logger()->error(
          "❌ Paste Text: {} within {} ms of Ctrl+V; nothing was typed instead, since the paste may "
          "still come: the clipboard keeps the text for it for up to {} s",
          deps.asked() ? "The application did not read the text for its paste" : "No application asked for the text",
          platform().paste_limit.count(),
          std::chrono::duration_cast<std::chrono::seconds>(platform().late_paste_limit).count());
      return false;
    }
    if (outcome == PasteOutcome::HandledWithoutAsking) {
      // It has handled the Ctrl+V, so typed text cannot be followed by a late paste.
      if (backup) restore_now(deps, *backup);
      logger()->warn("⚠️ Paste failed (the application took Ctrl+V without asking for the text), falling back to typing");
      return type_text(current, 0.0, true);
    }
    if (restore_error) {
      logger()->warn("⚠️ Failed to restore clipboard: {}", *restore_error);
    } else if (backup) {
      logger()->debug("📋 Original clipboard restored");
    }
    logger()->info("✅ Paste Text: Successfully pasted via clipboard");
    return true;
  } catch (const std::exception& error) {
    logger()->warn("⚠️ Paste failed ({}), falling back to typing", error.what());
    return type_text(current, 0.0, true);
  }
}

}  // namespace quillora

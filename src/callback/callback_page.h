#pragma once

#include <string>

// The page that the loopback callback server shows the browser at the end of a sign-in. Its inline
// script reads the code (query) or the token pair (fragment) from its own address, removes query
// and fragment from the address bar, posts the result back to the same server together with the
// sign-in's state (query) and shows the outcome; without a state it posts nothing, and a post that
// does not reach the server is shown as a failure. The page sends no referrer and works when none
// of its outside addresses (logo, icon, fonts, web site) can be loaded.
namespace quillora {

// The outside addresses the page refers to; the built-in page takes them from the build settings.
struct CallbackPageAddresses {
  std::string website_url;      // redirect target after a result, also shown in the success text
  std::string icon_url;         // page icon (image/x-icon)
  std::string logo_url;         // logo at the top of the card
  std::string font_css_url;     // web-font style sheet ("Noto Sans")
  std::string font_css_host;    // preconnect hint for the style-sheet host
  std::string font_file_host;   // preconnect hint for the font host (cross-origin)
};

class CallbackTemplate {
 public:
  CallbackTemplate() = delete;

  // The page as UTF-8 bytes, built once from the build settings; the same bytes on every call.
  // Safe on any thread.
  static const std::string& get_callback_html();

  // The page for other addresses (values are escaped for their HTML and script contexts).
  static std::string render(const CallbackPageAddresses& addresses);

  // The addresses of the built-in page.
  static CallbackPageAddresses built_in_addresses();
};

}  // namespace quillora

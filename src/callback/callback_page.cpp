#include "callback/callback_page.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "quillora/build_config.h"

namespace quillora {
namespace {

// The page template. {{NAME}} marks are filled by render(); nothing of a request ever goes in.
// The referrer policy comes first so that not even the font and logo requests carry the address.
constexpr std::string_view PAGE_TEMPLATE = R"QPAGE(<!DOCTYPE html>
<html lang="en">
<head>
    <meta name="referrer" content="no-referrer">
    <title>Quillora Authentication</title>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <link rel="icon" type="image/x-icon" href="{{ICON_URL}}" referrerpolicy="no-referrer">
    <link rel="preconnect" href="{{FONT_CSS_HOST}}">
    <link rel="preconnect" href="{{FONT_FILE_HOST}}" crossorigin>
    <link rel="stylesheet" href="{{FONT_CSS_URL}}" referrerpolicy="no-referrer">
    <style>
        :root {
            --primary-color: #3498db;
            --success-color: #2ecc71;
            --error-color: #e74c3c;
            --light-gray: #f0f4f8;
            --dark-gray: #34495e;
            --text-gray: #555;
        }

        body {
            font-family: 'Noto Sans', sans-serif;
            display: flex;
            justify-content: center;
            align-items: center;
            min-height: 100vh;
            margin: 0;
            background: linear-gradient(135deg, #f5f7fa 0%, #c3cfe2 100%);
        }

        .auth-container {
            text-align: center;
            background: white;
            padding: 50px;
            border-radius: 12px;
            box-shadow: 0 8px 30px rgba(0, 0, 0, 0.12);
            max-width: 400px;
            width: 90%;
        }

        .logo {
            width: 80px;
            height: 80px;
            margin-bottom: 25px;
        }

        h2 {
            color: var(--dark-gray);
            font-size: 24px;
            font-weight: 600;
            margin-bottom: 15px;
        }

        #status {
            color: var(--text-gray);
            font-size: 16px;
            line-height: 1.5;
            min-height: 48px;
        }

        #status.success {
            color: var(--success-color);
        }

        #status.error {
            color: var(--error-color);
        }

        .spinner {
            width: 40px;
            height: 40px;
            border-radius: 50%;
            border: 4px solid var(--light-gray);
            border-top: 4px solid var(--primary-color);
            margin: 25px auto;
            animation: spin 1s linear infinite;
        }

        @keyframes spin {
            to {
                transform: rotate(360deg);
            }
        }
    </style>
</head>
<body>
    <div class="auth-container">
        <img class="logo" src="{{LOGO_URL}}" alt="Quillora Logo" referrerpolicy="no-referrer"
             onerror="this.style.visibility='hidden'">
        <h2>Authenticating...</h2>
        <p id="status">Please wait while we securely log you in.</p>
        <div id="spinner" class="spinner"></div>
    </div>
    <script>
        (function () {
            var WEBSITE_URL = {{WEBSITE_URL_JS}};
            var SUCCESS_TEXT = '✓ Success! Please return to Quillora. You will now be redirected to ' +
                WEBSITE_URL + ' in 5 seconds...';
            var FINISHED_TEXT = 'Authentication finished. You can now close this window.';
            var FAILED_TEXT = '❌ No authentication code received. Please try logging in again.';
            var NOT_RECEIVED_TEXT = '❌ Quillora did not receive the sign-in result. Please make sure Quillora ' +
                'is running and log in again from its window.';

            var params = new URLSearchParams(window.location.search);
            var code = params.get('code');
            // The sign-in's own state, which the client put into the address the auth service sends
            // the browser back to. Without it the result was not brought by the user's own sign-in.
            var state = params.get('state');
            var fragment = new URLSearchParams(window.location.hash.substring(1));
            var accessToken = fragment.get('access_token');
            var refreshToken = fragment.get('refresh_token');

            var heading = document.querySelector('h2');
            var statusElement = document.getElementById('status');
            var spinner = document.getElementById('spinner');

            function hideSpinner() {
                spinner.style.display = 'none';
            }

            function updateStatus(message, isError) {
                statusElement.textContent = message;
                statusElement.className = isError ? 'error' : 'success';
                hideSpinner();
            }

            function closeWindow() {
                setTimeout(function () {
                    window.location.href = WEBSITE_URL;
                }, 5000);
            }

            // The query and the fragment (the state, a code or tokens, an error) leave the address
            // bar and the history entry before anything is posted, whatever the outcome, so neither
            // a reload nor a later visit can see them.
            function scrubAddress() {
                try {
                    window.history.replaceState(null, '', window.location.pathname);
                } catch (e) {
                    // Nothing to do: the post still works.
                }
            }

            function post(path, body) {
                return fetch(path, {
                    method: 'POST',
                    headers: { 'Content-Type': 'application/json' },
                    body: JSON.stringify(body),
                    cache: 'no-store',
                    credentials: 'omit',
                    referrerPolicy: 'no-referrer'
                });
            }

            // The result never reached the client (it has gone, or refused the connection), so the
            // sign-in is still open there: the page stays, saying so and how to try again.
            function showNotReceived(error) {
                console.error('Error:', error);
                heading.textContent = 'Authentication Failed';
                updateStatus(NOT_RECEIVED_TEXT, true);
            }

            scrubAddress();

            if (code && state) {
                post('/auth/exchange', { code: code, state: state })
                    .then(function (response) { return response.json(); })
                    .then(function (data) {
                        heading.textContent = 'Authentication Complete';
                        if (data && data.status === 'success') {
                            updateStatus(SUCCESS_TEXT);
                        } else {
                            updateStatus(FINISHED_TEXT);
                        }
                        closeWindow();
                    })
                    .catch(showNotReceived);
            } else if (!code && accessToken && refreshToken && state) {
                post('/auth/tokens', { access_token: accessToken, refresh_token: refreshToken, state: state })
                    .then(function (response) {
                        // The reply tells whether the pair was adopted; only then is it a success.
                        heading.textContent = 'Authentication Complete';
                        updateStatus(response.ok ? SUCCESS_TEXT : FINISHED_TEXT);
                        closeWindow();
                    })
                    .catch(showNotReceived);
            } else {
                heading.textContent = 'Authentication Failed';
                updateStatus(FAILED_TEXT, true);
            }
        })();
    </script>
</body>
</html>
)QPAGE";

std::string html_attribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JavaScript string literal that cannot end the script element.
std::string script_string(std::string_view value) {
  const std::string quoted = nlohmann::json(std::string(value)).dump(-1, ' ', true,
                                                                      nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else {
      out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view mark, const std::string& value) {
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
}

}  // namespace

CallbackPageAddresses CallbackTemplate::built_in_addresses() {
  return CallbackPageAddresses{
      build_config::WEBSITE_URL,          build_config::CALLBACK_ICON_URL,
      build_config::CALLBACK_LOGO_URL,    build_config::CALLBACK_FONT_CSS_URL,
      build_config::CALLBACK_FONT_CSS_HOST, build_config::CALLBACK_FONT_FILE_HOST,
  };
}

std::string CallbackTemplate::render(const CallbackPageAddresses& addresses) {
  std::string page(PAGE_TEMPLATE);
  replace_all(page, "{{WEBSITE_URL_JS}}", script_string(addresses.website_url));
  replace_all(page, "{{ICON_URL}}", html_attribute(addresses.icon_url));
  replace_all(page, "{{LOGO_URL}}", html_attribute(addresses.logo_url));
  replace_all(page, "{{FONT_CSS_URL}}", html_attribute(addresses.font_css_url));
  replace_all(page, "{{FONT_CSS_HOST}}", html_attribute(addresses.font_css_host));
  replace_all(page, "{{FONT_FILE_HOST}}", html_attribute(addresses.font_file_host));
  return page;
}

const std::string& CallbackTemplate::get_callback_html() {
  static const std::string page = render(built_in_addresses());
  return page;
}

}  // namespace quillora

#pragma once

// Visits of the callback page in Debian's chromium, driven by playwright-core
// (tests/tools/callback-browser/visit.mjs), and the texts the page shows.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "quillora/build_config.h"
#include "support/process.h"

namespace quillora::testing {

inline const std::string SUCCESS_TEXT =
    std::string("\u2713 Success! Please return to Quillora. You will now be redirected to ") +
    build_config::WEBSITE_URL + " in 5 seconds...";
inline const std::string FINISHED_TEXT = "Authentication finished. You can now close this window.";
inline const std::string FAILED_TEXT = "\u274C No authentication code received. Please try logging in again.";
inline const std::string NOT_RECEIVED_TEXT =
    "\u274C Quillora did not receive the sign-in result. Please make sure Quillora is running and log in again "
    "from its window.";

// One options object gives one result object, an array of them the array of results (one browser
// for all of them).
inline nlohmann::json visit(const nlohmann::json& options) {
  const std::filesystem::path tool = std::filesystem::path(QUILLORA_SOURCE_DIR) / "tests/tools/callback-browser";
  const std::string out = test::run_command("cd " + test::shell_quote(tool.string()) + " && node visit.mjs " +
                                            test::shell_quote(options.dump()) + " 2>&1");
  const auto line_start = out.find_last_of('\n', out.size() > 1 ? out.size() - 2 : 0);
  const std::string last = line_start == std::string::npos ? out : out.substr(line_start + 1);
  const nlohmann::json parsed = nlohmann::json::parse(last, nullptr, false);
  if (parsed.is_discarded() || parsed.type() != options.type()) {
    ADD_FAILURE() << "the browser run gave no result:\n" << out;
    return options.is_array() ? nlohmann::json::array() : nlohmann::json::object();
  }
  return parsed;
}

// The POST requests a visit made.
inline std::vector<nlohmann::json> posts(const nlohmann::json& result) {
  std::vector<nlohmann::json> out;
  for (const auto& request : result.value("requests", nlohmann::json::array())) {
    if (request.value("method", "") == "POST") out.push_back(request);
  }
  return out;
}

// The state in an address the server gave for a sign-in.
inline std::string state_of(const std::string& address) { return address.substr(address.find("?state=") + 7); }

}  // namespace quillora::testing

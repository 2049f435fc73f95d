#pragma once

// The test tools that come from the npm registry. scripts/install-test-tools installs them into
// tests/tools/<tool>/node_modules; the build does not, so a test that needs one says how to get it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quillora::test {

// Success when `package` is installed for tests/tools/<tool>; otherwise the one message that
// every test needing a missing tool fails with.
inline ::testing::AssertionResult npm_test_tool_installed(const std::string& tool, const std::string& package) {
  const std::filesystem::path installed =
      std::filesystem::path(QUILLORA_SOURCE_DIR) / "tests/tools" / tool / "node_modules" / package / "package.json";
  if (std::filesystem::exists(installed)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the test tools from npm are not installed (" << package
                                       << " is missing from tests/tools/" << tool
                                       << "): run scripts/install-test-tools";
}

}  // namespace quillora::test

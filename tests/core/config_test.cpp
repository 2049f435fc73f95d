#include <gtest/gtest.h>

#include "core/config.h"
#include "core/logger_service.h"
#include "core/version.h"
#include "core_test_util.h"

namespace quillora {
namespace {

using detail::ConfigValues;

ConfigValues configured() {
  return ConfigValues{"https://abc.supabase.co", "eyJ.key.sig", "http://localhost:8000",
                      "https://staging.example.org", "https://api.example.org", "prod", false};
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { QuilloraLogger::setup_with(spdlog::level::debug, true, false); }
};

TEST_F(ConfigTest, VersionConstantsAndRepositoryAddresses) {
  EXPECT_STREQ(APP_VERSION, "0.2.1");
  EXPECT_STREQ(APP_CHANNEL, "stable");
  EXPECT_STREQ(APP_NAME, "quillora");
  EXPECT_STREQ(APP_DATA_DIR_NAME, "Quillora");
  EXPECT_FALSE(ALLOW_PRERELEASE_UPDATES);
  EXPECT_EQ(UPDATE_CHECK_INTERVAL_HOURS, 6);
  const std::string metadata = METADATA_BASE_URL;
  const std::string targets = TARGET_BASE_URL;
  EXPECT_EQ(metadata, std::string(build_config::UPDATE_BASE_URL) + "/updates/stable/metadata/");
  EXPECT_EQ(targets, std::string(build_config::UPDATE_BASE_URL) + "/updates/stable/targets/");
}

struct BackendCase {
  bool packaged;
  std::string default_environment;
  std::string expected_url;
  std::string expected_log;
};

TEST_F(ConfigTest, BackendAddressPerEnvironment) {
  const std::vector<BackendCase> cases = {
      {false, "prod", "https://api.example.org",
       "[INFO] [quillora.config] Using backend URL: https://api.example.org (environment: prod)\n"},
      {false, "staging", "https://staging.example.org",
       "[INFO] [quillora.config] Using backend URL: https://staging.example.org (environment: staging)\n"},
      {false, "dev", "http://localhost:8000",
       "[INFO] [quillora.config] Using backend URL: http://localhost:8000 (environment: dev)\n"},
      {false, "Prod", "http://localhost:8000",
       "[INFO] [quillora.config] Using backend URL: http://localhost:8000 (environment: Prod)\n"},
      {false, "qa", "http://localhost:8000",
       "[INFO] [quillora.config] Using backend URL: http://localhost:8000 (environment: qa)\n"},
      {true, "staging", "https://api.example.org",
       "[INFO] [quillora.config] Using backend URL: https://api.example.org (environment: prod)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_environment + (c.packaged ? " packaged" : ""));
    ConfigValues values = configured();
    values.packaged_build = c.packaged;
    values.default_environment = c.default_environment;
    test::StderrCapture capture;
    EXPECT_EQ(detail::get_backend_url(values), c.expected_url);
    const std::string logged = capture.text();
    EXPECT_TRUE(logged.ends_with(c.expected_log)) << logged;
    // Only the packaged executable announces itself, on a line of its own before the address.
    const auto lines = std::count(logged.begin(), logged.end(), '\n');
    EXPECT_EQ(lines, c.packaged ? 2 : 1) << logged;
    EXPECT_EQ(detail::get_environment(values), c.packaged ? "prod" : c.default_environment);
  }
}

struct ValidateCase {
  std::string name;
  ConfigValues values;
  bool expected;
  std::string expected_error;  // the one line logged, empty for none
};

TEST_F(ConfigTest, ValidationStopsAtTheFirstPlaceholderOrUnusableValue) {
  ConfigValues both = configured();
  both.supabase_url = SUPABASE_URL_PLACEHOLDER;
  both.supabase_anon_key = SUPABASE_ANON_KEY_PLACEHOLDER;
  ConfigValues key = configured();
  key.supabase_anon_key = SUPABASE_ANON_KEY_PLACEHOLDER;
  ConfigValues prod = configured();
  prod.backend_url_prod = BACKEND_URL_PROD_PLACEHOLDER;
  ConfigValues dev = prod;
  dev.default_environment = "dev";
  ConfigValues staging = prod;
  staging.default_environment = "staging";
  ConfigValues packaged = dev;
  packaged.packaged_build = true;
  const auto with = [](auto change) {
    ConfigValues values = configured();
    change(values);
    return values;
  };

  const std::vector<ValidateCase> cases = {
      {"configured", configured(), true, ""},
      {"url and key", both, false,
       "[ERROR] [quillora.config] SUPABASE_URL must be configured with your actual Supabase project URL\n"},
      {"key", key, false,
       "[ERROR] [quillora.config] SUPABASE_ANON_KEY must be configured with your actual Supabase anon key\n"},
      {"prod address", prod, false,
       "[ERROR] [quillora.config] BACKEND_URL_PROD must be configured with your actual production API URL\n"},
      {"prod placeholder in dev", dev, true, ""},
      {"prod placeholder in staging", staging, true, ""},
      {"prod placeholder packaged", packaged, false,
       "[ERROR] [quillora.config] BACKEND_URL_PROD must be configured with your actual production API URL\n"},
      {"auth address not an address", with([](ConfigValues& v) { v.supabase_url = "htp:/not a url"; }), false,
       "[ERROR] [quillora.config] QUILLORA_SUPABASE_URL must be an http:// or https:// address, not \"htp:/not a "
       "url\"\n"},
      {"auth address and key empty", with([](ConfigValues& v) { v.supabase_url = v.supabase_anon_key = ""; }), false,
       "[ERROR] [quillora.config] QUILLORA_SUPABASE_URL must be an http:// or https:// address, not \"\"\n"},
      {"auth address with a blank", with([](ConfigValues& v) { v.supabase_url = "https://abc .supabase.co"; }), false,
       "[ERROR] [quillora.config] QUILLORA_SUPABASE_URL must be an http:// or https:// address, not "
       "\"https://abc .supabase.co\"\n"},
      {"key empty", with([](ConfigValues& v) { v.supabase_anon_key = ""; }), false,
       "[ERROR] [quillora.config] QUILLORA_SUPABASE_ANON_KEY is empty: it must be the auth project's anonymous key\n"},
      {"prod address without a scheme", with([](ConfigValues& v) { v.backend_url_prod = "api.example.org"; }), false,
       "[ERROR] [quillora.config] QUILLORA_BACKEND_URL_PROD must be an http:// or https:// address, not "
       "\"api.example.org\"\n"},
      {"dev address in dev", with([](ConfigValues& v) {
         v.default_environment = "dev";
         v.backend_url_dev = "ftp://localhost:8000";
       }),
       false,
       "[ERROR] [quillora.config] QUILLORA_BACKEND_URL_DEV must be an http:// or https:// address, not "
       "\"ftp://localhost:8000\"\n"},
      {"only the address in use counts", with([](ConfigValues& v) { v.backend_url_staging = v.backend_url_dev = ""; }),
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StderrCapture capture;
    EXPECT_EQ(detail::validate_config(c.values), c.expected);
    const std::string logged = capture.text();
    if (c.expected_error.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_TRUE(logged.ends_with(c.expected_error)) << logged;
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    }
  }
}

TEST_F(ConfigTest, UnconfiguredBuildIsRefusedAndBuiltInValuesAreUsed) {
  const ConfigValues built_in = detail::built_in_config();
  EXPECT_EQ(built_in.supabase_url, SUPABASE_URL);
  EXPECT_EQ(built_in.default_environment, DEFAULT_ENVIRONMENT);
  EXPECT_EQ(is_packaged_build(), build_config::PACKAGED_BUILD);
  EXPECT_EQ(is_production(), get_environment() == "prod");
  const bool placeholders = std::string(SUPABASE_URL) == SUPABASE_URL_PLACEHOLDER ||
                            std::string(SUPABASE_ANON_KEY) == SUPABASE_ANON_KEY_PLACEHOLDER ||
                            (is_production() && std::string(BACKEND_URL_PROD) == BACKEND_URL_PROD_PLACEHOLDER);
  EXPECT_EQ(validate_config(), !placeholders);
}

}  // namespace
}  // namespace quillora

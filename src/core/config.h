#pragma once

#include <string>

#include "quillora/build_config.h"

// Build-time configuration: environment, backend addresses, auth project, log-file switch.
namespace quillora {

inline constexpr const char* SUPABASE_URL = build_config::SUPABASE_URL;
inline constexpr const char* SUPABASE_ANON_KEY = build_config::SUPABASE_ANON_KEY;
inline constexpr const char* BACKEND_URL_DEV = build_config::BACKEND_URL_DEV;
inline constexpr const char* BACKEND_URL_STAGING = build_config::BACKEND_URL_STAGING;
inline constexpr const char* BACKEND_URL_PROD = build_config::BACKEND_URL_PROD;
inline constexpr const char* DEFAULT_ENVIRONMENT = build_config::DEFAULT_ENVIRONMENT;
inline constexpr bool SAVE_LOGS = build_config::SAVE_LOGS;

// The configuration template's placeholders; a build that still carries them is refused.
inline constexpr const char* SUPABASE_URL_PLACEHOLDER = build_config::SUPABASE_URL_PLACEHOLDER;
inline constexpr const char* SUPABASE_ANON_KEY_PLACEHOLDER = build_config::SUPABASE_ANON_KEY_PLACEHOLDER;
inline constexpr const char* BACKEND_URL_PROD_PLACEHOLDER = build_config::BACKEND_URL_PROD_PLACEHOLDER;

// "prod" for the packaged executable, DEFAULT_ENVIRONMENT otherwise. Logs nothing.
std::string get_environment();
bool is_packaged_build();
bool is_production();
// The transcription backend address of this run's environment (no trailing slash).
std::string get_backend_url();
// False (with one error line) when a required value still holds its template placeholder, the auth
// key is empty, or the auth or the backend address in use is not an http(s) address.
bool validate_config();

namespace detail {

// The inputs of the functions above, so that other configurations can be exercised.
struct ConfigValues {
  std::string supabase_url;
  std::string supabase_anon_key;
  std::string backend_url_dev;
  std::string backend_url_staging;
  std::string backend_url_prod;
  std::string default_environment;
  bool packaged_build = false;
};

ConfigValues built_in_config();
std::string get_environment(const ConfigValues& values);
std::string get_backend_url(const ConfigValues& values);
bool validate_config(const ConfigValues& values);

}  // namespace detail
}  // namespace quillora

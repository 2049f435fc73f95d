#include "core/config.h"

#include "core/logger_service.h"

namespace quillora {
namespace detail {

ConfigValues built_in_config() {
  return ConfigValues{SUPABASE_URL,     SUPABASE_ANON_KEY,   BACKEND_URL_DEV,
                      BACKEND_URL_STAGING, BACKEND_URL_PROD, DEFAULT_ENVIRONMENT,
                      build_config::PACKAGED_BUILD};
}

std::string get_environment(const ConfigValues& values) {
  return values.packaged_build ? std::string("prod") : values.default_environment;
}

std::string get_backend_url(const ConfigValues& values) {
  auto logger = getLogger("quillora.config");
  const std::string environment = get_environment(values);
  if (values.packaged_build) {
    logger->info("Packaged build detected, using production environment");
  }
  std::string url;
  if (environment == "prod") {
    url = values.backend_url_prod;
  } else if (environment == "staging") {
    url = values.backend_url_staging;
  } else {
    url = values.backend_url_dev;
  }
  logger->info("Using backend URL: {} (environment: {})", url, environment);
  return url;
}

bool validate_config(const ConfigValues& values) {
  auto logger = getLogger("quillora.config");
  if (values.supabase_url == SUPABASE_URL_PLACEHOLDER) {
    logger->error("SUPABASE_URL must be configured with your actual Supabase project URL");
    return false;
  }
  if (values.supabase_anon_key == SUPABASE_ANON_KEY_PLACEHOLDER) {
    logger->error("SUPABASE_ANON_KEY must be configured with your actual Supabase anon key");
    return false;
  }
  if (get_environment(values) == "prod" && values.backend_url_prod == BACKEND_URL_PROD_PLACEHOLDER) {
    logger->error("BACKEND_URL_PROD must be configured with your actual production API URL");
    return false;
  }
  return true;
}

}  // namespace detail

std::string get_environment() { return detail::get_environment(detail::built_in_config()); }

bool is_packaged_build() { return build_config::PACKAGED_BUILD; }

bool is_production() { return get_environment() == "prod"; }

std::string get_backend_url() { return detail::get_backend_url(detail::built_in_config()); }

bool validate_config() { return detail::validate_config(detail::built_in_config()); }

}  // namespace quillora

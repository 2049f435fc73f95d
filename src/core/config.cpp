#include "core/config.h"

#include <QString>
#include <QUrl>

#include "core/logger_service.h"

namespace quillora {
namespace detail {

namespace {

bool is_http_address(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
         !url.host().isEmpty();
}

// The backend address of an environment and the CMake variable that sets it; an unknown
// environment takes the dev address.
struct Backend {
  std::string url;
  const char* setting;
};

Backend backend_of(const ConfigValues& values, const std::string& environment) {
  if (environment == "prod") return {values.backend_url_prod, "QUILLORA_BACKEND_URL_PROD"};
  if (environment == "staging") return {values.backend_url_staging, "QUILLORA_BACKEND_URL_STAGING"};
  return {values.backend_url_dev, "QUILLORA_BACKEND_URL_DEV"};
}

}  // namespace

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
  const std::string url = backend_of(values, environment).url;
  logger->info("Using backend URL: {} (environment: {})", url, environment);
  return url;
}

// Besides the placeholders, values that no request could use are refused here, each with one line
// that names the CMake variable to correct, instead of failing later with a bare library error.
bool validate_config(const ConfigValues& values) {
  auto logger = getLogger("quillora.config");
  if (values.supabase_url == SUPABASE_URL_PLACEHOLDER) {
    logger->error("SUPABASE_URL must be configured with your actual Supabase project URL");
    return false;
  }
  if (!is_http_address(values.supabase_url)) {
    logger->error("QUILLORA_SUPABASE_URL must be an http:// or https:// address, not \"{}\"", values.supabase_url);
    return false;
  }
  if (values.supabase_anon_key == SUPABASE_ANON_KEY_PLACEHOLDER) {
    logger->error("SUPABASE_ANON_KEY must be configured with your actual Supabase anon key");
    return false;
  }
  if (values.supabase_anon_key.empty()) {
    logger->error("QUILLORA_SUPABASE_ANON_KEY is empty: it must be the auth project's anonymous key");
    return false;
  }
  const std::string environment = get_environment(values);
  if (environment == "prod" && values.backend_url_prod == BACKEND_URL_PROD_PLACEHOLDER) {
    logger->error("BACKEND_URL_PROD must be configured with your actual production API URL");
    return false;
  }
  const Backend backend = backend_of(values, environment);
  if (!is_http_address(backend.url)) {
    logger->error("{} must be an http:// or https:// address, not \"{}\"", backend.setting, backend.url);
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

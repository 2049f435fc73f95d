// The client with a test configuration: the same start-up, window and wiring as `quillora`, with
// the auth service, backend and update repository on loopback addresses that the test names in the
// environment (a build's own configuration is fixed when it is compiled).
//   QUILLORA_TEST_CONFIG=unconfigured   the configuration template's placeholders
//   QUILLORA_TEST_AUTH_URL, QUILLORA_TEST_BACKEND_URL, QUILLORA_TEST_UPDATE_URL (a repository served
//   with metadata/ and targets/ at its root)
//   QUILLORA_TEST_TYPE_FIFO   a FIFO: each line written to it is typed into the focused application
//   by the client's own typing, as a dictation with the typewriter method types its text

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/startup.h"
#include "core/config.h"
#include "input/transcription_utils.h"
#include "updater/client.h"

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// On a thread of its own, like the transcription worker that types a dictation.
void type_lines_written_to(const std::string& fifo) {
  for (;;) {
    std::ifstream lines(fifo);  // waits for a writer
    if (!lines) return;
    for (std::string line; std::getline(lines, line);) quillora::type_text(line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillora;
  const bool unconfigured = env_or("QUILLORA_TEST_CONFIG", "") == "unconfigured";
  // Port 9 (discard) on loopback: nothing listens there in the tests that do not name a service.
  const std::string auth_url = env_or("QUILLORA_TEST_AUTH_URL", "http://127.0.0.1:9");
  const std::string backend_url = env_or("QUILLORA_TEST_BACKEND_URL", "http://127.0.0.1:9");
  const std::string update_url = env_or("QUILLORA_TEST_UPDATE_URL", "http://127.0.0.1:9");

  detail::ConfigValues values;
  values.supabase_url = unconfigured ? SUPABASE_URL_PLACEHOLDER : auth_url;
  values.supabase_anon_key = unconfigured ? SUPABASE_ANON_KEY_PLACEHOLDER : "test-anon-key";
  values.backend_url_dev = backend_url;
  values.backend_url_staging = backend_url;
  values.backend_url_prod = unconfigured ? BACKEND_URL_PROD_PLACEHOLDER : backend_url;
  values.default_environment = "prod";

  auto update_options = [update_url] {
    TufUpdateServiceOptions options;
    options.metadata_base_url = update_url + "/metadata/";
    options.target_base_url = update_url + "/targets/";
    return options;
  };

  if (const std::string fifo = env_or("QUILLORA_TEST_TYPE_FIFO", ""); !fifo.empty()) {
    std::thread(type_lines_written_to, fifo).detach();
  }

  ClientEnvironment environment;
  environment.validate_config = [values] { return detail::validate_config(values); };
  environment.make_smoke_test_service = [update_options]() -> std::unique_ptr<UpdateService> {
    return std::make_unique<TufUpdateService>(update_options());
  };
  environment.window.make_auth_service = [values] {
    AuthServiceOptions options = AuthServiceOptions::from_build_config();
    options.supabase_url = values.supabase_url;
    options.supabase_key = values.supabase_anon_key;
    return std::make_unique<AuthService>(std::move(options));
  };
  environment.window.backend_url = [values] { return detail::get_backend_url(values); };
  environment.window.make_update_service = [update_options]() -> std::shared_ptr<UpdateService> {
    return std::make_shared<TufUpdateService>(update_options());
  };
  return client_main(argc, argv, std::move(environment));
}

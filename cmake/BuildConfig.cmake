# Build-time configuration. The defaults are the configuration template's placeholders, so a build
# that nobody configured is refused at start-up by validate_config. Real values are passed with -D.
set(QUILLORA_SUPABASE_URL_PLACEHOLDER "https://your-project.supabase.co")
set(QUILLORA_SUPABASE_ANON_KEY_PLACEHOLDER "your-anon-key-here")
set(QUILLORA_BACKEND_URL_PROD_PLACEHOLDER "https://your-production-api.example.com")
set(QUILLORA_SUPABASE_URL "${QUILLORA_SUPABASE_URL_PLACEHOLDER}" CACHE STRING "Hosted auth project address")
set(QUILLORA_SUPABASE_ANON_KEY "${QUILLORA_SUPABASE_ANON_KEY_PLACEHOLDER}" CACHE STRING "Hosted auth project anonymous key")
set(QUILLORA_BACKEND_URL_DEV "http://localhost:8000" CACHE STRING "Transcription backend, dev environment")
set(QUILLORA_BACKEND_URL_STAGING "https://your-staging-api.example.com" CACHE STRING "Transcription backend, staging environment")
set(QUILLORA_BACKEND_URL_PROD "${QUILLORA_BACKEND_URL_PROD_PLACEHOLDER}" CACHE STRING "Transcription backend, prod environment")
set(QUILLORA_DEFAULT_ENVIRONMENT "prod" CACHE STRING "Environment of a run that is not the packaged executable")
set(QUILLORA_UPDATE_BASE_URL "https://updates.example.com" CACHE STRING "Update server address, without a trailing slash")
# Outside addresses of the sign-in callback page (the page works when none of them loads).
set(QUILLORA_WEBSITE_URL "https://www.quillora.com" CACHE STRING "Maker's web site: callback page redirect target")
set(QUILLORA_CALLBACK_ICON_URL "https://www.quillora.com/favicon.ico" CACHE STRING "Callback page icon")
set(QUILLORA_CALLBACK_LOGO_URL "https://www.quillora.com/quilloralogo-256px.png" CACHE STRING "Callback page logo")
set(QUILLORA_CALLBACK_FONT_CSS_URL "https://fonts.googleapis.com/css2?family=Noto+Sans:ital,wght@0,100..900;1,100..900&display=swap" CACHE STRING "Callback page web-font style sheet")
set(QUILLORA_CALLBACK_FONT_CSS_HOST "https://fonts.googleapis.com" CACHE STRING "Callback page web-font style-sheet host")
set(QUILLORA_CALLBACK_FONT_FILE_HOST "https://fonts.gstatic.com" CACHE STRING "Callback page web-font font host")
option(QUILLORA_SAVE_LOGS "Also write the log file" OFF)
option(QUILLORA_PACKAGED_BUILD "This build is the packaged (installed) executable" OFF)

foreach(switch SAVE_LOGS PACKAGED_BUILD)
  if(QUILLORA_${switch})
    set(QUILLORA_${switch}_BOOL true)
  else()
    set(QUILLORA_${switch}_BOOL false)
  endif()
endforeach()

set(QUILLORA_CONFIG_HEADER_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in
  ${QUILLORA_CONFIG_HEADER_DIR}/quillora/build_config.h @ONLY)

add_library(quillora_build_config INTERFACE)
target_include_directories(quillora_build_config INTERFACE ${QUILLORA_CONFIG_HEADER_DIR})

# CMake says nothing about a QUILLORA_ entry of a configuration file (-C) that the project never
# reads, so a misspelt setting would pass unnoticed. These are all the settings of the project.
set(QUILLORA_SETTINGS
  SUPABASE_URL SUPABASE_ANON_KEY BACKEND_URL_DEV BACKEND_URL_STAGING BACKEND_URL_PROD DEFAULT_ENVIRONMENT
  UPDATE_BASE_URL WEBSITE_URL CALLBACK_ICON_URL CALLBACK_LOGO_URL CALLBACK_FONT_CSS_URL CALLBACK_FONT_CSS_HOST
  CALLBACK_FONT_FILE_HOST SAVE_LOGS PACKAGED_BUILD TRUSTED_ROOT_JSON
  KEYFILE_APP_ID KEYFILE_SALT_TEXT KEYFILE_FINGERPRINT_PREFIX
  WERROR SANITIZE SANITIZE_THREAD BUILD_TESTS BUILD_BENCHMARKS NODE_EXECUTABLE UPDATER_NODE APP_NODE)
get_cmake_property(cache_entries CACHE_VARIABLES)
foreach(entry IN LISTS cache_entries)
  if(entry MATCHES "^QUILLORA_(.*)$" AND NOT CMAKE_MATCH_1 IN_LIST QUILLORA_SETTINGS)
    message(WARNING "${entry} is not a setting of Quillora and has no effect (misspelt?)")
  endif()
endforeach()

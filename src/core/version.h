#pragma once

#include "quillora/build_config.h"

// Version constants, fixed when the client is built.
namespace quillora {

inline constexpr const char* APP_VERSION = "0.2.1";
inline constexpr const char* APP_CHANNEL = "stable";
inline constexpr const char* APP_NAME = "quillora";
inline constexpr const char* APP_DATA_DIR_NAME = "Quillora";
inline constexpr bool ALLOW_PRERELEASE_UPDATES = false;
inline constexpr int UPDATE_CHECK_INTERVAL_HOURS = 6;

// Update repository addresses; both end with a slash. "stable" is part of the path as written,
// not derived from APP_CHANNEL.
inline constexpr const char* METADATA_BASE_URL = build_config::METADATA_BASE_URL;
inline constexpr const char* TARGET_BASE_URL = build_config::TARGET_BASE_URL;

}  // namespace quillora

#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quillora::tuf {

// OLPC canonical JSON, the byte form that signatures cover: no whitespace, object members sorted by
// the UTF-8 bytes of their names, integers only, and inside strings only '"' and '\' escaped (every
// other byte is written as it is). Throws TufError(malformed) for a number that is not an integer.
std::string canonical_json(const nlohmann::ordered_json& value);

}  // namespace quillora::tuf

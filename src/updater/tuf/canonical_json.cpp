#include "updater/tuf/canonical_json.h"

#include "updater/tuf/errors.h"

#include <algorithm>
#include <vector>

namespace quillora::tuf {
namespace {

void append_string(std::string& out, const std::string& text) {
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

void append(std::string& out, const nlohmann::ordered_json& value) {
    using Type = nlohmann::ordered_json::value_t;
    switch (value.type()) {
    case Type::null:
        out += "null";
        break;
    case Type::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case Type::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        break;
    case Type::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        break;
    case Type::string:
        append_string(out, value.get_ref<const std::string&>());
        break;
    case Type::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first) out.push_back(',');
            first = false;
            append(out, item);
        }
        out.push_back(']');
        break;
    }
    case Type::object: {
        std::vector<const std::string*> keys;
        keys.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
        // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics),
        // which for UTF-8 is code-point order.
        std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        out.push_back('{');
        bool first = true;
        for (const std::string* key : keys) {
            if (!first) out.push_back(',');
            first = false;
            append_string(out, *key);
            out.push_back(':');
            append(out, value.at(*key));
        }
        out.push_back('}');
        break;
    }
    case Type::number_float:
        throw TufError(FailureReason::malformed, "Canonical JSON has no floating-point numbers");
    case Type::binary:
    case Type::discarded:
        throw TufError(FailureReason::malformed, "Value cannot be written as canonical JSON");
    }
}

}  // namespace

std::string canonical_json(const nlohmann::ordered_json& value) {
    std::string out;
    append(out, value);
    return out;
}

const char* to_string(FailureReason reason) noexcept {
    switch (reason) {
    case FailureReason::transport: return "transport";
    case FailureReason::length_exceeded: return "length_exceeded";
    case FailureReason::malformed: return "malformed";
    case FailureReason::unsigned_metadata: return "unsigned_metadata";
    case FailureReason::bad_version: return "bad_version";
    case FailureReason::expired: return "expired";
    case FailureReason::length_or_hash_mismatch: return "length_or_hash_mismatch";
    case FailureReason::repository: return "repository";
    case FailureReason::archive: return "archive";
    case FailureReason::local_io: return "local_io";
    }
    return "unknown";
}

}  // namespace quillora::tuf

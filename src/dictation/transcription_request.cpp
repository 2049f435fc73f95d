#include "dictation/transcription_request.h"

#include "dictation/unicode_text.h"
#include "core/python_json.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <memory>

namespace quillora {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct FlacReader {
    std::span<const std::uint8_t> bytes;
    std::size_t position;
};

size_t read_flac(char* buffer, size_t size, size_t count, void* user) {
    auto* reader = static_cast<FlacReader*>(user);
    const std::size_t length = std::min(size * count, reader->bytes.size() - reader->position);
    std::memcpy(buffer, reader->bytes.data() + reader->position, length);
    reader->position += length;
    return length;
}

int seek_flac(void* user, curl_off_t offset, int origin) {
    auto* reader = static_cast<FlacReader*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > reader->bytes.size()) {
        return CURL_SEEKFUNC_FAIL;
    }
    reader->position = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Ends a transfer that has neither sent nor received a byte for the read time-out.
struct StallWatch {
    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
    curl_off_t last_received = 0;
    curl_off_t last_sent = 0;
    bool expired = false;
};

int check_stall(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* watch = static_cast<StallWatch*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (received != watch->last_received || sent != watch->last_sent) {
        watch->last_received = received;
        watch->last_sent = sent;
        watch->last_progress = now;
        return 0;
    }
    if (now - watch->last_progress >= watch->limit) {
        watch->expired = true;
        return 1;
    }
    return 0;
}

bool is_connection_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PROXY:
            return true;
        default:
            return false;
    }
}

std::optional<double> read_latency(const nlohmann::json& answer, const char* name) {
    const auto member = answer.find(name);
    if (member == answer.end() || member->is_null()) return std::nullopt;
    if (!member->is_number()) {
        if (member->is_boolean() && !member->get<bool>()) return std::nullopt;
        throw std::runtime_error(std::string("'") + name + "' is not a number");
    }
    const double value = member->get<double>();
    if (value == 0.0) return std::nullopt;
    return value;
}

TranscriptionAnswer parse_answer(const std::string& body) {
    nlohmann::json answer;
    try {
        answer = python_json::loads<nlohmann::json>(body);
    } catch (const nlohmann::json::parse_error& error) {
        throw TranscriptionRequestError(std::string("the answer is not valid JSON: ") + error.what());
    }
    if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");

    TranscriptionAnswer result;
    if (const auto text = answer.find("transcription"); text != answer.end()) {
        if (!text->is_string()) throw std::runtime_error("'transcription' is not text");
        result.transcription = strip_unicode_whitespace(text->get<std::string>());
    }
    result.backend_latency_ms = read_latency(answer, "backend_latency_ms");
    result.provider_latency_ms = read_latency(answer, "provider_latency_ms");
    return result;
}

}  // namespace

std::string make_transcribe_url(std::string backend_url) {
    while (!backend_url.empty() && backend_url.back() == '/') backend_url.pop_back();
    return backend_url + "/v1/transcribe";
}

std::string format_shortest_decimal(double value) {
    std::array<char, 400> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::fixed);
    std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
    if (text.find_first_of(".ni") == std::string::npos) text += ".0";  // "inf"/"nan" stay as they are
    return text;
}

TranscriptionAnswer send_transcription_request(const TranscriptionRequest& request) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw TranscriptionRequestError("the HTTP client could not be created");
    CURL* handle = curl.get();

    std::unique_ptr<curl_mime, CurlDeleter> form(curl_mime_init(handle));
    for (const auto& [name, value] : request.fields) {
        curl_mimepart* part = curl_mime_addpart(form.get());
        curl_mime_name(part, name.c_str());
        curl_mime_data(part, value.data(), value.size());
    }
    curl_mimepart* file = curl_mime_addpart(form.get());
    curl_mime_name(file, "file");
    curl_mime_filename(file, "recording.flac");
    curl_mime_type(file, "audio/flac");
    // Read from the caller's buffer as the upload goes, rather than copied into the form first.
    FlacReader flac_reader{request.flac, 0};
    curl_mime_data_cb(file, static_cast<curl_off_t>(request.flac.size()), read_flac, seek_flac, nullptr,
                      &flac_reader);

    const std::string authorization = "Authorization: Bearer " + request.access_token;
    const std::string user_agent = "Quillora-Client/" + request.app_version;
    curl_slist* raw_headers = curl_slist_append(nullptr, authorization.c_str());
    // libcurl would otherwise wait for a "100 Continue" before sending a large recording.
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    std::unique_ptr<curl_slist, CurlDeleter> headers(raw_headers);

    std::string body;
    std::array<char, CURL_ERROR_SIZE> error_text{};
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    StallWatch stall{request.read_timeout};
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, check_stall);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &stall);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text.data());

    const CURLcode result = curl_easy_perform(handle);
    if (stall.expired) {
        throw TranscriptionConnectionError("Read timed out after " + std::to_string(request.read_timeout.count()) +
                                           " ms without data");
    }
    if (result != CURLE_OK) {
        std::string message = error_text[0] != '\0' ? error_text.data() : curl_easy_strerror(result);
        if (is_connection_failure(result)) throw TranscriptionConnectionError(message);
        throw TranscriptionRequestError(message);
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400 && status <= 599) {
        const char* kind = status < 500 ? " Client Error" : " Server Error";
        throw TranscriptionHttpError(static_cast<int>(status),
                                     std::to_string(status) + kind + " for url: " + request.url);
    }
    return parse_answer(body);
}

}  // namespace quillora

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillora {

// The answer status was 400 to 599; the body is not examined.
class TranscriptionHttpError : public std::runtime_error {
public:
    TranscriptionHttpError(int status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The server could not be reached in time: name resolution, refused connection, proxy or TLS
// failure, no connection or no data within the time-outs.
class TranscriptionConnectionError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Any other failure of the exchange itself: an invalid address, a body that is not JSON, a body
// that cannot be decoded.
class TranscriptionRequestError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TranscriptionAnswer {
    std::string transcription;  // stripped of surrounding white space; empty when missing
    std::optional<double> backend_latency_ms;   // absent when missing, null or zero
    std::optional<double> provider_latency_ms;  // absent when missing, null or zero
};

struct TranscriptionRequest {
    std::string url;
    std::string access_token;
    std::string app_version;
    // Form fields in the order they are sent, before the file part.
    std::vector<std::pair<std::string, std::string>> fields;
    std::span<const std::uint8_t> flac;
    std::chrono::milliseconds connect_timeout{60000};
    std::chrono::milliseconds read_timeout{60000};  // longest wait for data from the server
};

// The backend address with every trailing "/" removed, followed by "/v1/transcribe".
std::string make_transcribe_url(std::string backend_url);

// The shortest decimal text that reads back as the same double, in plain notation, always with a
// decimal point: 5.0, 5.077125.
std::string format_shortest_decimal(double value);

// Sends one recording and reads the answer. Throws the three errors above, or std::runtime_error
// when the answer is JSON of the wrong shape.
TranscriptionAnswer send_transcription_request(const TranscriptionRequest& request);

}  // namespace quillora

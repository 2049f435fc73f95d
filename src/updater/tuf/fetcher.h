#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace quillora::tuf {

struct FetchOptions {
    std::chrono::milliseconds connect_timeout{10000};
    // A download that receives nothing for this long is abandoned as a time-out.
    std::chrono::milliseconds idle_timeout{30000};
    std::string user_agent = "quillora-tuf";
};

// Called after every chunk with the bytes received so far.
using ChunkCallback = std::function<void(std::uint64_t bytes_received)>;

// Blocking HTTP(S) downloads through libcurl, one transfer at a time per object. Only http and https
// are followed, redirects are not, TLS peers are verified.
//
// Each transfer also has a time limit for the whole of it, since a peer that sends a byte now and then
// is never idle. Running past either limit fails with "Download of <url> timed out".
//
// Failures throw TufError: `transport` for a refused connection, an unknown host, TLS, a time-out, an
// HTTP error status (the message holds "HTTP <status>") and a body shorter than its Content-Length;
// `length_exceeded` once more than `max_length` bytes arrive (or are announced); `local_io` when the
// destination cannot be written.
class Fetcher {
public:
    explicit Fetcher(FetchOptions options = {});
    ~Fetcher();
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    std::string fetch_bytes(const std::string& url, std::uint64_t max_length, std::chrono::milliseconds time_limit);

    // Streams into `destination` (created or truncated); the caller owns the file afterwards.
    void fetch_to_file(const std::string& url, std::uint64_t max_length, std::chrono::milliseconds time_limit,
                       const std::filesystem::path& destination, const ChunkCallback& on_chunk);

    // HTTP status of the last transfer's answer, 0 when none arrived.
    long last_status() const { return last_status_; }

private:
    void perform(const std::string& url, std::uint64_t max_length, std::chrono::milliseconds time_limit,
                 const std::function<bool(const char*, std::size_t)>& sink, const ChunkCallback& on_chunk);

    FetchOptions options_;
    void* curl_ = nullptr;
    long last_status_ = 0;
};

}  // namespace quillora::tuf

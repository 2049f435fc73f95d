#include "updater/tuf/fetcher.h"

#include "updater/tuf/errors.h"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <mutex>

namespace quillora::tuf {
namespace {

struct Transfer {
    const std::function<bool(const char*, std::size_t)>* sink = nullptr;
    const ChunkCallback* on_chunk = nullptr;
    std::uint64_t max_length = 0;
    std::uint64_t received = 0;
    bool too_long = false;
    bool sink_failed = false;
    std::exception_ptr callback_error;
    std::chrono::steady_clock::time_point last_data;
    std::chrono::milliseconds idle_timeout{0};
    bool idle = false;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->last_data = std::chrono::steady_clock::now();
    if (t->received + n > t->max_length) {
        t->too_long = true;
        return 0;  // aborts the transfer
    }
    if (!(*t->sink)(data, n)) {
        t->sink_failed = true;
        return 0;
    }
    t->received += n;
    if (t->on_chunk && *t->on_chunk) {
        try {
            (*t->on_chunk)(t->received);
        } catch (...) {
            t->callback_error = std::current_exception();
            return 0;
        }
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (std::chrono::steady_clock::now() - t->last_data > t->idle_timeout) {
        t->idle = true;
        return 1;
    }
    return 0;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Fetcher::Fetcher(FetchOptions options) : options_(std::move(options)) {
    global_init();
    curl_ = curl_easy_init();
    if (!curl_) throw TufError(FailureReason::local_io, "Cannot set up the HTTP client");
}

Fetcher::~Fetcher() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

void Fetcher::perform(const std::string& url, std::uint64_t max_length, std::chrono::milliseconds time_limit,
                      const std::function<bool(const char*, std::size_t)>& sink, const ChunkCallback& on_chunk) {
    CURL* curl = static_cast<CURL*>(curl_);
    curl_easy_reset(curl);
    Transfer t;
    t.sink = &sink;
    t.on_chunk = &on_chunk;
    t.max_length = max_length;
    t.idle_timeout = options_.idle_timeout;
    t.last_data = std::chrono::steady_clock::now();
    last_status_ = 0;

    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    // 0 would mean no limit at all.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, time_limit.count())));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_length));
    // Metadata must be fresh; an intermediate cache must not answer with an old copy.
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &last_status_);

    if (t.callback_error) std::rethrow_exception(t.callback_error);
    if (t.too_long || rc == CURLE_FILESIZE_EXCEEDED) {
        throw TufError(FailureReason::length_exceeded,
                       "Download of " + url + " exceeds the maximum length of " + std::to_string(max_length));
    }
    if (t.sink_failed) throw TufError(FailureReason::local_io, "Cannot write the download of " + url);
    if (t.idle || rc == CURLE_OPERATION_TIMEDOUT) {
        throw TufError(FailureReason::transport, "Download of " + url + " timed out");
    }
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        throw TufError(FailureReason::transport,
                       "Download of " + url + " failed: HTTP " + std::to_string(last_status_));
    }
    if (rc != CURLE_OK) {
        std::string reason = error_text[0] ? error_text : curl_easy_strerror(rc);
        throw TufError(FailureReason::transport, "Download of " + url + " failed: " + reason);
    }
    if (last_status_ < 200 || last_status_ >= 300) {
        throw TufError(FailureReason::transport,
                       "Download of " + url + " failed: HTTP " + std::to_string(last_status_));
    }
}

std::string Fetcher::fetch_bytes(const std::string& url, std::uint64_t max_length,
                                 std::chrono::milliseconds time_limit) {
    std::string body;
    perform(url, max_length, time_limit, [&](const char* data, std::size_t n) {
        body.append(data, n);
        return true;
    }, ChunkCallback{});
    return body;
}

void Fetcher::fetch_to_file(const std::string& url, std::uint64_t max_length, std::chrono::milliseconds time_limit,
                            const std::filesystem::path& destination, const ChunkCallback& on_chunk) {
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) throw TufError(FailureReason::local_io, "Cannot create " + destination.string());
    perform(url, max_length, time_limit, [&](const char* data, std::size_t n) {
        out.write(data, static_cast<std::streamsize>(n));
        return static_cast<bool>(out);
    }, on_chunk);
    out.flush();
    if (!out) throw TufError(FailureReason::local_io, "Cannot write " + destination.string());
}

}  // namespace quillora::tuf

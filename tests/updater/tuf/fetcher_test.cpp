#include "updater/tuf/fetcher.h"

#include "updater/tuf/errors.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace quillora::tuf {
namespace {

class FetcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100000, 'x'), "application/octet-stream");
        });
        server_.Get("/error", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("boom", "text/plain");
        });
        // Announces 1000 bytes, sends 10 and closes the connection.
        server_.Get("/short", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) sink.write("0123456789", 10);
                                         return offset == 0;
                                     });
        });
        // 1000 bytes, one every 20 ms: never idle, yet 20 s in all.
        server_.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "application/octet-stream",
                                     [this](size_t, size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         return !stopping_ && sink.write("x", 1);
                                     });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    void TearDown() override {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    FailureReason failure(const std::string& address, std::uint64_t max_length, bool* transport = nullptr,
                          std::string* message = nullptr) {
        FetchOptions options;
        options.connect_timeout = std::chrono::milliseconds(2000);
        options.idle_timeout = std::chrono::milliseconds(2000);
        Fetcher fetcher(options);
        try {
            fetcher.fetch_bytes(address, max_length, NO_HURRY);
        } catch (const TufError& e) {
            if (transport) *transport = e.is_transport();
            if (message) *message = e.what();
            return e.reason();
        }
        ADD_FAILURE() << "no failure for " << address;
        return FailureReason::local_io;
    }

    static constexpr std::chrono::milliseconds NO_HURRY{60000};

    httplib::Server server_;
    std::atomic<bool> stopping_{false};
    int port_ = 0;
    std::thread thread_;
};

TEST_F(FetcherTest, DeliversTheWholeBodyWithinItsCap) {
    Fetcher fetcher;
    std::vector<std::uint64_t> chunks;
    const auto path = std::filesystem::temp_directory_path() / ("fetch-" + std::to_string(::getpid()));
    fetcher.fetch_to_file(url("/ok"), 100000, NO_HURRY, path, [&](std::uint64_t n) { chunks.push_back(n); });
    EXPECT_EQ(std::filesystem::file_size(path), 100000u);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back(), 100000u);
    std::filesystem::remove(path);
}

TEST_F(FetcherTest, SortsFailuresIntoTransportAndTheRest) {
    bool transport = false;
    std::string message;
    EXPECT_EQ(failure(url("/error"), 1000, &transport, &message), FailureReason::transport);
    EXPECT_NE(message.find("HTTP 500"), std::string::npos) << message;
    EXPECT_EQ(failure(url("/missing"), 1000, &transport), FailureReason::transport);
    EXPECT_EQ(failure(url("/short"), 5000, &transport), FailureReason::transport);
    // Past the cap: announced (Content-Length) or streamed, it is not a transport failure.
    EXPECT_EQ(failure(url("/ok"), 99999, &transport), FailureReason::length_exceeded);
    EXPECT_FALSE(transport);
    EXPECT_EQ(failure(url("/short"), 500, &transport), FailureReason::length_exceeded);
    // Only http and https are spoken.
    EXPECT_EQ(failure("file:///etc/passwd", 100000, &transport), FailureReason::transport);
}

// A peer that sends a byte now and then is never idle; the time limit of the whole transfer ends it.
TEST_F(FetcherTest, TimeLimitEndsABodyThatDripsIn) {
    FetchOptions options;
    options.idle_timeout = std::chrono::milliseconds(5000);
    Fetcher fetcher(options);
    const auto started = std::chrono::steady_clock::now();
    try {
        fetcher.fetch_bytes(url("/drip"), 1000, std::chrono::milliseconds(500));
        ADD_FAILURE() << "the whole body arrived";
    } catch (const TufError& e) {
        EXPECT_TRUE(e.is_transport());
        EXPECT_EQ(std::string(e.what()), "Download of " + url("/drip") + " timed out");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "the drip lasts 20 s";
}

}  // namespace
}  // namespace quillora::tuf

#pragma once

// Serves a folder of a test repository on 127.0.0.1 at an ephemeral port. The folder can be switched
// between runs, requests for one file name can be made to stall (the answer never starts) until the
// server stops, and the answer for another one can drip in a few bytes at a time.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quillora::tuf::testing {

class RepoServer {
public:
    explicit RepoServer(std::filesystem::path root) : root_(std::move(root)) {
        server_.Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string relative = request.matches[1];
            ++requests_;
            if (!stall_name_.empty() && std::filesystem::path(relative).filename() == stall_name_) {
                std::unique_lock<std::mutex> lock(mutex_);
                stopped_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return stopping_; });
                response.status = 503;
                return;
            }
            std::filesystem::path file;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                file = root_ / relative;
            }
            if (relative.find("..") != std::string::npos || !std::filesystem::is_regular_file(file)) {
                response.status = 404;
                return;
            }
            std::ifstream in(file, std::ios::binary);
            auto body = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in),
                                                            std::istreambuf_iterator<char>());
            if (!drip_name_.empty() && std::filesystem::path(relative).filename() == drip_name_) {
                response.set_content_provider(
                    body->size(), "application/octet-stream",
                    [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        std::unique_lock<std::mutex> lock(mutex_);
                        if (stopped_cv_.wait_for(lock, drip_interval_, [this] { return stopping_; })) return false;
                        lock.unlock();
                        return sink.write(body->data() + offset, std::min(drip_chunk_, body->size() - offset));
                    });
                return;
            }
            response.set_content(*body, "application/octet-stream");
        });
        server_.set_tcp_nodelay(true);  // no Nagle delay between the header and body writes
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }

    ~RepoServer() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        stopped_cv_.notify_all();
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set_root(std::filesystem::path root) {
        std::lock_guard<std::mutex> guard(mutex_);
        root_ = std::move(root);
    }
    // Requests for files of this name get no answer until the server stops.
    void stall(std::string file_name) { stall_name_ = std::move(file_name); }
    // Files of this name are sent `chunk` bytes at a time, `interval` apart (the length is announced).
    void drip(std::string file_name, std::size_t chunk, std::chrono::milliseconds interval) {
        drip_name_ = std::move(file_name);
        drip_chunk_ = chunk;
        drip_interval_ = interval;
    }
    int requests() const { return requests_; }

private:
    httplib::Server server_;
    std::filesystem::path root_;
    std::string stall_name_;
    std::string drip_name_;
    std::size_t drip_chunk_ = 1;
    std::chrono::milliseconds drip_interval_{0};
    std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stopping_ = false;
    std::atomic<int> requests_{0};
    int port_ = 0;
    std::thread thread_;
};

}  // namespace quillora::tuf::testing

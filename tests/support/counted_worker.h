#pragma once

// Worker threads for code under test that starts its own: each runs detached and is counted in
// `running` until its body, and everything the body holds, is gone, so a fixture can wait for
// every worker before tearing down the objects they use.

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace quillora::test {

inline void start_counted_worker(std::atomic<int>& running, std::function<void()> body) {
  ++running;
  std::thread([&running, body = std::move(body)]() mutable {
    {
      auto run = std::move(body);
      run();
    }
    --running;
  }).detach();
}

}  // namespace quillora::test

#pragma once

// Gives a test process a data root of its own (LOCALAPPDATA), so tests that save settings never
// share a settings document when ctest runs them side by side. Removed again on destruction.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

namespace quillora::test {

class PrivateDataRoot {
public:
    PrivateDataRoot() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillora-audio-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
        // The data root is fixed by its first use in the process; later roots only get removed.
        setenv("LOCALAPPDATA", pattern.c_str(), 1);
    }
    ~PrivateDataRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateDataRoot(const PrivateDataRoot&) = delete;
    PrivateDataRoot& operator=(const PrivateDataRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quillora::test

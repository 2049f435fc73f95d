#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace quillora::testing {

namespace fs = std::filesystem;

// A tmpfs of `kib` KiB mounted on `where` (made when missing) for tests of a full disk, unmounted at the
// end. Only root may mount: mounted() tells whether it worked, skip_reason() why not.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& where, std::size_t kib) : where_(where) {
        fs::create_directories(where);
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) why_not_ = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    std::string skip_reason() const {
        return "a full disk is made with a small tmpfs, which only root may mount (mount: " + why_not_ + ")";
    }

private:
    fs::path where_;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace quillora::testing

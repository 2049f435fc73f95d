#pragma once

#include "support/process.h"

#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillora::testing {

// An ext4 file system in an image file, on a loop device of its own, mounted on `where` (made when
// missing), for tests of a power cut. Only root may set it up: mounted() tells whether it worked,
// skip_reason() why not. Whatever a test does, it is unmounted and its loop device let go at the end.
class Ext4Image {
public:
    Ext4Image(const std::filesystem::path& image, const std::filesystem::path& where, std::size_t mib)
        : image_(image), where_(where) {
        if (::geteuid() != 0) {
            why_not_ = "only root may mount a file system";
            return;
        }
        std::filesystem::create_directories(where);
        std::ofstream(image, std::ios::binary).close();
        std::filesystem::resize_file(image, mib << 20);
        int status = -1;
        const std::string output = tool({"mkfs.ext4", "-q", "-F", image.string()}, &status);
        if (status != 0) {
            why_not_ = "mkfs.ext4 failed: " + output;
            return;
        }
        attach_and_mount();
    }
    ~Ext4Image() { unmount_and_let_go(); }
    Ext4Image(const Ext4Image&) = delete;
    Ext4Image& operator=(const Ext4Image&) = delete;

    bool mounted() const { return mounted_; }
    std::string skip_reason() const { return "a power cut is tried on an ext4 image on a loop device: " + why_not_; }

    // Writes everything to the disk (syncfs), as long after files were made.
    bool settle() {
        const int folder = ::open(where_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return false;
        const bool written = ::syncfs(folder) == 0;
        ::close(folder);
        return written;
    }

    // What a power cut keeps: what reached the disk. The journal is committed first (a new file is
    // written and flushed, as any program may at any moment), which also commits every change of
    // folders made so far, while file contents that were not flushed may still wait in memory. Then the
    // file system is shut down without flushing anything more (EXT4_IOC_SHUTDOWN, NOLOGFLUSH).
    bool cut_power() {
        const std::string marker = (where_ / "written-just-before-the-cut").string();
        const int file = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0) return false;
        const bool flushed = ::write(file, "x", 1) == 1 && ::fsync(file) == 0;
        ::close(file);
        constexpr unsigned long SHUTDOWN = _IOR('X', 125, __u32);
        __u32 no_log_flush = 0x2;
        const int folder = ::open(where_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return false;
        const bool shut = ::ioctl(folder, SHUTDOWN, &no_log_flush) == 0;
        ::close(folder);
        return flushed && shut;
    }

    // The file system as the next start finds it: unmounted, its loop device let go, attached again and
    // mounted (which replays the journal).
    bool remount() {
        unmount_and_let_go();
        attach_and_mount();
        return mounted_;
    }

private:
    static std::string tool(const std::vector<std::string>& args, int* status) {
        return test::run_command("PATH=\"$PATH:/usr/sbin:/sbin\" " + test::command_line(args) + " 2>&1", status);
    }

    void attach_and_mount() {
        int status = -1;
        std::string output = tool({"losetup", "--find", "--show", image_.string()}, &status);
        while (!output.empty() && output.back() == '\n') output.pop_back();
        if (status != 0 || output.rfind("/dev/", 0) != 0) {
            why_not_ = "losetup failed: " + output;
            return;
        }
        device_ = output;
        if (::mount(device_.c_str(), where_.c_str(), "ext4", MS_NOSUID | MS_NODEV, "") != 0) {
            why_not_ = std::string("mount failed: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }

    void unmount_and_let_go() {
        if (mounted_ && ::umount2(where_.c_str(), 0) != 0) ::umount2(where_.c_str(), MNT_DETACH);
        mounted_ = false;
        if (!device_.empty()) tool({"losetup", "--detach", device_}, nullptr);
        device_.clear();
    }

    std::filesystem::path image_, where_;
    std::string device_;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace quillora::testing

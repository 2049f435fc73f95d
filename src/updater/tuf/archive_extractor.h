#pragma once

#include <cstdint>
#include <filesystem>

namespace quillora::tuf {

// How much an archive may unpack to: the sizes of its files together, and the number of its entries.
struct UnpackLimits {
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
};

// The limits for an archive of `signed_length` bytes unpacked into `destination`: 16 times its length,
// at least 64 MiB and at most 4 GiB, and never more than the space free there; 100000 entries.
UnpackLimits unpack_limits(std::uint64_t signed_length, const std::filesystem::path& destination);

// Unpacks a tar.gz update archive into `destination` (created when missing). The whole archive is
// checked before anything is written: an entry with an absolute path, a ".." component or an empty
// name, a hard link whose target leaves the folder (through links as well), a symbolic link whose target
// leaves it once resolved through the archive's other links (a hard link to a symbolic link is such a
// link in its own place), any entry that is not a regular file, a folder or such a link (device files,
// FIFOs, sockets), and an archive past `limits` refuse the archive with
// TufError(archive). Regular files keep their executable bits; set-id bits and owners are not restored.
// On any failure `destination` is removed with everything in it.
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     const UnpackLimits& limits);

// Deletes an unpacked tree: read-only folders, which archives may hold, are made writable first.
// Throws std::filesystem::filesystem_error.
void remove_unpacked_tree(const std::filesystem::path& path);

}  // namespace quillora::tuf

#pragma once

#include <filesystem>

namespace quillora::tuf {

// Unpacks a tar.gz update archive into `destination` (created when missing). The whole archive is
// checked before anything is written: an entry with an absolute path, a ".." component or an empty
// name, a symbolic or hard link whose target leaves the folder, and any entry that is not a regular
// file, a folder or such a link (device files, FIFOs, sockets) refuse the archive with
// TufError(archive). Regular files keep their executable bits; set-id bits and owners are not restored.
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace quillora::tuf

#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace quillora {

// Replaces the file at `path` with `bytes` so that a crash leaves either the old or the new
// content: writes a temporary file in the same folder, fsyncs it, gives it `mode`, renames it
// over `path` and fsyncs the folder. Throws std::filesystem::filesystem_error on any failure
// (what() holds the reason); the temporary file is removed then and `path` is untouched.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           mode_t mode = 0600);

namespace detail {
// Renames `from` to `to` unless something already exists at `to` (then throws with EEXIST).
void rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
}  // namespace detail

}  // namespace quillora

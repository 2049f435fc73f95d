#include "updater/tuf/archive_extractor.h"

#include "updater/tuf/errors.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <unistd.h>

namespace quillora::tuf {
namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string error_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

[[noreturn]] void refuse(const std::string& what) { throw TufError(FailureReason::archive, what); }

ReadArchive open_archive(const std::filesystem::path& path) {
    ReadArchive reader(archive_read_new(), archive_read_free);
    if (!reader) refuse("Cannot set up the archive reader");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), path.c_str(), 65536) != ARCHIVE_OK) {
        refuse("Cannot open archive: " + error_text(reader.get()));
    }
    return reader;
}

// A relative path without "..", "." only components, or empty names; returns it normalised.
std::filesystem::path checked_relative(const std::string& name, const std::string& what) {
    if (name.empty()) refuse(what + " has an empty name");
    std::filesystem::path p(name);
    if (p.is_absolute() || name.front() == '/') refuse(what + " has an absolute path: " + name);
    std::filesystem::path out;
    for (const auto& part : p) {
        const std::string s = part.string();
        if (s == "..") refuse(what + " leaves the folder: " + name);
        if (s.empty() || s == ".") continue;
        out /= part;
    }
    if (out.empty()) refuse(what + " names no file: " + name);
    return out;
}

// A symbolic link target, resolved against the link's own folder, must stay inside the archive root.
void check_symlink(const std::filesystem::path& entry, const std::string& target) {
    if (target.empty() || target.front() == '/') refuse("Link " + entry.string() + " points outside: " + target);
    int depth = 0;
    for (const auto& part : entry.parent_path()) {
        if (!part.empty()) ++depth;
    }
    for (const auto& part : std::filesystem::path(target)) {
        const std::string s = part.string();
        if (s == "..") {
            if (--depth < 0) refuse("Link " + entry.string() + " points outside: " + target);
        } else if (!s.empty() && s != ".") {
            ++depth;
        }
    }
}

void validate(const std::filesystem::path& path) {
    ReadArchive reader = open_archive(path);
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const char* raw = archive_entry_pathname(entry);
        const std::filesystem::path name = checked_relative(raw ? raw : "", "Archive entry");
        if (const char* hard = archive_entry_hardlink(entry)) {
            checked_relative(hard, "Hard link " + name.string());
            continue;
        }
        switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
            break;
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            check_symlink(name, target ? target : "");
            break;
        }
        default:
            refuse("Archive entry " + name.string() + " is not a regular file, folder or link");
        }
    }
    if (rc != ARCHIVE_EOF) refuse("Archive is damaged: " + error_text(reader.get()));
}

void copy_data(archive* reader, archive* writer) {
    const void* buffer;
    size_t size;
    la_int64_t offset;
    int rc;
    while ((rc = archive_read_data_block(reader, &buffer, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(writer, buffer, size, offset) != ARCHIVE_OK) {
            refuse("Cannot write unpacked file: " + error_text(writer));
        }
    }
    if (rc != ARCHIVE_EOF) refuse("Archive is damaged: " + error_text(reader));
}

}  // namespace

void extract_archive(const std::filesystem::path& archive_path, const std::filesystem::path& destination) {
    validate(archive_path);

    std::error_code ec;
    std::filesystem::create_directories(destination, ec);
    const std::filesystem::path root = std::filesystem::absolute(destination, ec);
    if (ec) refuse("Cannot create " + destination.string());

    ReadArchive reader = open_archive(archive_path);
    WriteArchive writer(archive_write_disk_new(), archive_write_free);
    // Without ARCHIVE_EXTRACT_PERM the mode is the entry's mode less the umask and less set-id bits, so
    // the executable bit stays. The secure flags stop writes through links and ".." once more.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const std::filesystem::path name = checked_relative(archive_entry_pathname(entry), "Archive entry");
        const std::string full = (root / name).string();
        archive_entry_set_pathname(entry, full.c_str());
        if (const char* hard = archive_entry_hardlink(entry)) {
            const std::string target = (root / checked_relative(hard, "Hard link")).string();
            archive_entry_set_hardlink(entry, target.c_str());
        }
        archive_entry_set_uid(entry, ::getuid());
        archive_entry_set_gid(entry, ::getgid());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            refuse("Cannot unpack " + name.string() + ": " + error_text(writer.get()));
        }
        if (archive_entry_size(entry) > 0) copy_data(reader.get(), writer.get());
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            refuse("Cannot finish " + name.string() + ": " + error_text(writer.get()));
        }
    }
    if (rc != ARCHIVE_EOF) refuse("Archive is damaged: " + error_text(reader.get()));
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        refuse("Cannot finish unpacking: " + error_text(writer.get()));
    }
}

}  // namespace quillora::tuf

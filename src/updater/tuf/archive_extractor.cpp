#include "updater/tuf/archive_extractor.h"

#include "updater/tuf/errors.h"

#include <archive.h>
#include <archive_entry.h>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Links of the unpacked tree by their path in the archive; a later entry of the same path replaces one.
using Links = std::map<std::filesystem::path, std::string>;

constexpr int MAX_LINK_HOPS = 40;  // as the kernel follows at most

std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> parts;
    for (const auto& part : std::filesystem::path(path)) {
        if (!part.empty() && part != ".") parts.push_back(part.string());
    }
    return parts;
}

// Where `target`, named from the folder `from`, leads when it is resolved the way the kernel resolves it,
// through every link of the archive; none when that leaves the archive's folder (d/up -> .. makes
// e -> d/up/.. leave it) or loops.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& from, std::string target,
                                                    const Links& links) {
    std::vector<std::string> reached;
    for (const auto& part : from) reached.push_back(part.string());
    std::deque<std::string> pending;
    for (int hops = 0;; ++hops) {
        if (target.empty() || target.front() == '/' || hops > MAX_LINK_HOPS) return std::nullopt;
        std::deque<std::string> parts = components(target);
        pending.insert(pending.begin(), parts.begin(), parts.end());
        std::optional<std::string> next;
        while (!pending.empty() && !next) {
            const std::string part = pending.front();
            pending.pop_front();
            if (part == "..") {
                if (reached.empty()) return std::nullopt;
                reached.pop_back();
                continue;
            }
            reached.push_back(part);
            std::filesystem::path here;
            for (const std::string& name : reached) here /= name;
            if (auto found = links.find(here); found != links.end()) {
                reached.pop_back();
                next = found->second;
            }
        }
        if (!next) {
            std::filesystem::path here;
            for (const std::string& name : reached) here /= name;
            return here;
        }
        target = *next;
    }
}

void validate(const std::filesystem::path& path, const UnpackLimits& limits) {
    ReadArchive reader = open_archive(path);
    archive_entry* entry = nullptr;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    Links links;
    int rc;
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        if (++entries > limits.entries) refuse("Archive holds more than " + std::to_string(limits.entries) + " entries");
        const char* raw = archive_entry_pathname(entry);
        const std::filesystem::path name = checked_relative(raw ? raw : "", "Archive entry");
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
            bytes += static_cast<std::uint64_t>(archive_entry_size(entry));
            if (bytes > limits.bytes) {
                refuse("Archive unpacks to more than the " + std::to_string(limits.bytes) + " bytes allowed here");
            }
        }
        links.erase(name);
        if (const char* hard = archive_entry_hardlink(entry)) {
            // link(2) follows the links of the target's folders, but not a target that is a link itself:
            // the new entry is then that link, whose text now counts from the entry's own folder.
            const std::filesystem::path target = checked_relative(hard, "Hard link " + name.string());
            const auto folder = resolve_inside({}, "./" + target.parent_path().string(), links);
            if (!folder) refuse("Hard link " + name.string() + " points outside: " + hard);
            if (auto link = links.find(*folder / target.filename()); link != links.end()) links[name] = link->second;
            continue;
        }
        switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
            break;
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            links[name] = target ? target : "";
            break;
        }
        default:
            refuse("Archive entry " + name.string() + " is not a regular file, folder or link");
        }
    }
    if (rc != ARCHIVE_EOF) refuse("Archive is damaged: " + error_text(reader.get()));
    for (const auto& [link, target] : links) {
        if (!resolve_inside(link.parent_path(), target, links)) {
            refuse("Link " + link.string() + " points outside: " + target);
        }
    }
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

void unpack(const std::filesystem::path& archive_path, const std::filesystem::path& destination) {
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

// Makes `path` and every folder below it writable and searchable by its owner.
void make_tree_removable(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) return;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) make_tree_removable(entry.path());
}

}  // namespace

UnpackLimits unpack_limits(std::uint64_t signed_length, const std::filesystem::path& destination) {
    constexpr std::uint64_t RATIO = 16;
    constexpr std::uint64_t FLOOR = std::uint64_t{64} << 20;
    constexpr std::uint64_t CEILING = std::uint64_t{4} << 30;
    std::uint64_t bytes = signed_length > CEILING / RATIO ? CEILING : std::max(FLOOR, signed_length * RATIO);
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(destination, error);
    if (!error) bytes = std::min<std::uint64_t>(bytes, space.available);
    return UnpackLimits{bytes, 100000};
}

void remove_unpacked_tree(const std::filesystem::path& path) {
    make_tree_removable(path);
    std::filesystem::remove_all(path);
}

void extract_archive(const std::filesystem::path& archive_path, const std::filesystem::path& destination,
                     const UnpackLimits& limits) {
    try {
        validate(archive_path, limits);
        unpack(archive_path, destination);
    } catch (...) {
        try {
            remove_unpacked_tree(destination);
        } catch (const std::exception&) {
            // The refusal is what matters; the next install clears the staging folder again.
        }
        throw;
    }
}

}  // namespace quillora::tuf

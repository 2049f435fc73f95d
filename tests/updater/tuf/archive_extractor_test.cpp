#include "updater/tuf/archive_extractor.h"

#include "updater/tuf/errors.h"
#include "updater/small_file_system.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillora::tuf {
namespace {

namespace fs = std::filesystem;

struct Entry {
    Entry(std::string n, mode_t t = AE_IFREG, mode_t p = 0644, std::string b = "", std::string s = "",
          std::string h = "")
        : name(std::move(n)), type(t), perm(p), body(std::move(b)), symlink(std::move(s)), hardlink(std::move(h)) {}
    std::string name;
    mode_t type;
    mode_t perm;
    std::string body;
    std::string symlink;
    std::string hardlink;
};

class ArchiveExtractorTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tuf-archive-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write_archive(const std::vector<Entry>& entries) {
        const fs::path path = dir_ / "update.tar.gz";
        archive* a = archive_write_new();
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
        archive_write_open_filename(a, path.c_str());
        for (const Entry& e : entries) {
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, e.name.c_str());
            archive_entry_set_filetype(entry, e.type);
            archive_entry_set_perm(entry, e.perm);
            if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
            if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.body.size()));
            archive_write_header(a, entry);
            if (!e.body.empty()) archive_write_data(a, e.body.data(), e.body.size());
            archive_entry_free(entry);
        }
        archive_write_close(a);
        archive_write_free(a);
        return path;
    }

    // The archive is refused as unsafe to unpack, and the staging folder is gone.
    void expect_refused(const fs::path& archive, const UnpackLimits& limits) {
        const fs::path staging = dir_ / "staging";
        try {
            extract_archive(archive, staging, limits);
            ADD_FAILURE() << "archive was unpacked";
        } catch (const TufError& e) {
            EXPECT_EQ(e.reason(), FailureReason::archive);
        }
        EXPECT_FALSE(fs::exists(staging));
    }

    fs::path dir_;
};

// Limits that none of the small archives here reaches.
constexpr UnpackLimits ROOMY{1 << 20, 100};

TEST_F(ArchiveExtractorTest, UnpacksFilesFoldersAndInnerLinksKeepingTheExecutableBit) {
    const fs::path archive = write_archive({
        {"app", AE_IFDIR, 0755},
        {"app/quillora", AE_IFREG, 04755, "#!/bin/sh\n"},
        {"app/lib/data.txt", AE_IFREG, 0644, "data"},
        {"app/current", AE_IFLNK, 0777, "", "lib/data.txt"},
        {"app/sibling", AE_IFLNK, 0777, "", "../app/quillora"},
        {"app/copy.txt", AE_IFREG, 0644, "", "", "app/lib/data.txt"},
    });
    const fs::path staging = dir_ / "staging";
    extract_archive(archive, staging, ROOMY);

    struct stat st {};
    ASSERT_EQ(::stat((staging / "app/quillora").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_FALSE(st.st_mode & S_ISUID);
    std::ifstream in(staging / "app/current");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "data");
    EXPECT_TRUE(fs::is_symlink(staging / "app/sibling"));
    EXPECT_EQ(fs::file_size(staging / "app/copy.txt"), 4u);
}

TEST_F(ArchiveExtractorTest, RefusesEntriesThatLeaveTheFolderOrAreNotPlainFiles) {
    const std::vector<std::pair<const char*, Entry>> cases = {
        {"absolute path", {"/tmp/evil.txt", AE_IFREG, 0644, "x"}},
        {"dot-dot", {"app/../../evil.txt", AE_IFREG, 0644, "x"}},
        {"dot-dot alone", {"..", AE_IFDIR, 0755}},
        {"absolute symlink", {"app/link", AE_IFLNK, 0777, "", "/etc/passwd"}},
        {"escaping symlink", {"app/link", AE_IFLNK, 0777, "", "../../outside"}},
        {"escaping hard link", {"app/hard", AE_IFREG, 0644, "", "", "../outside"}},
        {"absolute hard link", {"app/hard", AE_IFREG, 0644, "", "", "/etc/passwd"}},
        {"fifo", {"app/pipe", AE_IFIFO, 0644}},
        {"character device", {"app/null", AE_IFCHR, 0666}},
        {"block device", {"app/disk", AE_IFBLK, 0660}},
    };
    for (const auto& [what, bad] : cases) {
        SCOPED_TRACE(what);
        expect_refused(write_archive({{"app", AE_IFDIR, 0755}, {"app/ok.txt", AE_IFREG, 0644, "ok"}, bad}), ROOMY);
        EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
    }
}

// A link's text may stay inside while the path it names leaves through other links of the archive; in
// whatever order they come, the tree they make together is what counts.
TEST_F(ArchiveExtractorTest, RefusesLinksThatLeaveThroughOtherLinks) {
    const Entry folder{"d", AE_IFDIR, 0755};
    auto link = [](const char* name, const char* target) { return Entry{name, AE_IFLNK, 0777, "", target}; };
    const std::vector<std::pair<const char*, std::vector<Entry>>> cases = {
        {"parent through a link to the root", {folder, link("d/up", ".."), link("e", "d/up/..")}},
        {"the same, the link first", {folder, link("e", "d/up/.."), link("d/up", "..")}},
        {"two links deep", {folder, link("d/up", ".."), link("d/u2", "up/d/up"), link("f", "d/u2/../x")}},
        {"a loop", {link("a", "b"), link("b", "a")}},
    };
    for (const auto& [what, entries] : cases) {
        SCOPED_TRACE(what);
        expect_refused(write_archive(entries), ROOMY);
    }

    // Links into the archive's own folder through other links are fine.
    const fs::path staging = dir_ / "staging";
    extract_archive(write_archive({folder, {"d/data.txt", AE_IFREG, 0644, "data"}, link("d/up", ".."),
                                   link("e", "d/up/d/data.txt")}),
                    staging, ROOMY);
    std::ifstream in(staging / "e");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "data");
}

// A hard link to a symbolic link is that link again in the hard link's own folder (link(2) does not follow
// the target), so its text must stay inside from there too; the folders of its target count through links.
TEST_F(ArchiveExtractorTest, HardLinkToALinkIsCheckedAsALinkInItsOwnPlace) {
    auto link = [](const char* name, const char* target) { return Entry{name, AE_IFLNK, 0777, "", target}; };
    auto hard = [](const char* name, const char* target) { return Entry{name, AE_IFREG, 0644, "", "", target}; };
    const Entry a{"a", AE_IFDIR, 0755};
    const Entry s{"s", AE_IFDIR, 0755};
    const std::vector<std::pair<const char*, std::vector<Entry>>> refused = {
        {"up one folder, linked at the top", {a, link("a/l", "../victim"), hard("h", "a/l")}},
        {"the same, its folder reached through a link",
         {s, link("s/l", "../victim"), link("d", "s"), hard("h", "d/l")}},
        {"a link to its own parent folder, linked at the top", {a, link("a/l", ".."), hard("h", "a/l")}},
    };
    for (const auto& [what, entries] : refused) {
        SCOPED_TRACE(what);
        expect_refused(write_archive(entries), ROOMY);
    }
    EXPECT_FALSE(fs::exists(dir_ / "victim"));

    // Inside from both places: unpacked as the link itself.
    const fs::path staging = dir_ / "staging";
    extract_archive(write_archive({a, {"a/x", AE_IFREG, 0644, "x"}, link("a/l", "x"), hard("a/h", "a/l")}), staging,
                    ROOMY);
    EXPECT_TRUE(fs::is_symlink(staging / "a/h"));
    EXPECT_EQ(fs::read_symlink(staging / "a/h"), "x");
}

// A small archive may hold a huge entry (zeros pack to almost nothing): the sizes its entries declare
// and their number are checked before anything is written.
TEST_F(ArchiveExtractorTest, RefusesAnArchivePastItsLimits) {
    const std::vector<Entry> entries = {{"app", AE_IFDIR, 0755},
                                        {"app/a.bin", AE_IFREG, 0644, std::string(600, '\0')},
                                        {"app/b.bin", AE_IFREG, 0644, std::string(400, '\0')}};
    const fs::path archive = write_archive(entries);
    for (const UnpackLimits limits : {UnpackLimits{999, 3}, UnpackLimits{1000, 2}}) {
        SCOPED_TRACE(std::to_string(limits.bytes) + " bytes, " + std::to_string(limits.entries) + " entries");
        expect_refused(archive, limits);
    }
    const fs::path staging = dir_ / "staging";
    extract_archive(archive, staging, UnpackLimits{1000, 3});
    EXPECT_EQ(fs::file_size(staging / "app/a.bin") + fs::file_size(staging / "app/b.bin"), 1000u);
}

// 16 times the signed length, at least 64 MiB and at most 4 GiB, never more than the free space.
TEST_F(ArchiveExtractorTest, LimitsFollowTheSignedLength) {
    constexpr std::uint64_t MiB = 1 << 20;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 64 * MiB},           {2 * MiB, 64 * MiB},           {10 * MiB, 160 * MiB},
        {256 * MiB, 4096 * MiB}, {~std::uint64_t{0}, 4096 * MiB}};
    for (const auto& [length, bound] : cases) {
        SCOPED_TRACE(length);
        const std::uint64_t free_before = fs::space(dir_).available;
        const UnpackLimits limits = unpack_limits(length, dir_);
        const std::uint64_t free_after = fs::space(dir_).available;
        // Other programs may write meanwhile: on a fuller disk the bound is the free space of that moment.
        EXPECT_TRUE(limits.bytes == std::min(bound, std::max(free_before, free_after)) ||
                    (limits.bytes < bound && limits.bytes >= std::min(free_before, free_after)))
            << limits.bytes;
        EXPECT_EQ(limits.entries, 100000u);
    }
}

TEST_F(ArchiveExtractorTest, AnArchiveMayNotFillTheDisk) {
    const testing::SmallFileSystem small(dir_ / "small", 256);
    if (!small.mounted()) GTEST_SKIP() << small.skip_reason();
    const fs::path staging = dir_ / "small" / "staging";
    fs::create_directories(staging);
    const UnpackLimits limits = unpack_limits(2 << 20, staging);
    EXPECT_EQ(limits.bytes, fs::space(staging).available);
    EXPECT_LE(limits.bytes, 256u << 10);

    const fs::path archive = write_archive({{"small.bin", AE_IFREG, 0644, std::string(8 << 10, 's')},
                                            {"big.bin", AE_IFREG, 0644, std::string(300 << 10, 'x')}});
    EXPECT_THROW(extract_archive(archive, staging, limits), TufError);
    EXPECT_FALSE(fs::exists(staging));

    // Other programs may fill the disk after the bound was taken: the write fails, and what was unpacked
    // goes with the staging folder.
    fs::create_directories(staging);
    EXPECT_THROW(extract_archive(archive, staging, UnpackLimits{1 << 20, 10}), TufError);
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ArchiveExtractorTest, RefusesADamagedArchive) {
    const fs::path path = dir_ / "broken.tar.gz";
    std::ofstream(path) << "not a gzip stream at all";
    EXPECT_THROW(extract_archive(path, dir_ / "staging", ROOMY), TufError);
}

}  // namespace
}  // namespace quillora::tuf

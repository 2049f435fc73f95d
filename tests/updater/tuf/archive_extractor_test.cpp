#include "updater/tuf/archive_extractor.h"

#include "updater/tuf/errors.h"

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

    fs::path dir_;
};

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
    extract_archive(archive, staging);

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
        const fs::path archive = write_archive({{"app", AE_IFDIR, 0755}, {"app/ok.txt", AE_IFREG, 0644, "ok"}, bad});
        const fs::path staging = dir_ / "staging";
        fs::remove_all(staging);
        try {
            extract_archive(archive, staging);
            ADD_FAILURE() << "archive was unpacked";
        } catch (const TufError& e) {
            EXPECT_EQ(e.reason(), FailureReason::archive);
        }
        // Nothing is written from a refused archive.
        EXPECT_FALSE(fs::exists(staging / "app/ok.txt"));
        EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
    }
}

TEST_F(ArchiveExtractorTest, RefusesADamagedArchive) {
    const fs::path path = dir_ / "broken.tar.gz";
    std::ofstream(path) << "not a gzip stream at all";
    EXPECT_THROW(extract_archive(path, dir_ / "staging"), TufError);
}

}  // namespace
}  // namespace quillora::tuf

// The update helper script (helper_script_fixture.h) when the power goes right after its run: on an ext4
// file system, which writes file contents long after it has recorded new folders and renames, the next
// start must find a whole version in the install folder and a whole backup.
#include "ext4_image.h"
#include "helper_script_fixture.h"

namespace quillora {
namespace {

using namespace testing;

struct PowerCut {
    const char* name;
    bool replacement_fails;  // the update holds a file that may not be read: the backup is put back
};

void PrintTo(const PowerCut& c, std::ostream* os) { *os << c.name; }

class HelperScriptPowerCut : public HelperScript, public ::testing::WithParamInterface<PowerCut> {};

TEST_P(HelperScriptPowerCut, RightAfterTheRunTheDiskHoldsWholeVersions) {
    Ext4Image disk(dir_ / "disk.img", dir_ / "disk", 32);
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    prepare("disk/base");
    if (GetParam().replacement_fails) {
        write_file(staging_ / "unreadable.so", "new");
        set_mode(staging_ / "unreadable.so", 0);
    }
    ASSERT_TRUE(disk.settle()) << "the installed version has long been on the disk";
    const bool replaced = !GetParam().replacement_fails;
    const int status = run(values(gone_client()), {.unprivileged = GetParam().replacement_fails});
    ASSERT_EQ(status, replaced ? 0 : 1) << read_file(log_);
    ASSERT_TRUE(restarted(replaced ? "0.3.0" : "0.2.1")) << "nothing writes there any more";

    ASSERT_TRUE(disk.cut_power());
    ASSERT_TRUE(disk.remount()) << disk.skip_reason();

    const auto installed = folder_files(install_);
    EXPECT_TRUE(installed == old_files_ || (replaced && installed == new_files_))
        << "the install folder holds neither whole version: " << ::testing::PrintToString(installed);
    EXPECT_EQ(folder_files(backup_), old_files_);
    EXPECT_TRUE(mode_of(install_ / "quillora") == fs::perms::owner_all);
    EXPECT_EQ(wait_for_child(spawn({(install_ / "quillora").string()})), 0) << "the installed program runs";
}

INSTANTIATE_TEST_SUITE_P(Roads, HelperScriptPowerCut,
                         ::testing::Values(PowerCut{"after_an_update", false}, PowerCut{"after_a_restore", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillora

// The mount list substitute against /proc/self/mountinfo, and its parser.
#include "platform/mntinfo.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>

#include "platform/bootfile.h"
#include "platform/devnum.h"

// Checks the mountinfo parser and the type name mapping on fixed input, then compares getmntinfo()
// entry by entry with a direct read of the process's own mount table, and last checks the boot
// file name. The fixed lines give the same result on any machine, while the comparison works on
// whatever is mounted there. It therefore needs both reads to see the same mounts in the same
// order.
TEST(MountinfoParse, FieldsEscapesAndOptionalTags) {
    LinuxMount m;
    ASSERT_TRUE(
        parse_mountinfo_line("36 35 98:3 /sub /mnt/with\\040blank\\134x rw,noatime master:1 "
                             "shared:2 - ext4 /dev/my\\040disk "
                             "rw,errors=continue",
                             &m));
    EXPECT_EQ(m.id, 36);
    EXPECT_EQ(m.parent, 35);
    EXPECT_EQ(major(m.dev), 98u);
    EXPECT_EQ(minor(m.dev), 3u);
    EXPECT_EQ(m.root, "/sub");
    // Each escape is a backslash and three octal digits: \040 is 32, a blank, and \134 is 92, a
    // backslash, so the x after it stays an ordinary character.
    EXPECT_EQ(m.mount_point, "/mnt/with blank\\x");
    EXPECT_EQ(m.options, "rw,noatime");
    EXPECT_EQ(m.fstype, "ext4");
    EXPECT_EQ(m.source, "/dev/my disk");

    // No optional tags here: the lone dash follows the mount options directly.
    ASSERT_TRUE(parse_mountinfo_line("22 1 0:21 / /proc rw - proc proc rw", &m));
    EXPECT_EQ(m.fstype, "proc");
    // In turn: an empty line, no dash separator, a mount ID that is not a number, a device without
    // its colon, and too few fields after the dash.
    for (const char* bad : {"", "22 1 0:21 / /proc rw proc proc rw", "x 1 0:21 / /p rw - a b c",
                            "22 1 021 / /p rw - a b c", "22 1 0:21 / /p rw - a"})
        EXPECT_FALSE(parse_mountinfo_line(bad, &m)) << bad;
}

TEST(MountinfoParse, TypeNamesTranslated) {
    const struct {
        const char* linux_name;
        const char* kernel_name;
    } cases[] = {{"proc", "procfs"},    {"nfs", "nfs"},   {"nfs4", "nfs"},
                 {"iso9660", "cd9660"}, {"ext4", "ext4"}, {"fuse.sshfs", "fuse.sshfs"}};
    for (const auto& c : cases) EXPECT_EQ(kernel_fstype_name(c.linux_name), c.kernel_name);
    EXPECT_NE(kernel_fstype_number("ext4"), 0);
    EXPECT_EQ(kernel_fstype_number("ext4"), kernel_fstype_number("ext4"));
    EXPECT_NE(kernel_fstype_number("ext4"), kernel_fstype_number("procfs"));
}

TEST(Getmntinfo, MatchesMountinfo) {
    // A mount namespace of the test's own, whose table no test running
    // beside this one changes between the two reads (where it can be had).
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    std::vector<LinuxMount> mounts;
    ASSERT_TRUE(read_mountinfo("/proc/self/mountinfo", &mounts));
    kern::statfs* list = nullptr;
    int n = getmntinfo(&list, MNT_NOWAIT);
    // Fatal on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(n, int(mounts.size()));
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < n; ++i) {
        const LinuxMount& m = mounts[size_t(i)];
        const kern::statfs& e = list[i];
        // A longer path is cut to leave room for the NUL, so the expected text is cut alike.
        EXPECT_EQ(std::string(e.f_mntonname), m.mount_point.substr(0, kern::STATFS_NAMELEN - 1));
        EXPECT_EQ(std::string(e.f_mntfromname), m.source.substr(0, kern::STATFS_NAMELEN - 1));
        EXPECT_EQ(std::string(e.f_fstypename),
                  kernel_fstype_name(m.fstype).substr(0, kern::MFSNAMELEN - 1));
        EXPECT_EQ(uint32_t(e.f_fsid[0]), linux_dev_to_kdev(m.dev));
        EXPECT_NE(e.f_type, 0);
    }
}

TEST(Getbootfile, NamesAnAbsolutePath) {
    const char* boot = getbootfile();
    ASSERT_NE(boot, nullptr);
    EXPECT_EQ(boot[0], '/');
    // Compares the pointers, not the text: a second call must return the same buffer.
    EXPECT_EQ(boot, getbootfile()) << "one string for the run";
}

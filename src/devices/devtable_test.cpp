// The device table over a /dev of our own: the test process enters a private
// mount namespace and mounts a fresh tmpfs on /dev for each test, so the
// scan sees exactly the nodes a test makes.
#include "devices/devtable.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "devices/dcache.h"
#include "platform/devnum.h"
#include "records/records.h"

namespace {

bool g_namespace_ready = false;
bool g_namespace_tried = false;

bool enter_private_namespace() {
    if (g_namespace_tried) return g_namespace_ready;
    g_namespace_tried = true;
    if (geteuid() != 0) return false;
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    g_namespace_ready = true;
    return true;
}

uint32_t kdev(int maj, int min) { return linux_dev_to_kdev(makedev(maj, min)); }

class DevTable : public ::testing::Test {
protected:
    void SetUp() override {
        if (!enter_private_namespace()) GTEST_SKIP() << "needs root and mount namespaces";
        umount2("/dev", MNT_DETACH);  // the previous test's tmpfs, if any
        ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=755"), 0) << std::strerror(errno);
        struct stat sb;
        ASSERT_EQ(stat("/dev", &sb), 0);
        DevDev = linux_dev_to_kdev(sb.st_dev);
        static char pn[] = "vrix";
        Pn = pn;
        DCstate = DC_IGNORE;
        DCunsafe = 0;
        Fwarn = 0;
        clr_devtab();
        lf_ = {};
        Lf = &lf_;
    }
    void TearDown() override {
        clr_devtab();
        Lf = nullptr;
    }

    static void node(const std::string& path, mode_t type, int maj, int min) {
        ASSERT_EQ(mknod(path.c_str(), type | 0600, makedev(maj, min)), 0)
            << path << ": " << std::strerror(errno);
    }
    static uint32_t ino(const std::string& path) {
        struct stat sb;
        EXPECT_EQ(lstat(path.c_str(), &sb), 0) << path;
        return static_cast<uint32_t>(sb.st_ino);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (int i = 0; i < Ndev; i++) v.emplace_back(Sdev[i]->name);
        return v;
    }
    // Lf as an open device on /dev's file system.
    void open_device(uint32_t rdev, uint32_t inode) {
        lf_.dev = static_cast<uint32_t>(DevDev);
        lf_.dev_known = 1;
        lf_.rdev = rdev;
        lf_.rdev_known = 1;
        lf_.inode = inode;
        lf_.node_kind = inode ? NODE_INODE : NODE_NONE;
        lf_.node_type = N_CHR;
    }
    lfile lf_{};
};

TEST_F(DevTable, ScanFindsCharacterAndBlockDevicesAndSortsThem) {
    node("/dev/null", S_IFCHR, 1, 3);
    node("/dev/zero", S_IFCHR, 1, 5);
    ASSERT_EQ(mkdir("/dev/pts", 0755), 0);
    ASSERT_EQ(mkdir("/dev/pts/deep", 0755), 0);
    node("/dev/pts/0", S_IFCHR, 136, 0);
    node("/dev/pts/deep/x", S_IFCHR, 4, 1);
    node("/dev/sda", S_IFBLK, 8, 0);               // block devices are listed too
    node("/dev/.hidden", S_IFCHR, 1, 7);           // hidden names are not
    ASSERT_EQ(mkdir("/dev/.hiddendir", 0755), 0);  // nor what is below them
    node("/dev/.hiddendir/c", S_IFCHR, 1, 8);
    ASSERT_EQ(symlink("/dev/null", "/dev/stdnull"), 0);  // links are not followed
    ASSERT_EQ(mkfifo("/dev/fifo", 0600), 0);

    readdev(0);
    ASSERT_NE(Sdev, nullptr);
    EXPECT_EQ(names(), (std::vector<std::string>{"/dev/null", "/dev/zero", "/dev/pts/deep/x",
                                                 "/dev/sda", "/dev/pts/0"}));
    EXPECT_EQ(Sdev[0]->rdev, kdev(1, 3));
    EXPECT_EQ(Sdev[0]->inode, ino("/dev/null"));
    EXPECT_EQ(Sdev[0]->verified, 0);
    std::string types;
    for (int i = 0; i < Ndev; i++) types += Sdev[i]->type;
    EXPECT_EQ(types, "cccbc");
}

TEST_F(DevTable, HardLinksKeepTheFirstNameAndEqualNumbersWithOtherInodesStay) {
    node("/dev/tty", S_IFCHR, 5, 0);
    ASSERT_EQ(link("/dev/tty", "/dev/atty"), 0);
    ASSERT_EQ(link("/dev/tty", "/dev/ztty"), 0);
    node("/dev/other", S_IFCHR, 5, 0);  // same number, a node of its own
    readdev(0);
    std::vector<std::string> n = names();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_TRUE((n == std::vector<std::string>{"/dev/atty", "/dev/other"}) ||
                (n == std::vector<std::string>{"/dev/other", "/dev/atty"}));

    // Both nodes are found by number and inode; by number alone, one of them.
    open_device(kdev(5, 0), ino("/dev/other"));
    uint32_t dev = lf_.dev, rdev = lf_.rdev;
    devrec* dp = lkupdev(&dev, &rdev, 1, 0);
    ASSERT_NE(dp, nullptr);
    EXPECT_STREQ(dp->name, "/dev/other");
    lf_.inode = ino("/dev/tty");
    dp = lkupdev(&dev, &rdev, 1, 0);
    ASSERT_NE(dp, nullptr);
    EXPECT_STREQ(dp->name, "/dev/atty");
    EXPECT_NE(lkupdev(&dev, &rdev, 0, 0), nullptr);

    // Another file system's device is not named from the table.
    uint32_t elsewhere = dev + 1;
    EXPECT_EQ(lkupdev(&elsewhere, &rdev, 0, 0), nullptr);
}

TEST_F(DevTable, CompdevOrdersByNumberThenInodeThenName) {
    char a[] = "/dev/a", b[] = "/dev/b";
    devrec x{2, 9, b, 0}, y{2, 9, a, 0}, z{2, 1, b, 0}, w{1, 99, b, 0};
    auto cmp = [](devrec* p, devrec* q) { return compdev(&p, &q); };
    EXPECT_EQ(cmp(&w, &z), -1);
    EXPECT_EQ(cmp(&z, &x), -1);
    EXPECT_EQ(cmp(&x, &y), 1);
    EXPECT_EQ(cmp(&y, &y), 0);
    devrec big{0x80000000u, 0, a, 0};
    EXPECT_EQ(cmp(&w, &big), -1);  // unsigned comparison
}

TEST_F(DevTable, PrintdevnameNamesTheDevOrSaysWhatItIsLike) {
    node("/dev/null", S_IFCHR, 1, 3);
    node("/dev/tty0", S_IFCHR, 4, 0);
    readdev(0);

    open_device(kdev(1, 3), ino("/dev/null"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(printdevname(&lf_.dev, &lf_.rdev, 0, N_CHR), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "/dev/null");

    // A node with the number of /dev/tty0 elsewhere: other device, other inode.
    open_device(kdev(4, 0), 12345678);
    lf_.dev += 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(printdevname(&lf_.dev, &lf_.rdev, 0, N_CHR), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(lf_.name_addition, nullptr);
    EXPECT_STREQ(lf_.name_addition, "(like character special /dev/tty0)");
    release_file_texts(&lf_);

    // A block device is like only a block device of its number.
    lf_.node_type = N_BLK;
    EXPECT_EQ(printdevname(&lf_.dev, &lf_.rdev, 0, N_BLK), 0);
    EXPECT_EQ(lf_.name_addition, nullptr);
    clr_devtab();
    node("/dev/blk0", S_IFBLK, 4, 0);
    readdev(0);
    EXPECT_EQ(printdevname(&lf_.dev, &lf_.rdev, 0, N_BLK), 0);
    EXPECT_STREQ(lf_.name_addition, "(like block special /dev/blk0)");
    release_file_texts(&lf_);
    lf_.node_type = N_CHR;
    EXPECT_EQ(printdevname(&lf_.dev, &lf_.rdev, 0, N_CHR), 0);
    EXPECT_STREQ(lf_.name_addition, "(like character special /dev/tty0)");
    release_file_texts(&lf_);

    open_device(kdev(200, 200), 1);  // no such device anywhere
    EXPECT_EQ(printdevname(&lf_.dev, &lf_.rdev, 0, N_CHR), 0);
    EXPECT_EQ(lf_.name_addition, nullptr);
}

TEST_F(DevTable, FindChInoSuppliesTheInode) {
    node("/dev/tty5", S_IFCHR, 4, 5);
    readdev(0);
    open_device(kdev(4, 5), 0);
    find_ch_ino();
    EXPECT_EQ(lf_.inode, ino("/dev/tty5"));
    EXPECT_EQ(lf_.node_kind, NODE_INODE);

    open_device(kdev(4, 5), 0);
    lf_.dev_known = 0;  // not known to be on /dev's file system
    find_ch_ino();
    EXPECT_EQ(lf_.inode, 0u);
    EXPECT_EQ(lf_.node_kind, NODE_NONE);
}

TEST_F(DevTable, SuspectTableIsRebuiltOnceWhenAnEntryChanged) {
    node("/dev/ttyA", S_IFCHR, 4, 64);
    readdev(0);
    // The node is replaced by another with the same path and a new number,
    // as a stale cache file would still describe the old one.
    ASSERT_EQ(unlink("/dev/ttyA"), 0);
    node("/dev/ttyA", S_IFCHR, 4, 65);
    DCunsafe = 1;

    open_device(kdev(4, 64), 0);
    uint32_t dev = lf_.dev, rdev = lf_.rdev;
    EXPECT_EQ(lkupdev(&dev, &rdev, 0, 1), nullptr);  // verification failed, rebuilt
    EXPECT_EQ(DCunsafe, 0);
    rdev = kdev(4, 65);
    devrec* dp = lkupdev(&dev, &rdev, 0, 1);
    ASSERT_NE(dp, nullptr);
    EXPECT_STREQ(dp->name, "/dev/ttyA");
}

TEST_F(DevTable, SuspectTableIsRebuiltWhenALookupFindsNothing) {
    node("/dev/one", S_IFCHR, 10, 1);
    readdev(0);
    node("/dev/two", S_IFCHR, 10, 2);  // appeared after the table was made
    open_device(kdev(10, 2), 0);
    uint32_t dev = lf_.dev, rdev = lf_.rdev;
    EXPECT_EQ(lkupdev(&dev, &rdev, 0, 1), nullptr);  // a trusted table is final
    DCunsafe = 1;
    EXPECT_EQ(lkupdev(&dev, &rdev, 0, 0), nullptr);  // no rebuild without may_reread
    EXPECT_EQ(DCunsafe, 1);
    devrec* dp = lkupdev(&dev, &rdev, 0, 1);
    ASSERT_NE(dp, nullptr);
    EXPECT_STREQ(dp->name, "/dev/two");
    EXPECT_EQ(DCunsafe, 0);
    EXPECT_EQ(Ndev, 2);
}

TEST_F(DevTable, VerifiedRecordIsNotCheckedAgain) {
    node("/dev/v", S_IFCHR, 11, 1);
    readdev(0);
    DCunsafe = 1;
    ASSERT_EQ(vfy_dev(Sdev[0]), 1);
    EXPECT_EQ(Sdev[0]->verified, 1);
    ASSERT_EQ(unlink("/dev/v"), 0);
    devrec* before = Sdev[0];
    EXPECT_EQ(vfy_dev(before), 1);  // already verified: no status call, no rebuild
    EXPECT_EQ(Sdev[0], before);
}

// A cache file names whatever paths its writer chose: a record is verified
// with the real user's rights, so that a program installed set-user-ID
// root does not tell its user whether a hidden name exists.
TEST_F(DevTable, SuspectRecordIsVerifiedWithTheRealUsersRights) {
    ASSERT_EQ(mkdir("/dev/hidden", 0700), 0);
    node("/dev/hidden/n", S_IFCHR, 12, 1);
    for (mode_t mode : {0700, 0755}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod("/dev/hidden", mode), 0);
        clr_devtab();
        readdev(0);
        ASSERT_EQ(Ndev, 1);
        DCunsafe = 1;
        // Real user nobody, effective user root: a set-user-ID root run.
        pid_t pid = fork();
        if (pid == 0) {
            if (setresuid(65534, 0, 0) != 0) _exit(2);
            _exit(vfy_dev(Sdev[0]));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), mode == 0755 ? 1 : 0);
        EXPECT_EQ(vfy_dev(Sdev[0]), 1);  // root's own run sees it
    }
}

TEST_F(DevTable, NoCharacterDeviceEndsTheRun) {
    ASSERT_EQ(mkdir("/dev/empty", 0755), 0);
    node("/dev/sda", S_IFBLK, 8, 0);
    EXPECT_EXIT(readdev(0), testing::ExitedWithCode(1), "^vrix: no character devices found\n$");
}

}  // namespace

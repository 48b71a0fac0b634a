// The mount table read from the running system.
#include "kernel/mount.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "app/settings.h"
#include "platform/devnum.h"
#include "support/run.h"
#include "sys/guarded.h"

namespace {

// Checks readmnt() against what the system itself reports, through stat() and
// /proc/self/mountinfo. The table is kept for the life of a process, so the two tests that change
// the mounts do so in exiting child processes, where the static state is still unread, and the
// last test reads the real table in the test process. The helper here counts procfs mounts by the
// file system type that follows the " - " separator, which decides what Mtprocfs must be.
int proc_mounts() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(" - proc ") != std::string::npos) n++;
    return n;
}

// Runs first, in a child with a mount namespace of its own, before this
// process has read its table.
TEST(MountTableTest, TwoProcfsMountsLeaveNoProcfsRecord) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TempDir d;
    // Exit code 3 means the mount setup failed, 1 that the table was wrong. Making the tree
    // private first keeps the extra proc mount from spreading to the parent namespace.
    EXPECT_EXIT(
        {
            Pn = const_cast<char*>("vrix");
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", d.path().c_str(), "proc", 0, nullptr) != 0)
                std::_Exit(3);
            mounts* head = readmnt();
            childx();
            std::_Exit(head && Mtprocfs == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Without a mount list (no /proc in a mount namespace of its own) the table
// is empty, and each call tries and reports again.
TEST(MountTableTest, NoMountInformationIsReportedOnEveryCall) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to unmount /proc";
    // Both calls have to run in the same child: the message appearing twice shows that a failed
    // read is not remembered.
    EXPECT_EXIT(
        {
            Pn = const_cast<char*>("vrix");
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                umount2("/proc", MNT_DETACH) != 0)
                std::_Exit(3);
            bool empty = readmnt() == nullptr && readmnt() == nullptr;
            childx();
            std::_Exit(empty ? 0 : 1);
        },
        testing::ExitedWithCode(0), "vrix: no mount information\nvrix: no mount information\n");
}

// Whether a file is the root of the mount on "/" is answered by one stat of
// "/" made here, before the table is read (no guarded-call child); any other
// mount point is looked up in the table. Runs in a child, with no table read.
TEST(MountTableTest, TheRootMountIsKnownWithoutReadingTheTable) {
    struct stat root {
    }, proc{};
    ASSERT_EQ(stat("/", &root), 0);
    ASSERT_EQ(stat("/proc", &proc), 0);
    const uint32_t rdev = linux_dev_to_kdev(root.st_dev), pdev = linux_dev_to_kdev(proc.st_dev);
    const auto rino = static_cast<uint32_t>(root.st_ino), pino = static_cast<uint32_t>(proc.st_ino);
    EXPECT_EXIT(
        {
            Pn = const_cast<char*>("vrix");
            int fails = 0;
            if (!mount_point_is("/", rdev, rino)) fails |= 1;
            if (mount_point_is("/", rdev, rino + 1) || mount_point_is("/", rdev + 1, rino))
                fails |= 2;
            if (Cpid != 0) fails |= 4;
            if (!mount_point_is("/proc", pdev, pino) || mount_point_is("/proc", rdev, rino))
                fails |= 8;
            childx();
            std::_Exit(fails);
        },
        testing::ExitedWithCode(0), "");
    // It is asked for every file the name cache cannot name, and answered
    // once: asked again, it is answered with the mount list gone.
    if (geteuid() != 0) return;
    EXPECT_EXIT(
        {
            Pn = const_cast<char*>("vrix");
            bool first = mount_point_is("/", rdev, rino);
            bool gone = unshare(CLONE_NEWNS) == 0 &&
                        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        umount2("/proc", MNT_DETACH) == 0;
            bool again = mount_point_is("/", rdev, rino) && !mount_point_is("/", rdev, rino + 1);
            childx();
            std::_Exit(first && gone && again ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(MountTableTest, RecordsTheRootAndProcfsMountsOnce) {
    Pn = const_cast<char*>("vrix");
    mounts* head = readmnt();
    ASSERT_NE(head, nullptr);
    struct stat root {};
    ASSERT_EQ(stat("/", &root), 0);
    mounts* rootm = nullptr;
    for (mounts* m = head; m; m = m->next) {
        ASSERT_NE(m->mount_point, nullptr);
        EXPECT_EQ(m->mount_point[0], '/');
        ASSERT_NE(m->mounted_from, nullptr);
        // The list is newest first, so with several mounts on "/" the oldest record is the one
        // kept here.
        if (std::strcmp(m->mount_point, "/") == 0) rootm = m;
    }
    ASSERT_NE(rootm, nullptr);
    EXPECT_EQ(rootm->dev, linux_dev_to_kdev(root.st_dev));
    EXPECT_EQ(rootm->inode, static_cast<uint32_t>(root.st_ino));
    // The mode assumed after a failed stat is a directory too, so it is the device and inode
    // checks that show the stat worked.
    EXPECT_TRUE(S_ISDIR(rootm->mode));
    struct stat from {};
    // Repeats the table's own steps: a source that resolves and can be stat'ed must give its mode,
    // and anything else 0.
    if (rootm->resolved_from && stat(rootm->resolved_from, &from) == 0)
        EXPECT_EQ(rootm->from_mode, static_cast<uint16_t>(from.st_mode));
    else
        EXPECT_EQ(rootm->from_mode, 0);
    // The machine running the test may have none or several procfs mounts, for example in a
    // container; both cases must leave Mtprocfs null.
    if (proc_mounts() == 1) {
        ASSERT_NE(Mtprocfs, nullptr);
        EXPECT_STREQ(Mtprocfs->mount_point, "/proc");
    } else {
        EXPECT_EQ(Mtprocfs, nullptr);
    }
    // The same head pointer shows that the second call returned the kept list, since a rebuild
    // would have put new records in front.
    EXPECT_EQ(readmnt(), head);  // kept, not read again
    childx();
}

}  // namespace

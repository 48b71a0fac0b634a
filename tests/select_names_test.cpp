// Named files, file systems and directories over built kernel images whose
// vnodes carry the device and inode numbers of real files here, so that the
// names typed on the command line (resolved and stat'ed on this system)
// select them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/devnum.h"
#include "support/helper_process.h"
#include "support/kernel_fixture.h"

using namespace kern;
using V = std::vector<std::string>;

namespace {

class SelectNames : public ImageListingTest {};

struct stat stat_of(const std::string& p) {
    struct stat sb {};
    EXPECT_EQ(stat(p.c_str(), &sb), 0) << p;
    return sb;
}

void touch(const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0644)); }

// A temporary tree:  dir/f1, dir/f2, dir/sub/f3, dir/link -> f1
// and a kernel whose root file system has the device of "/" here:
//   PID 10 opens f1, f2 and the root directory ("/")
//   PID 11 opens f1, f3 and a file on another file system (device 9,9)
struct Scene : KernelFixture {
    TempDir tmp;
    std::string dir = tmp.file("dir");
    uint32_t rootdev;
    KAddr root_mnt, root_vn;

    KAddr real_vnode(const std::string& path, uint32_t type = VREG) {
        struct stat sb = stat_of(path);
        return ufs_vnode(type, root_mnt,
                         {.number = uint32_t(sb.st_ino), .size = 1, .dev = rootdev});
    }
    Scene() {
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/sub").c_str(), 0755);
        touch(dir + "/f1");
        touch(dir + "/f2");
        touch(dir + "/sub/f3");
        symlink("f1", (dir + "/link").c_str());
        struct stat rs = stat_of("/");
        rootdev = linux_dev_to_kdev(rs.st_dev);
        root_mnt = mount("ufs", "/", "/dev/root", rootdev);
        root_vn = ufs_vnode(VDIR, root_mnt,
                            {.number = uint32_t(rs.st_ino), .size = 4096, .dev = rootdev}, VROOT);
        KAddr f1 = real_vnode(dir + "/f1"), f2 = real_vnode(dir + "/f2"),
              f3 = real_vnode(dir + "/sub/f3");
        KAddr other_mnt = mount("ufs", "/other", "/dev/other", 0x909);
        KAddr other = ufs_vnode(VREG, other_mnt, {.number = 5, .size = 1, .dev = 0x909});
        process({.pid = 10,
                 .pgid = 10,
                 .comm = "ten",
                 .files = {file(KFREAD, DTYPE_VNODE, f1), file(KFREAD, DTYPE_VNODE, f2),
                           file(KFREAD, DTYPE_VNODE, root_vn)}});
        process({.pid = 11,
                 .pgid = 11,
                 .comm = "eleven",
                 .files = {file(KFREAD, DTYPE_VNODE, f1), file(KFREAD, DTYPE_VNODE, f3),
                           file(KFREAD, DTYPE_VNODE, other)}});
    }
    // "PID:FD:NAME" of every listed file.
    V files(V args, RunResult* out = nullptr) {
        args.insert(args.begin(), "-Fpfn");
        RunResult r = run(args);
        if (out) *out = r;
        V v;
        std::string pid, fd;
        for (const std::string& l : split_lines(r.out)) {
            if (l.empty()) continue;
            if (l[0] == 'p') pid = l.substr(1);
            if (l[0] == 'f') fd = l.substr(1);
            if (l[0] == 'n') v.push_back(pid + ":" + fd + ":" + l.substr(1));
        }
        return v;
    }
};

TEST_F(SelectNames, NamedFilesMatchByDeviceAndInode) {
    Scene s;
    RunResult r;
    const std::string f1 = s.dir + "/f1";
    become_subreaper();
    EXPECT_EQ(s.files({f1}, &r), (V{"10:0:" + f1, "11:0:" + f1}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(live_children().empty());  // the guarded-call child ended with the run
    // A link is resolved, and the NAME column shows the resolved name.
    EXPECT_EQ(s.files({s.dir + "/link", s.dir + "/sub/f3"}),
              (V{"10:0:" + f1, "11:0:" + f1, "11:1:" + s.dir + "/sub/f3"}));
    EXPECT_EQ(s.files({"-a", "-p", "11", f1}), V{"11:0:" + f1});
    EXPECT_EQ(s.files({"-p", "11", s.dir + "/f2"}).size(), 4u);  // OR: 11's three and 10's f2
}

TEST_F(SelectNames, BadNamesAreReportedAndTheOthersStillWork) {
    Scene s;
    RunResult r;
    const std::string f1 = s.dir + "/f1", missing = s.dir + "/missing";
    EXPECT_EQ(s.files({missing, f1}, &r), (V{"10:0:" + f1, "11:0:" + f1}));
    EXPECT_EQ(r.err, "vrix: status error on " + missing + ": No such file or directory\n");
    EXPECT_EQ(r.status, 1);
    // The only name failing ends the run with the usage message.
    r = s.run({missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(split_lines(r.err)[0],
              "vrix: status error on " + missing + ": No such file or directory");
    EXPECT_NE(r.err.find(" usage: "), std::string::npos);
    r = s.run({"+f", "--", f1});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(split_lines(r.err)[0], "vrix: not a file system: " + f1);
}

TEST_F(SelectNames, MountPointsAndDevicesNameWholeFileSystems) {
    Scene s;
    RunResult r;
    // Every open file on the root file system; the NAME column stays as the
    // decoder made it.
    V all = s.files({"/"}, &r);
    ASSERT_EQ(all.size(), 5u) << r.out << r.err;
    EXPECT_EQ(all[0].rfind("10:0:", 0), 0u);
    EXPECT_EQ(all[4].rfind("11:1:", 0), 0u);
    EXPECT_EQ(r.status, 0);
    // With -f only the root directory itself.
    EXPECT_EQ(s.files({"-f", "--", "/"}), V{"10:2:/"});
    // A mounted block device names its file system.
    struct stat rs = stat_of("/");
    std::string blockdev;
    for (const char* cand : {"/dev/vda", "/dev/sda", "/dev/nvme0n1", "/dev/root"}) {
        struct stat sb {};
        if (stat(cand, &sb) == 0 && S_ISBLK(sb.st_mode) && sb.st_rdev == rs.st_dev) blockdev = cand;
    }
    if (blockdev.empty()) GTEST_SKIP() << "no block device node for the root file system";
    EXPECT_EQ(s.files({blockdev}).size(), 5u);
}

TEST_F(SelectNames, DirectoriesAndTreesWithPlusDAndPlusCapitalD) {
    Scene s;
    RunResult r;
    const std::string f1 = s.dir + "/f1", f2 = s.dir + "/f2", f3 = s.dir + "/sub/f3";
    EXPECT_EQ(s.files({"+d", s.dir}, &r), (V{"10:0:" + f1, "10:1:" + f2, "11:0:" + f1}));
    EXPECT_EQ(r.status, 1);  // nothing has the directory itself or sub open
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.files({"+D", s.dir}, &r),
              (V{"10:0:" + f1, "10:1:" + f2, "11:0:" + f1, "11:1:" + f3}));
    EXPECT_EQ(r.err, "");
    // -a with a PID list: the tree's files of that process only.
    EXPECT_EQ(s.files({"-a", "-p", "11", "+D", s.dir}), (V{"11:0:" + f1, "11:1:" + f3}));
    r = s.run({"+d", s.dir + "/f1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(split_lines(r.err)[0], "vrix: WARNING: not a directory: " + f1);
}

TEST_F(SelectNames, UnlocatedNamesUnderV) {
    Scene s;
    RunResult r;
    const std::string f1 = s.dir + "/f1", sub = s.dir + "/sub";
    V got = s.files({"-V", f1, f1, sub, "/proc"}, &r);
    EXPECT_EQ(r.status, 1);
    // The same file named twice: both records are marked, neither reported.
    EXPECT_EQ(r.out.find("vrix: no file use located: " + f1 + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("vrix: no file use located: " + sub + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("vrix: no file system use located: /proc\n"), std::string::npos);
    EXPECT_EQ(got, (V{"10:0:" + f1, "11:0:" + f1}));
}

}  // namespace

// Names that select files through the mount table, on mounts that each test
// makes in a mount namespace of this program's own (private propagation):
// mount points longer than the fixed name fields, one file system mounted
// twice, a second proc mount, and the found marks behind the -V reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/helper_process.h"
#include "support/run.h"

namespace {

class MountsLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() { private_ns_ = enter_private_mount_namespace(); }
    void SetUp() override {
        if (!private_ns_) GTEST_SKIP() << "needs root and a mount namespace of its own";
    }
    void TearDown() override {
        // Children before parents.
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }
    // Mounts a file system of `type` from `source` on `dir` (made first).
    void mount_on(const std::string& dir, const char* type, const std::string& source) {
        ASSERT_EQ(run_program({"/bin/mkdir", "-p", dir}).status, 0);
        ASSERT_EQ(mount(source.c_str(), dir.c_str(), type, 0, nullptr), 0) << dir;
        mounted_.push_back(dir);
    }
    void bind(const std::string& from, const std::string& dir) {
        ASSERT_EQ(run_program({"/bin/mkdir", "-p", dir}).status, 0);
        ASSERT_EQ(mount(from.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << dir;
        mounted_.push_back(dir);
    }
    static void make(const std::string& path) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << path;
        close(fd);
    }

    TempDir tmp;
    std::vector<std::string> mounted_;
    static bool private_ns_;
};
bool MountsLive::private_ns_ = false;

bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

TEST_F(MountsLive, LongMountPointsSelectAndNameTheirFilesWhole) {
    // 60 + 1 + 60 bytes below the temporary directory: longer than both
    // fixed name fields, and the same first 109 bytes as its parent's path.
    const std::string parent = tmp.file(std::string(60, 'd'));
    const std::string mnt = parent + "/" + std::string(60, 'e');
    const std::string source = "vrixsrc" + std::string(120, 's');
    mount_on(mnt, "tmpfs", source);
    make(mnt + "/held");
    HelperProcess h({helper_path("holdfiles"), mnt + "/held"});
    ASSERT_TRUE(h.ready());
    const std::string pid = std::to_string(h.pid());

    RunResult r = run_vrix({"-V", "-a", "-p", pid, mnt});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(name_column(r.out), std::vector<std::string>{mnt + "/held"}) << r.out;
    EXPECT_FALSE(has(r.err, "can't stat()")) << r.err;

    // The mounted-from name, whole, names the file system.
    r = run_vrix({"-V", "-a", "-p", pid, "+f", "--", source});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(name_column(r.out), std::vector<std::string>{mnt + "/held"}) << r.out;

    // The parent is a plain directory, not the mount point: nothing of the
    // root file system is listed as if it were.
    r = run_vrix({"-V", parent});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "vrix: no file use located: " + parent + "\n");
}

int count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
    return n;
}

// Detaches, in this mount namespace only, the FUSE mounts other than `keep`:
// those of tests running beside this one, copied when it made its namespace,
// may be hung too.
void detach_other_fuse_mounts(const std::string& keep) {
    std::ifstream in("/proc/self/mountinfo");
    std::vector<std::string> others;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        size_t dash = line.find(" - ");
        if (dash != std::string::npos && line.compare(dash + 3, 4, "fuse") == 0 && point != keep)
            others.push_back(point);
    }
    for (const std::string& p : others) umount2(p.c_str(), MNT_DETACH);
}

// The mount table's names are resolved and stat'ed together; a mounted-from
// name on a file server that stopped answering costs one time limit, and the
// mounts after it in the table are still resolved and stat'ed.
TEST_F(MountsLive, AHungMountedFromNameCostsOneTimeLimit) {
    const std::string hung = tmp.file("hung"), after = tmp.file("after");
    ASSERT_EQ(mkdir(hung.c_str(), 0755), 0);
    become_subreaper();  // the child left in the hung call becomes ours
    auto server =
        std::make_unique<HelperProcess>(std::vector<std::string>{helper_path("hungfs"), hung});
    if (!server->ready()) GTEST_SKIP() << "no FUSE here";
    detach_other_fuse_mounts(hung);
    // Looking up its mounted-from name asks the hung server.
    mount_on(tmp.file("stuck"), "tmpfs", hung + "/dev");
    mount_on(after, "tmpfs", "vrixafter");
    make(after + "/held");
    {
        HelperProcess h({helper_path("holdfiles"), after + "/held"});
        ASSERT_TRUE(h.ready());
        RunResult r = run_vrix({"-S", "2", "-V", "-a", "-p", std::to_string(h.pid()), after});
        ASSERT_NE(r.status, 128 + SIGKILL) << "the run hung";
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(name_column(r.out), std::vector<std::string>{after + "/held"}) << r.out;
        EXPECT_EQ(count(r.err, "may be hung.\n"), 1) << r.err;
        EXPECT_FALSE(has(r.err, "can't stat()")) << r.err;
    }
    server.reset();  // aborts the connection: the child left behind ends
    TearDown();
    umount2(hung.c_str(), MNT_DETACH);
    mounted_.clear();
    EXPECT_TRUE(children_left_after(10).empty());
}

TEST_F(MountsLive, AFileSystemMountedTwiceIsFoundThroughEitherMount) {
    const std::string a = tmp.file("a"), b = tmp.file("b");
    const std::string source = "vrixtwice" + std::to_string(getpid());
    mount_on(a, "tmpfs", source);
    bind(a, b);
    make(a + "/held");
    HelperProcess h({helper_path("holdfiles"), a + "/held"});
    ASSERT_TRUE(h.ready());
    const std::string pid = std::to_string(h.pid());
    // The mounted-from name matches both mounts: one record each, both found.
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{"+f", "--", source}, {a, b}, {b}}) {
        std::vector<std::string> args{"-V", "-a", "-p", pid};
        args.insert(args.end(), names.begin(), names.end());
        RunResult r = run_vrix(args);
        EXPECT_EQ(r.status, 0) << names.back() << "\n" << r.out << r.err;
        EXPECT_FALSE(has(r.out, "not located") || has(r.out, "use located")) << r.out;
        EXPECT_EQ(name_column(r.out).size(), 1u) << r.out;
    }
}

TEST_F(MountsLive, EveryProcMountSelectsItsFiles) {
    const std::string p2 = tmp.file("p2");
    mount_on(p2, "proc", "proc");
    HelperProcess h({helper_path("holdfiles"), "/proc/meminfo", p2 + "/meminfo"});
    ASSERT_TRUE(h.ready());
    const std::string pid = std::to_string(h.pid());
    struct {
        std::vector<std::string> names;
        std::vector<std::string> listed;
    } cases[] = {
        {{"/proc/meminfo"}, {"/proc/meminfo"}},
        {{"/proc"}, {"/proc/meminfo"}},
        {{p2}, {p2 + "/meminfo"}},
        {{p2 + "/meminfo"}, {p2 + "/meminfo"}},
        // The held file and the mount point that holds it, side by side.
        {{"/proc/meminfo", "/proc"}, {"/proc/meminfo"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"-V", "-a", "-p", pid, "-d", "3-4"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        RunResult r = run_vrix(args);
        EXPECT_EQ(r.status, 0) << c.names.back() << "\n" << r.out << r.err;
        EXPECT_EQ(name_column(r.out), c.listed) << r.out;
    }
}

TEST_F(MountsLive, WhatSelectedSomethingIsNeverReportedAsNotLocated) {
    // With the one proc mount of the machine: a held procfs file named
    // beside the procfs mount point.
    HelperProcess h({helper_path("holdfiles"), "/proc/meminfo"});
    ASSERT_TRUE(h.ready());
    RunResult r = run_vrix({"-V", "-a", "-p", std::to_string(h.pid()), "/proc/meminfo", "/proc"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "located")) << r.out;

    // A file named twice.
    const std::string f = tmp.file("f");
    make(f);
    HelperProcess hf({helper_path("holdfiles"), f});
    ASSERT_TRUE(hf.ready());
    r = run_vrix({"-V", "-a", "-p", std::to_string(hf.pid()), f, f});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(name_column(r.out), std::vector<std::string>{f}) << r.out;

    // Two command prefixes and an expression that all match one command.
    const std::string prog = tmp.file("vxabc");
    ASSERT_EQ(run_program({"/bin/cp", helper_path("holdfiles"), prog}).status, 0);
    HelperProcess c({prog});
    ASSERT_TRUE(c.ready());
    r = run_vrix({"-V", "-t", "-c", "vxabc", "-c", "vxab", "-c", "/^vxa/"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, std::to_string(c.pid()) + "\n");
    // An unmatched one is still reported, and decides the status.
    r = run_vrix({"-V", "-t", "-c", "vxabc", "-c", "vxq"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::to_string(c.pid()) + "\nvrix: command not located: vxq\n");
}

}  // namespace

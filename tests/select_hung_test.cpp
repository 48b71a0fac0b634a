// A hung file system does not hang the listing: a FUSE server that stops
// answering is mounted, and names on it fail with a time-out while the other
// names are still listed; -b avoids the calls altogether.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "platform/devnum.h"
#include "support/helper_process.h"
#include "support/kernel_fixture.h"

using namespace kern;

namespace {

// The hung server, mounted on a temporary directory for the test's life.
// Ending the server aborts its connection, which releases every process
// still waiting on the file system; then the mount goes.
struct HungMount {
    std::string dir;
    std::unique_ptr<HelperProcess> server;
    explicit HungMount(const std::string& d)
        : dir(d),
          server(
              std::make_unique<HelperProcess>(std::vector<std::string>{helper_path("hungfs"), d})) {
    }
    ~HungMount() {
        server.reset();
        umount2(dir.c_str(), MNT_DETACH);
    }
    bool ready() const { return server->ready(); }
    pid_t pid() const { return server->pid(); }
};

class SelectHung : public ImageListingTest {};

TEST_F(SelectHung, NamesOnAHungFileSystemTimeOutAndTheOthersAreListed) {
    TempDir tmp;
    std::string mnt = tmp.file("mnt"), f1 = tmp.file("f1");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    close(open(f1.c_str(), O_CREAT | O_WRONLY, 0644));
    struct stat fs {
    }, rs{};
    ASSERT_EQ(stat(f1.c_str(), &fs), 0);
    ASSERT_EQ(stat("/", &rs), 0);

    KernelFixture k;
    uint32_t dev = linux_dev_to_kdev(rs.st_dev);
    KAddr m = k.mount("ufs", "/", "/dev/root", dev);
    KAddr vn = k.ufs_vnode(VREG, m, {.number = uint32_t(fs.st_ino), .size = 1, .dev = dev});
    k.process(
        {.pid = 10, .pgid = 10, .comm = "holder", .files = {k.file(KFREAD, DTYPE_VNODE, vn)}});

    become_subreaper();  // what vrix leaves behind becomes ours
    auto hung = std::make_unique<HungMount>(mnt);
    if (!hung->ready()) GTEST_SKIP() << "cannot mount a FUSE file system here";
    const std::string on_hung = mnt + "/file";

    auto t0 = std::chrono::steady_clock::now();
    RunResult r = k.run({"-S", "2", "-Fpn", on_hung, f1});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("seconds_with_hung_name", std::to_string(secs));
    ASSERT_NE(r.status, 128 + SIGKILL) << "vrix hung";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "p10\nn" + f1 + "\n");
    EXPECT_NE(r.err.find("vrix: status error on " + on_hung + ": Connection timed out\n"),
              std::string::npos)
        << r.err;
    // The mount point itself answers from the attributes the kernel keeps.
    EXPECT_EQ(r.err.find("can't stat() fuse.hungfs file system " + mnt + "\n"), std::string::npos)
        << r.err;
    // A child stuck in the file system cannot be ended; it is left behind.
    EXPECT_NE(r.err.find("may be hung."), std::string::npos) << r.err;
    EXPECT_FALSE(live_children(hung->pid()).empty());

    // -b makes no call that could block.
    t0 = std::chrono::steady_clock::now();
    r = k.run({"-b", "-Fpn", on_hung, f1});
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("seconds_with_b", std::to_string(secs));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vrix: avoiding readlink(" + on_hung + "): -b was specified.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("vrix: avoiding stat(" + on_hung +
                         "): -b was specified.\n"
                         "vrix: status error on " +
                         on_hung + ": Resource temporarily unavailable\n"),
              std::string::npos)
        << r.err;
    // A mount point that cannot be stat'ed stays in the table as a
    // directory with the device of the mount list.
    EXPECT_NE(r.err.find("vrix: WARNING: can't stat() fuse.hungfs file system " + mnt +
                         "\n      Output information may be incomplete.\n"
                         "      assuming \"dev="),
              std::string::npos)
        << r.err;
    // -b -w: the same failures, silently.
    r = k.run({"-b", "-w", "-Fpn", f1});
    EXPECT_EQ(r.err.find("avoiding"), std::string::npos) << r.err;

    // Once the file system's connection ends, the children left behind end
    // too: none outlives the hang.
    hung.reset();
    std::vector<pid_t> left = children_left_after(10);
    EXPECT_TRUE(left.empty()) << left.size() << " children still alive";
}

}  // namespace

// The device table and its cache file over a /dev of the test's own: a
// tmpfs mounted on /dev in a mount namespace of this program's own, holding
// only the nodes each test makes, so that what the listing names a device
// after does not depend on the machine's /dev.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/helper_process.h"
#include "support/run.h"

namespace {

bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

ino_t inode_of(const std::string& path) {
    struct stat sb {};
    EXPECT_EQ(stat(path.c_str(), &sb), 0) << path;
    return sb.st_ino;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class PrivateDev : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        private_ns_ = enter_private_mount_namespace();
        // The machine's /dev and the mounts below it leave this namespace,
        // so that only the nodes and mounts a test makes are there.
        if (private_ns_) umount2("/dev", MNT_DETACH);
    }
    void SetUp() override {
        if (!private_ns_) GTEST_SKIP() << "needs root and a mount namespace of its own";
        ASSERT_EQ(mount("vrixdev", "/dev", "tmpfs", 0, "mode=755"), 0);
        dev_mounted_ = true;
        node("/dev/null", S_IFCHR, makedev(1, 3));
    }
    void TearDown() override {
        if (dev_mounted_) umount2("/dev", MNT_DETACH);
    }
    static void node(const std::string& path, mode_t type, dev_t number) {
        ASSERT_EQ(mknod(path.c_str(), type | 0666, number), 0) << path;
    }
    // Waits until the clock has passed the second in which /dev last
    // changed, so that a cache file written now is newer than /dev.
    static void next_second() {
        time_t start = time(nullptr);
        while (time(nullptr) <= start) usleep(50 * 1000);
    }
    // The NAME of descriptor 3 of process `pid`, listed with `cache` ("-Di"
    // or "-Du" and a path).
    static std::string name_of_fd3(pid_t pid, const std::string& cache, RunResult* r = nullptr,
                                   bool avoid_blocking = false) {
        std::vector<std::string> args{cache, "-a", "-p", std::to_string(pid), "-d", "3"};
        if (avoid_blocking) args.insert(args.begin(), "-b");
        RunResult run = run_vrix(args);
        if (r) *r = run;
        std::vector<std::string> names = name_column(run.out);
        return names.size() == 1 ? names[0] : "(" + run.out + run.err + ")";
    }

    // Starts a process that holds `path` open on descriptor 3; its PID, or
    // 0 when it could not open it.
    pid_t hold(const std::string& path) {
        holder_ = std::make_unique<HelperProcess>(
            std::vector<std::string>{helper_path("holdfiles"), path});
        return holder_->ready() ? holder_->pid() : 0;
    }
    // Makes the device node `path` and holds it open.
    pid_t hold_node(const std::string& path, mode_t type, dev_t number) {
        node(path, type, number);
        return hold(path);
    }

    TempDir tmp;
    std::string cache = tmp.file("devcache");
    std::unique_ptr<HelperProcess> holder_;
    bool dev_mounted_ = false;
    static bool private_ns_;
};
bool PrivateDev::private_ns_ = false;

TEST_F(PrivateDev, ABlockDeviceIsLikeOnlyABlockDeviceOfItsNumber) {
    // Block device 7,0 (a loop device) opened through a node outside /dev;
    // /dev holds a character device of the same number.
    node("/dev/vcsx", S_IFCHR, makedev(7, 0));
    const std::string b = tmp.file("b");
    const pid_t pid = hold_node(b, S_IFBLK, makedev(7, 0));
    if (!pid) GTEST_SKIP() << "block device 7,0 cannot be opened here";
    EXPECT_EQ(name_of_fd3(pid, "-Di"), b);

    node("/dev/loopx", S_IFBLK, makedev(7, 0));
    const std::string like = b + " (like block special /dev/loopx)";
    EXPECT_EQ(name_of_fd3(pid, "-Di"), like);
    // The same from the cache file: written by the first run, read by the
    // second.
    next_second();
    EXPECT_EQ(name_of_fd3(pid, "-Du" + cache), like);
    RunResult r;
    EXPECT_EQ(name_of_fd3(pid, "-Du" + cache, &r), like);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(read_file(cache), " /dev/loopx\n"));
}

TEST_F(PrivateDev, ANodeIsNeverLikeItself) {
    // /dev/sub is a file system of its own, so its node is not on /dev's.
    ASSERT_EQ(mkdir("/dev/sub", 0755), 0);
    ASSERT_EQ(mount("vrixsub", "/dev/sub", "tmpfs", 0, "mode=755"), 0);
    node("/dev/sub/n", S_IFCHR, makedev(1, 7));
    const pid_t pid = hold("/dev/sub/n");
    ASSERT_NE(pid, 0);
    EXPECT_EQ(name_of_fd3(pid, "-Di"), "/dev/sub/n");
    next_second();
    EXPECT_EQ(name_of_fd3(pid, "-Du" + cache), "/dev/sub/n");  // writes
    EXPECT_EQ(name_of_fd3(pid, "-Du" + cache), "/dev/sub/n");  // reads
    // Another node of the number is what it is like.
    node("/dev/full2", S_IFCHR, makedev(1, 7));
    EXPECT_EQ(name_of_fd3(pid, "-Di"), "/dev/sub/n (like character special /dev/full2)");
}

TEST_F(PrivateDev, ANameTheCacheCannotHoldIsLeftOutOfIt) {
    node("/dev/a\nb", S_IFCHR, makedev(1, 5));
    node("/dev/zero2", S_IFCHR, makedev(1, 5));
    const std::string x = tmp.file("x");
    const pid_t pid = hold_node(x, S_IFCHR, makedev(1, 5));
    ASSERT_NE(pid, 0);
    next_second();
    RunResult r;
    // The table in memory has the node (made first, its inode is the lower).
    EXPECT_EQ(name_of_fd3(pid, "-Du" + cache, &r), x + " (like character special /dev/a\\nb)");
    EXPECT_TRUE(has(r.err, "vrix: WARNING: created device cache file: " + cache + "\n")) << r.err;
    std::string text = read_file(cache);
    EXPECT_FALSE(has(text, "/dev/a")) << text;
    EXPECT_TRUE(has(text, "device section: 2\n")) << text;  // /dev/null and /dev/zero2
    // Read back without complaint, and not written again.
    const ino_t before = inode_of(cache);
    EXPECT_EQ(name_of_fd3(pid, "-Du" + cache, &r), x + " (like character special /dev/zero2)");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(inode_of(cache), before);  // the same file, not one written anew
}

TEST_F(PrivateDev, AChangeInADevSubdirectoryMakesTheCacheSuspect) {
    ASSERT_EQ(mkdir("/dev/sub", 0755), 0);
    node("/dev/sub/n", S_IFCHR, makedev(1, 7));
    const std::string x = tmp.file("x");
    const pid_t pid = hold_node(x, S_IFCHR, makedev(1, 5));
    ASSERT_NE(pid, 0);
    next_second();
    EXPECT_EQ(name_of_fd3(pid, "-Du" + cache), x);  // writes the cache
    next_second();
    // A node of the held number made in /dev/sub: only /dev/sub's own times
    // change, and every record of the file still checks out.
    node("/dev/sub/m", S_IFCHR, makedev(1, 5));
    RunResult r;
    EXPECT_EQ(name_of_fd3(pid, "-Du" + cache, &r), x + " (like character special /dev/sub/m)");
    EXPECT_EQ(r.err, "vrix: WARNING: " + cache + " was updated.\n");
}

TEST_F(PrivateDev, WithMinusBTheCacheIsAccepted) {
    for (int i = 0; i < 8; i++)
        node("/dev/tty" + std::to_string(i), S_IFCHR, makedev(4, static_cast<unsigned>(i)));
    next_second();
    const pid_t pid = hold("/dev/null");
    ASSERT_NE(pid, 0);
    ASSERT_EQ(name_of_fd3(pid, "-Du" + cache), "/dev/null");
    const ino_t before = inode_of(cache);
    // Several runs, so that the spot check picks different records.
    for (int i = 0; i < 6; i++) {
        RunResult r;
        EXPECT_EQ(name_of_fd3(pid, "-Du" + cache, &r, true), "/dev/null");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(inode_of(cache), before);  // the same file, not one written anew
}

TEST_F(PrivateDev, AMissingCrcLineIsReportedAsMissing) {
    node("/dev/zero", S_IFCHR, makedev(1, 5));
    next_second();
    ASSERT_EQ(run_vrix({"-Du" + cache, "-p", std::to_string(getpid())}).status, 0);
    std::string text = read_file(cache);
    ASSERT_TRUE(has(text, "\nCRC section: ")) << text;
    text.erase(text.rfind("CRC section: "));
    {
        std::ofstream out(cache, std::ios::trunc);
        out << text;
    }
    RunResult r = run_vrix({"-Du" + cache, "-p", std::to_string(getpid())});
    EXPECT_TRUE(has(r.err, "vrix: WARNING: bad CRC section in " + cache + ": line missing\n"))
        << r.err;
    EXPECT_FALSE(has(r.err, "line \"")) << r.err;  // no device line quoted
}

}  // namespace

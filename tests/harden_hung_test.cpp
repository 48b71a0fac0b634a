// Listings of the whole machine while a FUSE server that stopped answering
// is mounted and processes hold a descriptor, a current directory and a
// mapped file on it: each run finishes, lists what the processes hold there
// and the other processes, and leaves no child behind. The tests end the
// server, which aborts its connection, before the mount goes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "live_holder.h"
#include "support/helper_process.h"
#include "support/run.h"

TEST(HardenHung, WholeListingFinishesAndListsEveryOtherProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting FUSE needs root";
    TempDir tmp;
    const std::string mnt = tmp.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    become_subreaper();  // whatever vrix leaves behind becomes ours
    {
        auto server =
            std::make_unique<HelperProcess>(std::vector<std::string>{helper_path("hungfs"), mnt});
        if (!server->ready()) GTEST_SKIP() << "no FUSE here";
        LiveHolder holder(tmp.path());
        ASSERT_TRUE(holder.ok());
        const int fd = holder.open_now(mnt, true);
        ASSERT_GE(fd, 0);

        const auto start = std::chrono::steady_clock::now();
        RunResult r = run_vrix({"-F", "pfn"}, {}, 60);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        RecordProperty("seconds", std::to_string(seconds));
        ASSERT_NE(r.status, 128 + SIGKILL) << "the listing hung";
        EXPECT_EQ(r.status, 0) << r.err;

        // The holder's descriptor on the hung file system, and this test's
        // own process, which has nothing to do with it.
        const std::string holder_set = "p" + std::to_string(holder.pid()) + "\n";
        const size_t at = r.out.find(holder_set);
        ASSERT_NE(at, std::string::npos) << "holder not listed";
        const size_t end = r.out.find("\np", at + 1);
        const std::string holder_files =
            r.out.substr(at, end == std::string::npos ? end : end - at + 1);
        EXPECT_NE(holder_files.find("f" + std::to_string(fd) + "\nn" + mnt + "\n"),
                  std::string::npos)
            << holder_files;
        EXPECT_NE(r.out.find("p" + std::to_string(getpid()) + "\n"), std::string::npos);

        // No guarded-call child of the run is left.
        std::vector<pid_t> left;
        for (pid_t p : live_children(server->pid()))
            if (p != holder.pid()) left.push_back(p);
        EXPECT_TRUE(left.empty()) << left.size() << " children left by the run";

        holder.end();
        server.reset();  // closes /dev/fuse: the connection is aborted
    }
    umount2(mnt.c_str(), MNT_DETACH);
}

namespace {

// The lines of the field stream (-F with `fields`) of process `pid`, from its
// p line to the next process set.
std::vector<std::string> process_set(const std::string& out, pid_t pid) {
    std::vector<std::string> lines = split_lines(out), set;
    bool in = false;
    for (const std::string& l : lines) {
        if (!l.empty() && l[0] == 'p') in = l == "p" + std::to_string(pid);
        if (in) set.push_back(l);
    }
    return set;
}

}  // namespace

TEST(HardenHung, CurrentDirectoryMappingAndDescriptorOnAStalledServer) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting FUSE needs root";
    TempDir tmp;
    const std::string mnt = tmp.file("mnt"), file = mnt + "/f";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    become_subreaper();
    {
        // The server answers until its child holds the directory, the file
        // and a mapping of it, then stops.
        auto server = std::make_unique<HelperProcess>(
            std::vector<std::string>{helper_path("harden_stallfs"), mnt});
        if (!server->ready()) GTEST_SKIP() << "no FUSE here";
        pid_t holder = 0;
        std::ifstream("/proc/" + std::to_string(server->pid()) + "/task/" +
                      std::to_string(server->pid()) + "/children") >>
            holder;
        ASSERT_GT(holder, 0);

        const auto start = std::chrono::steady_clock::now();
        RunResult r = run_vrix({"-F", "pftn"}, {}, 60);
        RecordProperty(
            "seconds",
            std::to_string(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
        ASSERT_NE(r.status, 128 + SIGKILL) << "the listing hung";
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> set = process_set(r.out, holder);
        auto has = [&](const std::vector<std::string>& want) {
            return std::search(set.begin(), set.end(), want.begin(), want.end()) != set.end();
        };
        EXPECT_TRUE(has({"fcwd", "tVDIR", "n" + mnt})) << r.out;
        EXPECT_TRUE(has({"ftxt", "tVREG", "n" + file})) << r.out;
        bool descriptor = false;
        for (size_t i = 0; i + 2 < set.size(); ++i)
            if (set[i].size() > 1 && isdigit(static_cast<unsigned char>(set[i][1])) &&
                set[i + 1] == "tVREG" && set[i + 2] == "n" + file)
                descriptor = true;
        EXPECT_TRUE(descriptor) << r.out;
        EXPECT_NE(r.out.find("p" + std::to_string(getpid()) + "\n"), std::string::npos);

        // The file named on the command line: the run ends in bounded time
        // (from the attributes the kernel keeps, or after the time limit).
        r = run_vrix({"-S", "2", "-Fpn", file}, {}, 60);
        ASSERT_NE(r.status, 128 + SIGKILL) << "the named file hung the run";
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
        if (r.status == 0) {
            EXPECT_NE(r.out.find("p" + std::to_string(holder) + "\n"), std::string::npos);
        }

        server.reset();  // closes /dev/fuse: the connection is aborted
    }
    umount2(mnt.c_str(), MNT_DETACH);
    // Whatever waited on the file system, the holder and any child of the
    // runs included, has ended.
    std::vector<pid_t> left = children_left_after(10);
    EXPECT_TRUE(left.empty()) << left.size() << " processes still alive";
}

// A listing of the whole machine while a FUSE server that stopped answering
// is mounted and a process holds a descriptor on it: the run finishes, lists
// that descriptor and the other processes, and leaves no child behind. The
// test ends the server, which aborts its connection, before the mount goes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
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

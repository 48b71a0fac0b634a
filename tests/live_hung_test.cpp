// The live source never waits for a file system: a process holding the
// root of a FUSE file system whose server stopped answering is listed, its
// descriptor described from the kernel's cached attributes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "live_holder.h"
#include "support/helper_process.h"
#include "support/run.h"

TEST(LiveHung, DescriptorOnAHungFileSystemIsListed) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting FUSE needs root";
    TempDir tmp;
    std::string mnt = tmp.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    {
        // Ending the server aborts its connection, which releases anything
        // still waiting on it; then the mount goes.
        auto server =
            std::make_unique<HelperProcess>(std::vector<std::string>{helper_path("hungfs"), mnt});
        if (!server->ready()) GTEST_SKIP() << "no FUSE here";
        LiveHolder holder(tmp.path());
        ASSERT_TRUE(holder.ok());
        int fd = holder.open_now(mnt, true);
        ASSERT_GE(fd, 0);
        RunResult r = run_vrix({"-p", std::to_string(holder.pid())}, {}, 60);
        EXPECT_EQ(r.status, 0) << r.err;
        bool listed = false;
        for (const std::string& line : split_lines(r.out))
            if (line.find(" " + std::to_string(fd) + " ") != std::string::npos ||
                line.find(" " + std::to_string(fd) + "r ") != std::string::npos ||
                line.find(" " + std::to_string(fd) + "u ") != std::string::npos) {
                listed = true;
                EXPECT_NE(line.find(mnt), std::string::npos) << line;
                EXPECT_NE(line.find("VDIR"), std::string::npos) << line;
            }
        EXPECT_TRUE(listed) << r.out;
        holder.end();
        server.reset();
    }
    umount2(mnt.c_str(), MNT_DETACH);
}

// Telling which descriptors of a process share an open file description.
#include "platform/live/shared_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/live/procfs_files.h"

namespace {

// The fdinfo of this process's descriptor `fd`, as the table reads it
// (without the descriptor's close-on-exec flag).
FdInfo info_of(int fd) {
    std::string text;
    FdInfo info;
    std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
    EXPECT_TRUE(read_proc_file(AT_FDCWD, path.c_str(), &text, true)) << path;
    EXPECT_TRUE(parse_fdinfo(text, &info)) << text;
    info.flags &= ~uint32_t(O_CLOEXEC);
    return info;
}

int epoll_watching(const std::vector<int>& fds) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : fds) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
    }
    return ep;
}

}  // namespace

// Each descriptor is found to share with the first one before it of its
// open file description, and with no other: duplicates of files and of
// epoll instances (which all have one inode), beside lookalikes opened on
// their own.
TEST(SharedDescriptions, DuplicatesShareAndLookalikesDoNot) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    int file = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    int file_again = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_GE(file_again, 0);
    int one = epoll_watching({p[0]});
    int one_too = epoll_watching({p[0]});  // watching the same: told by kcmp
    int two = epoll_watching({p[0], p[1]});
    int dup_file = dup(file), dup_one = dup(one), dup_two = dup(two);
    int cloexec_dup_two = fcntl(two, F_DUPFD_CLOEXEC, 0);
    const struct {
        int fd;
        int shares;  // the earlier descriptor it shares with, or -1
    } order[] = {
        {file, -1},       {file_again, -1}, {one, -1},      {one_too, -1},          {two, -1},
        {dup_file, file}, {dup_one, one},   {dup_two, two}, {cloexec_dup_two, two},
    };
    SharedDescriptions shared(getpid());
    for (const auto& c : order)
        EXPECT_EQ(shared.find_or_add(c.fd, info_of(c.fd)), c.shares) << c.fd;
    for (int fd : {p[0], p[1], file, file_again, one, one_too, two, dup_file, dup_one, dup_two,
                   cloexec_dup_two})
        close(fd);
}

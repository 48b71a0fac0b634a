/*
 * Runs the BPF iterators against the live kernel and checks the records they return. Each test
 * starts from a fixture that loads all three programs with one given loader, sets up descriptors
 * or child processes whose state is known, calls run(), and splits the returned bytes into records
 * to compare with that state. One test covers a process's own descriptors, one a process whose
 * leader thread has exited, and one several filtered and unfiltered runs at once. Without root, or
 * where loading fails, the tests are skipped, so a pass needs a kernel that accepts the programs.
 */
#include "platform/bpf/bpf_iterators.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/bpf/records.h"

namespace {

// Splits a run's output by stepping from header to header by each record's own length. The
// pointers returned point into `s`, so the string must outlive them and stay unchanged.
std::vector<const vr_head*> records_of(const std::string& s) {
    std::vector<const vr_head*> out;
    size_t at = 0;
    while (at + sizeof(vr_head) <= s.size()) {
        auto* h = reinterpret_cast<const vr_head*>(s.data() + at);
        EXPECT_GE(h->len, sizeof(vr_head));
        EXPECT_EQ(h->len % 8, 0u);
        EXPECT_LE(h->len, s.size() - at);
        // The expectations above only report, so the same conditions are tested again to stop the
        // walk: a length of 0 would loop forever, and one past the end would read outside the
        // string.
        if (h->len < sizeof(vr_head) || h->len % 8 || h->len > s.size() - at) break;
        out.push_back(h);
        at += h->len;
    }
    // This also catches a tail too short to hold a header, which ends the loop without a failure.
    EXPECT_EQ(at, s.size()) << "the stream ends inside a record";
    return out;
}

// The path's bytes follow the fixed part of the record directly, and their count comes from
// path_len, not from a terminating NUL.
std::string path_of(const vr_file* f) {
    return std::string(reinterpret_cast<const char*>(f + 1), f->path_len);
}

// Each test runs with the programs relocated by the kernel and by libbpf
// (the fallback where the kernel cannot).
class BpfIteratorsTest : public ::testing::TestWithParam<BpfIterators::Loader> {
protected:
    void SetUp() override {
        std::string why;
        if (geteuid() != 0) GTEST_SKIP() << "loading BPF iterators needs root";
        // load_with() keeps to the one loader; load() could fall back to the other and hide which
        // one was tested.
        if (!it_.load_with(GetParam(), &why))
            GTEST_SKIP() << "BPF iterators cannot be loaded here: " << why;
    }
    BpfIterators it_;
};

INSTANTIATE_TEST_SUITE_P(Loaders, BpfIteratorsTest,
                         ::testing::Values(BpfIterators::KERNEL, BpfIterators::LIBBPF),
                         [](const auto& info) {
                             return info.param == BpfIterators::KERNEL ? "Kernel" : "Libbpf";
                         });

TEST_P(BpfIteratorsTest, OneProcessRunTellsItsDescriptorsOnly) {
    char path[] = "/tmp/vrix-bpf-XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    struct stat sock_st;
    ASSERT_EQ(fstat(sv[0], &sock_st), 0);
    std::string out;
    ASSERT_TRUE(it_.run(BpfIterators::FILES, getpid(), &out));
    unlink(path);
    bool seen = false, sock_seen = false;
    for (const vr_head* h : records_of(out)) {
        EXPECT_EQ(h->tgid, getpid());
        if (h->kind != VR_FILE) continue;
        auto* f = reinterpret_cast<const vr_file*>(h);
        // A socket's record carries no path: its name is made from its
        // inode by the reader; every other file's has one.
        struct stat st;
        // The test reads its own process, so a descriptor number in a record can be checked with
        // fstat here. That holds only while the descriptors are still open, hence the closes after
        // the loop.
        bool is_socket = fstat(f->fd, &st) == 0 && S_ISSOCK(st.st_mode);
        EXPECT_EQ(f->socket != 0, is_socket) << "descriptor " << f->fd;
        EXPECT_EQ(f->path_len == 0, f->socket != 0) << "descriptor " << f->fd;
        if (f->fd == sv[0]) {
            sock_seen = true;
            EXPECT_EQ(f->a.ino, sock_st.st_ino);
            EXPECT_EQ(f->err, 0);
        }
        if (f->fd != fd) continue;
        seen = true;
        EXPECT_EQ(path_of(f), path);
        // The ten bytes written above leave both the offset and the size at 10.
        EXPECT_EQ(f->pos, 10u);
        EXPECT_TRUE(f->flags & O_CLOEXEC);
        EXPECT_TRUE(f->flags & O_APPEND);
        EXPECT_EQ(f->a.size, 10u);
        EXPECT_EQ(f->a.nlink, 1u);
        EXPECT_GT(f->a.mnt_id, 0);
    }
    close(fd);
    close(sv[0]);
    close(sv[1]);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(sock_seen);
    // The whole machine's run holds this process's records too.
    std::string all;
    ASSERT_TRUE(it_.run(BpfIterators::TASKS, 0, &all));
    bool self = false;
    for (const vr_head* h : records_of(all))
        if (h->kind == VR_PROC && h->tgid == getpid()) self = true;
    EXPECT_TRUE(self);
}

void* hold_forever(void*) {
    for (;;) pause();
}

// Whether the thread-group leader `pid` has exited while its other threads
// run: Linux then shows the leader as a zombie.
bool leader_exited(pid_t pid) {
    // The command name stands in parentheses and may itself hold a ")", so the state letter is
    // looked for after the last one: in "7 (a) b) Z 1" the match starts behind "b".
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close != std::string::npos && text.compare(close, 3, ") Z") == 0;
}

TEST_P(BpfIteratorsTest, ThreadsOfAnExitedLeaderTellTheFiles) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int held = open("/dev/null", O_RDONLY);
        pthread_t t;
        if (held < 0 || pthread_create(&t, nullptr, hold_forever, nullptr) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        // The raw system call ends just the calling thread, where _exit() would end the whole
        // process and the descriptor table with it.
        syscall(SYS_exit, 0);  // the leader thread alone ends; its thread keeps the table
    }
    // With the parent's write end closed, a child that fails early gives end of file, and the read
    // below fails instead of hanging.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // The leader ends at once, but on a busy machine that may take a while.
    bool exited = leader_exited(child);
    // Up to 1000 waits of 10 ms, about ten seconds in all.
    for (int i = 0; i < 1000 && !exited; ++i) {
        usleep(10000);
        exited = leader_exited(child);
    }
    std::string out;
    bool ok = exited && it_.run(BpfIterators::FILES, child, &out);
    // The child is killed and reaped before the assertions, since a failed one returns from the
    // test and would leave it running.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(exited) << "the leader did not exit";
    ASSERT_TRUE(ok);
    bool held = false;
    for (const vr_head* h : records_of(out)) {
        if (h->kind != VR_FILE) continue;
        auto* f = reinterpret_cast<const vr_file*>(h);
        EXPECT_NE(f->h.tid, child) << "the exited leader has no table";
        if (path_of(f) == "/dev/null") held = true;
    }
    EXPECT_TRUE(held);
}

// Where the kernel cannot be given the process, the programs leave the
// others out; runs of several threads at once, given different processes or
// none, must not take one another's process.
TEST_P(BpfIteratorsTest, RunsFilteredByTheProgramsInSeveralThreadsStayApart) {
    // From here a run given a process takes the path through the shared link and the per-thread
    // filter maps, even on a kernel that could walk one process.
    it_.filter_in_programs();
    constexpr int kChildren = 4;
    std::vector<pid_t> kids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t c = fork();
        ASSERT_GE(c, 0);
        if (c == 0) {
            for (;;) pause();
        }
        kids.push_back(c);
    }
    std::atomic<int> wrong{0}, failed{0}, whole_short{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kChildren; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                std::string out;
                if (!it_.run(BpfIterators::TASKS, kids[i], &out)) ++failed;
                auto recs = records_of(out);
                // Each child has a single thread, as fork copies only the caller, so its run must
                // hold exactly one record.
                if (recs.size() != 1) ++wrong;
                for (const vr_head* h : recs)
                    if (h->tgid != kids[i]) ++wrong;
            }
        });
    }
    // This thread asks for all processes while the others have filtering switched on; it must
    // still see all four children in each round.
    threads.emplace_back([&] {
        for (int round = 0; round < 5; ++round) {
            std::string out;
            if (!it_.run(BpfIterators::TASKS, 0, &out)) ++failed;
            int seen = 0;
            for (const vr_head* h : records_of(out))
                for (pid_t k : kids) seen += h->tgid == k;
            if (seen != kChildren) ++whole_short;
        }
    });
    // The children are killed only after the joins, so they exist during all the runs.
    for (auto& t : threads) t.join();
    for (pid_t k : kids) {
        kill(k, SIGKILL);
        waitpid(k, nullptr, 0);
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0) << "a run given one process told of others, or not of it";
    EXPECT_EQ(whole_short, 0) << "a run over every process was filtered";
    EXPECT_FALSE(it_.walks_one_process());
}

}  // namespace

#include "platform/live/fd_reads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/live/procfs_files.h"
#include "platform/worker_threads.h"
#include "support/run.h"

namespace {

// Children that hold a pipe, a socket pair and /dev/null (that many times
// over with `sets`), /dev/null at descriptor 900 with a duplicate of it at
// 901 and /dev/null opened once more at 902, and sleep.
struct Holders {
    std::vector<pid_t> pids;
    explicit Holders(int n, int sets = 1) {
        for (int i = 0; i < n; ++i) {
            int ready[2];
            if (pipe(ready) != 0) return;
            pid_t pid = fork();
            if (pid == 0) {
                for (int set = 0; set < sets; ++set) {
                    int p[2], s[2];
                    if (pipe(p) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) _exit(1);
                    if (open("/dev/null", O_RDONLY) < 0) _exit(1);
                }
                int once = open("/dev/null", O_RDONLY), again = open("/dev/null", O_RDONLY);
                if (once < 0 || again < 0 || dup2(once, 900) != 900 || dup2(900, 901) != 901 ||
                    dup2(again, 902) != 902)
                    _exit(1);
                close(once);
                close(again);
                if (write(ready[1], "r", 1) != 1) _exit(1);
                pause();
                _exit(0);
            }
            char c;
            close(ready[1]);
            if (pid > 0 && read(ready[0], &c, 1) == 1) pids.push_back(pid);
            close(ready[0]);
        }
    }
    ~Holders() {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
};

// The answers as a text, one line a descriptor, to compare two reads.
std::string describe(const ProcFdReads& r) {
    std::string s = r.listed ? "listed\n" : "unlisted\n";
    s += r.cwd_link.text + " " + r.root_link.text + "\n";
    for (const FdReads& f : r.fds) {
        s += std::to_string(f.fd) + " " + f.link.text + " stat=" + (f.stat.done ? "1" : "0") +
             " ino=" + std::to_string(f.stat.attrs.ino) + " info=" + (f.info.ok ? "1" : "0") +
             " flags=" + std::to_string(f.parsed.flags) + " shares=" + std::to_string(f.shares) +
             "\n";
    }
    for (const FileMapping& m : r.maps)
        s += m.range + " " + m.path + " ino=" + std::to_string(m.ino) +
             " known=" + std::to_string(m.attrs.known) + " mnt=" + std::to_string(m.mnt_id) + "\n";
    return s;
}

class FdReadsTest : public ::testing::Test {
protected:
    void SetUp() override { proc_fd_ = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
    void TearDown() override { close(proc_fd_); }
    int proc_fd_ = -1;
};

TEST_F(FdReadsTest, ReadsLinksInfoAndStatsOnlyFilesOfFileSystems) {
    Holders h(1);
    ASSERT_EQ(h.pids.size(), 1u);
    ProcFdReads r;
    read_process_fds(proc_fd_, h.pids[0], &r);
    ASSERT_TRUE(r.listed);
    EXPECT_TRUE(r.cwd_link.ok && r.cwd_stat.done && r.cwd_stat.ok);
    EXPECT_EQ(r.root_link.text, "/");
    int pipes = 0, sockets = 0, null_files = 0;
    for (const FdReads& f : r.fds) {
        ASSERT_TRUE(f.link.ok) << f.fd;
        EXPECT_TRUE(f.info.ok) << f.fd;
        if (f.stat.done) {
            EXPECT_EQ(f.parsed.ino, f.stat.attrs.ino) << f.fd;
        }
        EXPECT_GT(f.parsed.mnt_id, 0) << f.fd;  // parsed from the text
        bool file = link_is_file(f.link.text);
        EXPECT_EQ(f.stat.done, file) << f.link.text;
        if (f.link.text.rfind("pipe:[", 0) == 0) ++pipes;
        if (f.link.text.rfind("socket:[", 0) == 0) ++sockets;
        // What the reads tell the link names is what its text says.
        uint64_t told = 0, text = 0;
        LinkKind kind = link_kind(f, &told);
        LinkKind by_text = bracket_number(f.link.text, "socket", &text) ? LinkKind::SOCKET
                           : bracket_number(f.link.text, "pipe", &text) ? LinkKind::PIPE
                                                                        : LinkKind::OTHER;
        EXPECT_EQ(kind, by_text) << f.link.text;
        EXPECT_EQ(told, text) << f.link.text;
        // Sockets' and pipes' texts come from their fdinfo, not their link:
        // they must be what the link reads.
        char path[64], link[256];
        snprintf(path, sizeof path, "/proc/%d/fd/%d", h.pids[0], f.fd);
        ssize_t n = readlink(path, link, sizeof link);
        ASSERT_GT(n, 0) << path;
        EXPECT_EQ(f.link.text, std::string(link, size_t(n)));
        if (f.link.text == "/dev/null") {
            ++null_files;
            EXPECT_TRUE(f.stat.ok && S_ISCHR(f.stat.attrs.mode));
        }
    }
    EXPECT_GE(pipes, 2);
    EXPECT_GE(sockets, 2);
    // The duplicate shares the first open file description of /dev/null,
    // the second open has its own.
    std::map<int, int> shares;
    for (const FdReads& f : r.fds) shares[f.fd] = f.shares;
    EXPECT_EQ(shares[900], -1);
    EXPECT_EQ(shares[901], 900);
    EXPECT_EQ(shares[902], -1);
    EXPECT_GE(null_files, 3);

    // A process that is gone: not listed, with the reason.
    ProcFdReads gone;
    read_process_fds(proc_fd_, 0x7ffffff0, &gone);
    EXPECT_FALSE(gone.listed);
    EXPECT_EQ(gone.list_err, ENOENT);
}

TEST_F(FdReadsTest, ReaderAnswersFromReadAheadAndFallsBackToProcForTheRest) {
    ProcFdReads ahead;
    read_process_fds(proc_fd_, getpid(), &ahead);
    // A descriptor opened after the reads, at a number none of them had
    // (the reads' own directory descriptors are among this process's).
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int later = fcntl(null_fd, F_DUPFD_CLOEXEC, 900);
    close(null_fd);
    ASSERT_GE(later, 900);
    ProcFdReader from_ahead(proc_fd_, getpid(), &ahead), from_proc(proc_fd_, getpid(), nullptr);
    std::string a;
    ASSERT_FALSE(ahead.fds.empty());
    const FdReads& first = ahead.fds.front();
    const std::string* link = from_ahead.link(first.fd);
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, first.link.text);
    ASSERT_TRUE((link = from_ahead.link(later)));
    a = *link;
    ASSERT_TRUE((link = from_proc.link(later)));
    EXPECT_EQ(a, "/dev/null");
    EXPECT_EQ(a, *link);
    FileAttrs attrs;
    int mnt = -1;
    ASSERT_TRUE(from_ahead.stat(later, &attrs, &mnt));
    EXPECT_TRUE(S_ISCHR(attrs.mode));
    ASSERT_TRUE(from_ahead.dir_link("root", &a));
    EXPECT_EQ(a, "/");
    close(later);
    // The answer read ahead stays what it was when read: a later close does
    // not change it, but a failure answers with the errno of the call.
    ProcFdReads failed = ahead;
    failed.fds.front().link = ReadAnswer{false, EACCES, ""};
    ProcFdReader from_failed(proc_fd_, getpid(), &failed);
    errno = 0;
    EXPECT_FALSE(from_failed.link(failed.fds.front().fd));
    EXPECT_EQ(errno, EACCES);
}

TEST_F(FdReadsTest, ReadAheadGivesWhatDirectReadsGiveAndLeavesNoThreadBehind) {
    Holders h(12);
    ASSERT_EQ(h.pids.size(), 12u);
    int before = threads_of_this_process();
    std::vector<int> pids(h.pids.begin(), h.pids.end());
    {
        FdReadAhead pool(proc_fd_, pids, 3);
        int answered = 0;
        for (size_t i = 0; i < pids.size(); ++i) {
            if (i == 5) {
                // As before a fork: every worker ends; the next take starts them again.
                stop_worker_threads();
                EXPECT_EQ(threads_after_joins(before), before);
            }
            if (i == 8) continue;  // an entry the walk passes over
            std::unique_ptr<ProcFdReads> got = pool.take(i);
            ProcFdReads direct;
            read_process_fds(proc_fd_, pids[i], &direct);
            if (got) {
                ++answered;
                // The mappings come with the descriptors, the first of each
                // file with the file's own attributes.
                EXPECT_TRUE(got->maps_read);
                direct.maps_read = read_file_mappings(proc_fd_, pids[i], &direct.maps);
                EXPECT_FALSE(direct.maps.empty());
                EXPECT_TRUE(direct.maps.front().attrs.known && !direct.maps.front().attrs.partial);
                EXPECT_EQ(describe(*got), describe(direct)) << i;
            }
            pool.discard(std::move(got));  // freed by a worker, or here
            // The first take starts the workers; give them time to read the rest.
            if (i == 0) usleep(300 * 1000);
        }
        // How many the workers read ahead depends on how the machine schedules
        // them (on an idle one, all but the first, the one passed over and a
        // slow one); after the pause, at least the entry that follows it.
        EXPECT_GE(answered, 1);
        EXPECT_EQ(pool.take(pids.size()), nullptr);
        // The walk never goes back: an entry before the last one taken is gone.
        EXPECT_EQ(pool.take(3), nullptr);
    }
    EXPECT_EQ(threads_after_joins(before), before);
}

// Whether every thread of this process but the caller's (and there is
// one) has a descriptor table in which no descriptor names `path`.
bool others_lack(const std::string& path) {
    std::vector<int> tids;
    if (!list_numeric_entries(AT_FDCWD, "/proc/self/task", &tids)) return false;
    int others = 0;
    for (int tid : tids) {
        if (tid == gettid()) continue;
        ++others;
        std::string dir = "/proc/self/task/" + std::to_string(tid) + "/fd";
        std::vector<int> fds;
        if (!list_numeric_entries(AT_FDCWD, dir.c_str(), &fds)) continue;  // ended
        for (int fd : fds) {
            std::string link;
            if (read_proc_link(AT_FDCWD, (dir + "/" + std::to_string(fd)).c_str(), &link) &&
                link == path)
                return false;
        }
    }
    return others > 0;
}

// The workers read in descriptor tables of their own, which hold no copy
// of the program's descriptors: one it closes while they run is closed
// (a pipe's reader sees its end at once). What they read is what the
// caller's thread reads.
TEST_F(FdReadsTest, ReadAheadWorkersHoldNoCopyOfTheProgramsDescriptors) {
    Holders h(4);
    ASSERT_EQ(h.pids.size(), 4u);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    std::vector<int> pids(h.pids.begin(), h.pids.end());
    FdReadAhead pool(proc_fd_, pids, 2);
    pool.set_window(2);
    pool.begin();  // two workers read two entries and wait for room
    // Once they have moved to tables of their own, a descriptor opened
    // since is not in theirs; and once they have closed what the move
    // copied, neither is the pipe.
    TempDir tmp;
    const std::string marker = tmp.file("opened-since");
    int opened_since = open(marker.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(opened_since, 0);
    std::string pipe_link;
    ASSERT_TRUE(
        read_proc_link(AT_FDCWD, ("/proc/self/fd/" + std::to_string(ends[1])).c_str(), &pipe_link));
    bool moved = false, dropped = false;
    for (int tries = 0; tries < 1000 && !(moved = others_lack(marker)); ++tries) usleep(10 * 1000);
    for (int tries = 0; tries < 1000 && !(dropped = others_lack(pipe_link)); ++tries)
        usleep(10 * 1000);
    close(opened_since);
    ASSERT_TRUE(moved) << "the workers share the program's descriptor table";
    ASSERT_TRUE(dropped) << "a worker keeps its copy of the program's descriptors";
    close(ends[1]);
    char c;
    EXPECT_EQ(read(ends[0], &c, 1), 0) << "a worker holds the write end: " << strerror(errno);
    close(ends[0]);
    for (size_t i = 0; i < pids.size(); ++i) {
        std::unique_ptr<ProcFdReads> got = pool.take(i);
        if (!got) continue;  // not read ahead
        ProcFdReads direct;
        read_process_fds(proc_fd_, pids[i], &direct);
        direct.maps_read = read_file_mappings(proc_fd_, pids[i], &direct.maps);
        EXPECT_EQ(describe(*got), describe(direct)) << i;
    }
}

// The window bounds what the workers read ahead: the entries within it from
// the one asked for last, read before any take once begun; nothing with a
// window of 0, where the caller reads what it asks for.
TEST_F(FdReadsTest, ReadAheadReadsWithinItsWindowOnly) {
    std::mutex mu;
    std::set<size_t> read;
    auto reads = [&] {
        std::lock_guard<std::mutex> lk(mu);
        return read;
    };
    // Waits (boundedly) until `n` entries were read, then a little longer
    // to see that no more are.
    auto settle = [&](size_t n) {
        for (int i = 0; i < 1000 && reads().size() < n; ++i) usleep(10 * 1000);
        usleep(100 * 1000);
        return reads();
    };
    FdReadAhead pool(std::vector<int>(10, 1), 3, [&](size_t i, int, ProcFdReads* out) {
        out->listed = true;
        std::lock_guard<std::mutex> lk(mu);
        read.insert(i);
    });
    pool.set_window(2);
    pool.begin();
    EXPECT_EQ(settle(2), (std::set<size_t>{0, 1}));
    EXPECT_NE(pool.take(0), nullptr);
    EXPECT_NE(pool.take(1), nullptr);
    EXPECT_EQ(settle(3), (std::set<size_t>{0, 1, 2}));
    // Narrowed: an entry passed over to is the caller's to read.
    pool.set_window(0);
    EXPECT_EQ(pool.take(5), nullptr);
    EXPECT_EQ(settle(3), (std::set<size_t>{0, 1, 2}));
    // Widened again: the rest, from the one after it.
    pool.set_window(8);
    EXPECT_EQ(settle(7), (std::set<size_t>{0, 1, 2, 6, 7, 8, 9}));
    EXPECT_NE(pool.take(9), nullptr);
    EXPECT_EQ(pool.window(), 8u);
}

// A window opened for fewer workers than the pool has starts no more of
// them; one opened for all starts the rest.
TEST_F(FdReadsTest, ReadAheadStartsAsManyWorkersAsAskedFor) {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0, most = 0, read = 0;
    bool release = false;
    const int before = threads_of_this_process();
    {
        FdReadAhead pool(std::vector<int>(12, 1), 4, [&](size_t, int, ProcFdReads* out) {
            out->listed = true;
            std::unique_lock<std::mutex> lk(mu);
            most = std::max(most, ++inside);
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
            --inside;
            ++read;
            cv.notify_all();
        });
        pool.set_window(0);
        pool.begin();
        EXPECT_EQ(threads_of_this_process(), before);
        pool.set_window(12, 0, 2);
        {
            std::unique_lock<std::mutex> lk(mu);
            ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside == 2; }));
        }
        EXPECT_EQ(threads_of_this_process(), before + 2);
        EXPECT_EQ(most, 2);
        pool.set_window(12);
        EXPECT_EQ(threads_of_this_process(), before + 4);
        {
            std::unique_lock<std::mutex> lk(mu);
            release = true;
            cv.notify_all();
            ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return read == 12; }));
        }
        EXPECT_NE(pool.take(11), nullptr);
    }
    EXPECT_EQ(threads_after_joins(before), before);
}

// A process with hundreds of descriptors is read in several threads: the
// answers are those of one thread's reads, and no thread is left running.
TEST_F(FdReadsTest, ReadingInThreadsGivesWhatOneThreadGives) {
    Holders h(1, 100);
    ASSERT_EQ(h.pids.size(), 1u);
    int before = threads_of_this_process();
    ProcFdReads one, many;
    read_process_fds(proc_fd_, h.pids[0], &one, false);
    read_process_fds(proc_fd_, h.pids[0], &many, true);
    EXPECT_EQ(threads_after_joins(before), before);
    EXPECT_GE(many.fds.size(), 500u);
    EXPECT_EQ(describe(many), describe(one));
    for (const FdReads& f : many.fds) EXPECT_TRUE(f.link.ok && f.info.ok) << f.fd;
}

}  // namespace

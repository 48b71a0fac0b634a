#include "platform/bpf/bpf_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/live/arena.h"
#include "platform/live/fd_reads.h"
#include "platform/live/process_objects.h"
#include "platform/live/process_table.h"
#include "platform/live/procfs_files.h"

namespace {

// Processes that each hold a file read at an offset of its own, a pipe and
// a socket pair, then wait until they are killed.
class Holders {
public:
    Holders(int n, const std::string& path) {
        for (int i = 0; i < n; ++i) {
            int ready[2];
            if (pipe(ready) != 0) return;
            pid_t pid = fork();
            if (pid == 0) {
                // Nothing of the parent's, whose open files change (a test
                // runner's log grows): the standard three on /dev/null.
                int keep = ready[1];
                for (int fd = 0; fd < 1024; ++fd)
                    if (fd != keep) close(fd);
                for (int fd = 0; fd < 3; ++fd)
                    if (open("/dev/null", O_RDWR) != fd) _exit(1);
                int fd = open(path.c_str(), O_RDONLY);
                if (fd >= 0) lseek(fd, i + 1, SEEK_SET);
                int p[2], s[2];
                if (pipe(p) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) _exit(1);
                if (write(keep, "r", 1) != 1) _exit(1);
                close(keep);
                for (;;) pause();
            }
            close(ready[1]);
            char c;
            bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
            close(ready[0]);
            if (pid > 0) pids_.push_back(pid);
            if (!ok) return;
        }
        ready_ = true;
    }
    ~Holders() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    bool ready() const { return ready_; }
    const std::vector<pid_t>& pids() const { return pids_; }

private:
    std::vector<pid_t> pids_;
    bool ready_ = false;
};

std::unique_ptr<LiveFacts> bpf_facts(bool walks_only = false) {
    std::string why;
    return make_bpf_facts("/proc", &why, walks_only);
}

// What a descriptor table read tells, as text to compare.
std::string told(const ProcFdReads& r, const std::vector<FileMapping>& maps) {
    std::string s = "listed " + std::to_string(r.listed) + " cwd " + r.cwd_link.text + "\n";
    for (const FdReads& f : r.fds) {
        s += std::to_string(f.fd) + " " + std::to_string(f.link.ok) + " " + f.link.text + " pos " +
             std::to_string(f.parsed.pos) + " flags " + std::to_string(f.parsed.flags) +
             " shares " + std::to_string(f.shares) + " netns " + std::to_string(f.sock_netns) +
             " ino " + std::to_string(f.parsed.ino) + " locks " +
             std::to_string(f.parsed.locks.size()) + "\n";
    }
    for (const FileMapping& m : maps)
        s += "map " + std::to_string(m.start) + " " + std::to_string(m.ino) + " " + m.path + "\n";
    return s;
}

// The threads of this process.
size_t own_threads() {
    int self = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<int> tids;
    if (self >= 0) list_numeric_entries(self, "task", &tids);
    if (self >= 0) close(self);
    return tids.size();
}

// A walk that lists the processes from the middle of the list on, one
// after the other (as a walk that turned to this source part way does),
// reads them ahead in threads: after a run of neighbours of its own, or at
// once when told that the walk lists every process; in a snapshot the
// source listed, or in one /proc listed that it was given (loaded for
// that without its task iterator, which a later snapshot of its own then
// loads). Each must tell what a read of that process alone tells.
TEST(BpfSource, WalkFromTheMiddleTellsWhatEachProcessAloneTells) {
    if (geteuid() != 0) GTEST_SKIP() << "loading BPF iterators needs root";
    struct Case {
        const char* name;
        bool told_whole_walk;
        bool proc_list;  // the snapshot /proc listed, given to the source
    } cases[] = {{"counting neighbours", false, false},
                 {"told the walk lists every process", true, false},
                 {"told so, in the snapshot /proc listed", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool told_whole_walk = c.told_whole_walk;
        auto walk = bpf_facts(c.proc_list);
        auto alone = bpf_facts();
        if (!walk || !alone) GTEST_SKIP() << "the BPF iterators cannot be loaded here";
        char path[] = "/tmp/vrix-bpf-source-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "0123456789abcdefghijklmnopqrstuvwxyz0123456789", 46), 46);
        close(fd);
        {
            // More processes in a row than are read one by one before the
            // read-ahead starts, and than it has threads.
            Holders holders(40, path);
            ASSERT_TRUE(holders.ready());
            std::vector<LinuxProcess> list, list2;
            std::string err;
            if (c.proc_list) {
                int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ASSERT_TRUE(read_linux_processes(proc, &list));
                close(proc);
                ASSERT_TRUE(walk->take_snapshot(list));
            } else {
                ASSERT_TRUE(walk->processes(&list, &err)) << err;
            }
            ASSERT_TRUE(alone->processes(&list2, &err)) << err;
            auto index_of = [&](pid_t pid) {
                auto it = std::find_if(list.begin(), list.end(),
                                       [&](const LinuxProcess& p) { return p.pid == pid; });
                return it == list.end() ? list.size() : size_t(it - list.begin());
            };
            const std::vector<pid_t>& pids = holders.pids();
            size_t first = index_of(*std::min_element(pids.begin(), pids.end()));
            size_t last = index_of(*std::max_element(pids.begin(), pids.end()));
            ASSERT_LT(last, list.size());
            ASSERT_GT(first, 0u) << "the walk is to begin in the middle of the list";
            LiveArena arena;
            std::vector<std::string> walked(list.size());
            if (told_whole_walk) EXPECT_TRUE(walk->walk_lists_all());
            for (size_t i = first; i <= last; ++i) {
                std::unique_ptr<ProcFdReads> r = walk->descriptors(arena, list[i]);
                std::vector<FileMapping> maps;
                bool mapped = walk->mappings(list[i], &maps);
                if (r && mapped) walked[i] = told(*r, maps);
                // Two processes in: reading ahead only when told.
                if (i == first + 1 && fd_read_workers() > 0)
                    EXPECT_EQ(own_threads() > 1, told_whole_walk);
            }
            // The holders alone, last first: never neighbours in a row.
            LiveArena arena2;
            for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
                size_t i = index_of(*it);
                ASSERT_LT(i, list.size());
                std::unique_ptr<ProcFdReads> r = alone->descriptors(arena2, list[i]);
                std::vector<FileMapping> maps;
                ASSERT_TRUE(r);
                ASSERT_TRUE(alone->mappings(list[i], &maps));
                EXPECT_EQ(walked[i], told(*r, maps)) << "process " << *it;
                // What the holder holds: its file at the offset it set, both
                // ends of a pipe and of a socket pair, the sockets in the
                // namespace they were made in.
                int files = 0, sockets = 0;
                for (const FdReads& f : r->fds) {
                    if (f.link.text == path) {
                        ++files;
                        EXPECT_EQ(f.parsed.pos, uint64_t(pids.rend() - it)) << "process " << *it;
                    }
                    if (f.link.text.rfind("socket:[", 0) == 0) {
                        ++sockets;
                        EXPECT_NE(f.sock_netns, 0u);
                    }
                }
                EXPECT_EQ(files, 1) << "process " << *it;
                EXPECT_EQ(sockets, 2) << "process " << *it;
            }
            // The next snapshot lists the processes from the kernel.
            ASSERT_TRUE(walk->processes(&list, &err)) << err;
            EXPECT_TRUE(std::any_of(list.begin(), list.end(),
                                    [&](const LinuxProcess& p) { return p.pid == pids[0]; }));
        }
        unlink(path);
    }
}

}  // namespace

// The live process table against processes this test starts with known
// values, and against /proc itself.
#include "platform/live/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/live/live_source.h"
#include "support/run.h"

namespace {

struct Child {
    pid_t pid = -1;
    std::string comm;
    bool own_group = false;
    uid_t uid = 0;
};

void* idle_thread(void*) {
    for (;;) pause();
    return nullptr;
}

// Forks a child that sets its name (and group, uid, threads as asked),
// reports readiness on a pipe and then waits to be killed.
// The state letter of process `pid` in /proc/PID/stat, or 0.
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : 0;
}

Child start_child(const std::string& comm, bool own_group, uid_t uid, int threads) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (own_group) setpgid(0, 0);
        prctl(PR_SET_NAME, comm.c_str());
        for (int i = 0; i < threads; ++i) {
            pthread_t t;
            pthread_create(&t, nullptr, idle_thread, nullptr);
        }
        if (uid != 0 && setuid(uid) != 0) _exit(3);
        char c = 'r';
        (void)!write(ready[1], &c, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // Ready is told just before it sleeps: on a busy machine it may still
    // be running for a while.
    for (int i = 0; i < 500 && state_of(pid) != 'S'; ++i) usleep(10000);
    return Child{pid, comm, own_group, uid};
}

void stop_child(const Child& c) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
}

const kern::kinfo_proc* find(const std::vector<kern::kinfo_proc>& v, int pid) {
    for (const auto& k : v)
        if (k.p_pid == pid) return &k;
    return nullptr;
}

std::set<int> proc_pids() {
    std::set<int> pids;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d))
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') pids.insert(atoi(e->d_name));
    closedir(d);
    return pids;
}

}  // namespace

TEST(ProcStatParse, CommandWithParenthesesAndBlanks) {
    LinuxProcess p;
    ASSERT_TRUE(parse_proc_stat("42 (a) b (c)) S 7 42 42 0 -1 4194560 ...", &p));
    EXPECT_EQ(p.pid, 42);
    EXPECT_EQ(p.comm, "a) b (c)");
    EXPECT_EQ(p.state, 'S');
    EXPECT_EQ(p.ppid, 7);
    EXPECT_EQ(p.pgid, 42);
    EXPECT_FALSE(parse_proc_stat("", &p));
    EXPECT_FALSE(parse_proc_stat("42 (x", &p));
    EXPECT_FALSE(parse_proc_stat("42 (x) S", &p));
}

TEST(ProcStatParse, StateLetters) {
    const struct {
        char letter;
        uint8_t stat;
    } cases[] = {{'R', kern::SRUN},  {'S', kern::SSLEEP}, {'D', kern::SSLEEP}, {'I', kern::SSLEEP},
                 {'T', kern::SSTOP}, {'t', kern::SSTOP},  {'Z', kern::SZOMB},  {'X', kern::SZOMB}};
    for (const auto& c : cases) EXPECT_EQ(linux_state_to_pstat(c.letter), c.stat) << c.letter;
}

TEST(LiveProcessTable, MatchesProcessesOfKnownValues) {
    bool root = geteuid() == 0;
    std::vector<Child> children = {
        start_child("vrixlt-plain", false, 0, 0),
        start_child("vrixlt-group", true, 0, 0),
        start_child("vrixlt-threads", false, 0, 3),
    };
    if (root) children.push_back(start_child("vrixlt-uid", true, 4242, 0));
    Child stopped = start_child("vrixlt-stopped", false, 0, 0);
    kill(stopped.pid, SIGSTOP);
    waitpid(stopped.pid, nullptr, WUNTRACED);
    pid_t zombie = fork();
    if (zombie == 0) {
        prctl(PR_SET_NAME, "vrixlt-zombie");
        _exit(0);
    }
    // Wait until it is a zombie (without reaping it).
    siginfo_t si{};
    waitid(P_PID, zombie, &si, WEXITED | WNOWAIT);

    std::set<int> before = proc_pids();
    LiveSource src;
    ASSERT_TRUE(src.ok());
    std::vector<kern::kinfo_proc> procs;
    ASSERT_TRUE(src.processes(&procs));
    std::set<int> after = proc_pids();

    for (const Child& c : children) {
        const kern::kinfo_proc* k = find(procs, c.pid);
        ASSERT_NE(k, nullptr) << c.comm;
        EXPECT_STREQ(k->p_comm, c.comm.c_str());
        EXPECT_EQ(k->p_ppid, getpid());
        EXPECT_EQ(k->p_pgid, c.own_group ? c.pid : getpgrp()) << c.comm;
        EXPECT_EQ(k->p_ruid, c.uid) << c.comm;
        EXPECT_EQ(k->p_stat, kern::SSLEEP) << c.comm;
        // The record is also at its own kernel address.
        kern::kinfo_proc copy{};
        ASSERT_EQ(src.read(k->p_paddr, &copy, sizeof copy), sizeof copy);
        EXPECT_EQ(std::memcmp(&copy, k, sizeof copy), 0);
    }
    const kern::kinfo_proc* ks = find(procs, stopped.pid);
    ASSERT_NE(ks, nullptr);
    EXPECT_EQ(ks->p_stat, kern::SSTOP);
    const kern::kinfo_proc* kz = find(procs, zombie);
    ASSERT_NE(kz, nullptr);
    EXPECT_EQ(kz->p_stat, kern::SZOMB);
    EXPECT_STREQ(kz->p_comm, "vrixlt-zombie");
    const kern::kinfo_proc* self = find(procs, getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->p_stat, kern::SRUN);

    // One record per process: every process present before and after is
    // listed exactly once, and no thread ID is.
    std::multiset<int> listed;
    std::set<kern::KAddr> addrs;
    for (const auto& k : procs) {
        listed.insert(k.p_pid);
        addrs.insert(k.p_paddr);
    }
    EXPECT_EQ(addrs.size(), procs.size());
    for (int pid : before)
        if (after.count(pid)) EXPECT_EQ(listed.count(pid), 1u) << pid;
    for (int pid : listed) {
        if (before.count(pid) || after.count(pid)) continue;
        // In neither list: a process that began after the first and ended
        // before the second (another program's, on a busy machine), or
        // wrongly a thread, whose directory /proc does not list.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        int tgid = 0;
        while (std::getline(status, line))
            if (line.rfind("Tgid:", 0) == 0) tgid = std::atoi(line.c_str() + 5);
        EXPECT_TRUE(tgid == 0 || tgid == pid) << pid << " is a thread of " << tgid;
    }

    // A fresh snapshot: a process gone since the last call is not listed.
    stop_child(children[0]);
    ASSERT_TRUE(src.processes(&procs));
    EXPECT_EQ(find(procs, children[0].pid), nullptr);
    EXPECT_NE(find(procs, children[1].pid), nullptr);

    for (size_t i = 1; i < children.size(); ++i) stop_child(children[i]);
    stop_child(stopped);
    waitpid(zombie, nullptr, 0);
}

// Read by several threads or by one, a process list is the same list in the
// same order: here a made-up /proc with more processes than one thread
// reads, among them some whose files are broken or missing.
TEST(LiveProcessTable, ReadInThreadsGivesTheSameList) {
    TempDir tmp;
    std::string root = tmp.file("proc");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (int pid = 100; pid < 1100; pid += 3) {
        std::string dir = root + "/" + std::to_string(pid);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        if (pid % 31 == 0) continue;  // gone: no files
        std::string comm = "p" + std::to_string(pid) + (pid % 5 ? "" : ") x (");
        std::ofstream(dir + "/stat")
            << pid << " (" << comm << ") "
            << "RSTZD"[pid % 5] << " " << pid / 2 << " " << pid / 4 << " 0 -1 0\n";
        if (pid % 29 == 0) continue;  // no status
        std::ofstream(dir + "/status") << "Name:\tx\nUid:\t" << pid % 7 << "\t" << pid % 11
                                       << "\t0\t0\nVmExe:\t" << pid << " kB\nVmStk:\t8 kB\n";
    }
    int proc_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(proc_fd, 0);
    std::vector<LinuxProcess> one, many;
    ASSERT_TRUE(read_linux_processes(proc_fd, &one, false));
    ASSERT_TRUE(read_linux_processes(proc_fd, &many, true));
    close(proc_fd);
    auto text = [](const LinuxProcess& p) {
        return std::to_string(p.pid) + " " + std::to_string(p.ppid) + " " + std::to_string(p.pgid) +
               " " + std::to_string(p.ruid) + " " + std::to_string(p.euid) + " " + p.state + " " +
               p.comm + " " + std::to_string(p.text_kb) + " " + std::to_string(p.stack_kb);
    };
    ASSERT_EQ(one.size(), many.size());
    EXPECT_GT(one.size(), 250u);
    for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(text(one[i]), text(many[i])) << i;
    for (size_t i = 1; i < many.size(); ++i) EXPECT_LT(many[i - 1].pid, many[i].pid);
    for (const LinuxProcess& p : many) EXPECT_TRUE(p.pid % 31 && p.pid % 29) << p.pid;
}

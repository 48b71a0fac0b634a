// The two live sources, /proc and the kernel's own lists read by BPF
// iterators, list the same: every field of every descriptor of the whole
// machine, kernel addresses compared by their order of first appearance.
// Processes change while they are listed (files grow, descriptors come and
// go), so the machine is listed from /proc, from the iterators, and from
// /proc again, and a process is compared where it did not run meanwhile and
// both /proc listings agree.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "live_holder.h"
#include "net_test_support.h"
#include "support/run.h"

namespace {

// The socket helper, running until the object goes away.
class NetHelper {
public:
    explicit NetHelper(const std::vector<std::string>& argv) : proc_(argv) {
        ready_ = proc_.read_until("ready").find("ready\n") != std::string::npos;
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return proc_.pid(); }

private:
    Background proc_;
    bool ready_ = false;
};

// Every field letter of the field output.
const char* const ALL_FIELDS = "-FpgRcuLfaCdDFGiklnNoPrsStT";

// One listing's field output, by process: each process's lines with its
// kernel addresses replaced by their order of first appearance within it,
// and for each line the kernel address of the node of the file it belongs
// to (as listed, "" outside a file). A node has one name for the whole
// listing, given by the last process that named it: a file of several
// names (hard links) held by other processes is named by them.
struct ProcessLines {
    std::vector<std::string> lines;
    std::vector<std::string> node;
};
struct Listing {
    std::map<int, ProcessLines> procs;
    std::map<std::string, std::set<int>> holders;  // node address -> processes
    std::map<int, std::string> texts;              // each process's lines, joined
};

Listing by_process(const std::string& out) {
    Listing listing;
    static const std::regex kaddr("0x[0-9a-f]{8}");
    int pid = -1;
    bool kernel_thread = false;
    ProcessLines* proc = nullptr;
    std::string node;
    for (std::string line : split_lines(out)) {
        if (line.empty()) continue;
        if (line[0] == 'p') {
            pid = std::stoi(line.substr(1));
            proc = &listing.procs[pid];
            kernel_thread = false;
        }
        if (line[0] == 'p' || line[0] == 'f') node.clear();
        if (line[0] == 'N') {
            node = line.substr(1);
            listing.holders[node].insert(pid);
        }
        if (line == "R2" || line == "p2") kernel_thread = true;
        // A kernel workqueue worker is named by the work it does at the
        // moment ("kworker/3:1-events"), which loading the iterators
        // itself changes: only the worker's own name is compared.
        if (kernel_thread && line[0] == 'c') line = line.substr(0, line.find('-'));
        if (proc) {
            proc->lines.push_back(line);
            proc->node.push_back(node);
        }
    }
    for (auto& [p, lines] : listing.procs) {
        std::map<std::string, int> order;
        for (std::string& line : lines.lines) {
            std::string renamed;
            auto last = line.cbegin();
            for (std::sregex_iterator m(line.begin(), line.end(), kaddr), end; m != end; ++m) {
                renamed.append(last, line.cbegin() + m->position());
                auto [it, fresh] = order.emplace(m->str(), int(order.size()));
                renamed += "A" + std::to_string(it->second);
                last = line.cbegin() + m->position() + m->length();
            }
            renamed.append(last, line.cend());
            line = renamed;
            listing.texts[p] += line + "\n";
        }
    }
    return listing;
}

// The value of the last line of `lines` before `at` that begins with
// `field`, within the file `at` belongs to.
std::string field_before(const std::vector<std::string>& lines, size_t at, char field) {
    while (at-- > 0 && lines[at][0] != 'f' && lines[at][0] != 'p')
        if (lines[at][0] == field) return lines[at].substr(1);
    return {};
}

// Whether process `pid` is listed alike in `x` and `y` but for the names
// of files of several names that processes in `moving` (which ran or came
// and went) also hold: the name each listing gives is then that other
// process's, and must be a name of the same file.
bool alike_but_names_given_by(const Listing& x, const Listing& y, int pid,
                              const std::set<int>& moving) {
    auto px = x.procs.find(pid), py = y.procs.find(pid);
    if (px == x.procs.end() || py == y.procs.end()) return false;
    const ProcessLines &a = px->second, &b = py->second;
    if (a.lines.size() != b.lines.size()) return false;
    auto named_by_others = [&](const Listing& l, const std::string& node) {
        auto h = l.holders.find(node);
        if (h == l.holders.end()) return false;
        for (int other : h->second)
            if (other != pid && moving.count(other)) return true;
        return false;
    };
    for (size_t i = 0; i < a.lines.size(); i++) {
        const std::string &la = a.lines[i], &lb = b.lines[i];
        if (la == lb) continue;
        if (la[0] != 'n' || lb[0] != 'n') return false;
        if (!named_by_others(x, a.node[i]) && !named_by_others(y, b.node[i])) return false;
        std::string ino = field_before(a.lines, i, 'i');
        if (ino.empty() || ino != field_before(b.lines, i, 'i')) return false;
        for (const std::string& name : {la.substr(1), lb.substr(1)}) {
            struct stat sb {};
            if (stat(name.c_str(), &sb) != 0 || std::to_string(sb.st_ino) != ino || sb.st_nlink < 2)
                return false;
        }
    }
    return true;
}

// Each process's threads' time on a processor so far (nanoseconds), from
// /proc/PID/task/TID/schedstat.
std::map<int, long long> time_on_cpu() {
    std::map<int, long long> ran;
    DIR* procs = opendir("/proc");
    if (!procs) return ran;
    while (dirent* p = readdir(procs)) {
        int pid = std::atoi(p->d_name);
        if (pid <= 0) continue;
        std::string dir = std::string("/proc/") + p->d_name + "/task";
        DIR* tasks = opendir(dir.c_str());
        if (!tasks) continue;
        long long sum = 0;
        bool ok = true;
        while (dirent* t = readdir(tasks)) {
            if (t->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + t->d_name + "/schedstat");
            long long ns = 0;
            if (!(in >> ns)) ok = false;
            sum += ns;
        }
        closedir(tasks);
        if (ok) ran[pid] = sum;
    }
    closedir(procs);
    return ran;
}

RunResult list_with(const char* source, const std::vector<std::string>& args) {
    std::vector<std::string> all{ALL_FIELDS};
    all.insert(all.end(), args.begin(), args.end());
    return run_vrix(all, {std::string("VRIX_SOURCE=") + source});
}

// Why the BPF source cannot be had here; empty when it can.
std::string bpf_unavailable() {
    if (geteuid() != 0) return "the BPF source needs root";
    RunResult r = run_vrix({"-p", std::to_string(getpid())}, {"VRIX_SOURCE=bpf"});
    return r.status == 0 ? std::string() : "BPF iterators cannot be loaded here: " + r.err;
}

class LiveSources : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = bpf_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        // Something of every kind held: files, locks, pipes, an epoll
        // instance, a mapping; sockets of every family the helper makes.
        // The helpers hold only what they open themselves: not the test's
        // standard error nor what the test runner left open (a log that
        // grows while they are listed would change what they hold).
        if (DIR* fds = opendir("/proc/self/fd")) {
            while (dirent* e = readdir(fds)) {
                int fd = std::atoi(e->d_name);
                if (fd > 2 && fd != dirfd(fds)) fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            closedir(fds);
        }
        int saved = dup(2), null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(saved, 0);
        ASSERT_GE(null, 0);
        dup2(null, 2);
        holder_ = std::make_unique<LiveHolder>(tmp_.path());
        net_ = std::make_unique<NetHelper>(
            std::vector<std::string>{helper_path("net_sockets"), tmp_.file("unix.sock")});
        dup2(saved, 2);
        close(saved);
        close(null);
        ASSERT_TRUE(holder_->ok());
        ASSERT_TRUE(net_->ready());
    }

    // Compares the processes that stood still while they were listed:
    // those that did not run meanwhile (their threads' time on a processor
    // unchanged) and that /proc listed alike before and after. `must` are
    // processes that stand still and must be among them. A name that a
    // process which ran gave a file of several names is taken as it is
    // (see alike_but_names_given_by).
    // Returns how many processes were compared.
    size_t expect_same(const std::vector<std::string>& args, const std::vector<int>& must,
                       int rounds = 2, const char* source = "bpf") {
        std::map<int, int> compared;
        std::map<int, std::string> why_not;  // of the processes that must be compared
        for (int round = 0; round < rounds; ++round) {
            std::map<int, long long> ran_before = time_on_cpu();
            RunResult before = list_with("proc", args), bpf = list_with(source, args),
                      after = list_with("proc", args);
            std::map<int, long long> ran_after = time_on_cpu();
            EXPECT_EQ(before.status, 0) << before.err;
            EXPECT_EQ(bpf.status, 0) << bpf.err;
            Listing a = by_process(before.out), b = by_process(bpf.out), c = by_process(after.out);
            // The processes that ran, or came or went, while they were listed.
            std::set<int> moving;
            for (const Listing* l : {&a, &b, &c})
                for (const auto& [pid, lines] : l->procs) {
                    auto t0 = ran_before.find(pid), t1 = ran_after.find(pid);
                    if (t0 == ran_before.end() || t1 == ran_after.end() ||
                        t0->second != t1->second || !a.procs.count(pid) || !c.procs.count(pid))
                        moving.insert(pid);
                }
            for (const auto& [pid, text] : a.texts) {
                auto again = c.texts.find(pid);
                if (again == c.texts.end() ||
                    (again->second != text && !alike_but_names_given_by(a, c, pid, moving))) {
                    why_not[pid] = "listed from /proc as\n" + text + "then as\n" +
                                   (again == c.texts.end() ? std::string() : again->second);
                    continue;
                }
                if (moving.count(pid)) {
                    why_not[pid] = "it ran";
                    continue;
                }
                ++compared[pid];
                auto found = b.texts.find(pid);
                if (found != b.texts.end() && found->second != text &&
                    alike_but_names_given_by(a, b, pid, moving))
                    continue;
                EXPECT_EQ(found == b.texts.end() ? "(not listed)\n" : found->second, text)
                    << "process " << pid;
            }
        }
        for (int pid : must)
            EXPECT_GT(compared[pid], 0) << "process " << pid << " not compared: " << why_not[pid];
        return compared.size();
    }

    TempDir tmp_;
    std::unique_ptr<LiveHolder> holder_;
    std::unique_ptr<NetHelper> net_;
};

TEST_F(LiveSources, WholeMachineAgrees) { expect_same({}, {holder_->pid(), net_->pid()}); }

TEST_F(LiveSources, SelectedProcessesAgree) {
    // One process, and two: each iterator run covers only those asked for.
    std::string one = std::to_string(holder_->pid());
    expect_same({"-p", one}, {holder_->pid()});
    expect_same({"-p", one + "," + std::to_string(net_->pid())}, {holder_->pid(), net_->pid()});
}

// A process that holds `count` files open, each an open file of its own,
// until the object goes away.
class FileHoarder {
public:
    explicit FileHoarder(int count) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Nothing of the test's own (its output grows while it is listed).
            int null = open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
            close_range(3, unsigned(ready[1]) - 1, 0);
            close_range(unsigned(ready[1]) + 1, ~0u, 0);
            rlimit lim{};
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = lim.rlim_max;  // the hard limit may be all there is
            setrlimit(RLIMIT_NOFILE, &lim);
            for (int i = 0; i < count; ++i)
                if (open("/dev/null", O_RDONLY) < 0) _exit(1);
            if (write(ready[1], "r", 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char c;
        ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~FileHoarder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

TEST_F(LiveSources, DefaultSourceAgreesWhereItTurnsToTheIterators) {
    // With this many files open on the machine a full walk turns from /proc
    // to the iterators after its first processes: the listing mixes both.
    // (Two processes: one may be held to fewer.)
    FileHoarder one(12500), two(12500);
    ASSERT_TRUE(one.ok() && two.ok());
    expect_same({}, {holder_->pid(), net_->pid(), one.pid(), two.pid()}, 1, "");
}

TEST(LiveSourceChoice, UnknownOrRefusedSourceIsAnError) {
    RunResult bad = run_vrix({"-p", "1"}, {"VRIX_SOURCE=kernel"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("VRIX_SOURCE: unknown source \"kernel\" (proc or bpf)"),
              std::string::npos)
        << bad.err;
    RunResult proc = run_vrix({"-p", std::to_string(getpid())}, {"VRIX_SOURCE=proc"});
    EXPECT_EQ(proc.status, 0) << proc.err;
}

}  // namespace

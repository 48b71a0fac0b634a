// Whole-program listings at scale: ten thousand processes, one process with
// a hundred thousand descriptors, a NAME of 1,024 characters and a hundred
// -i entries. Needs root (the limits are raised here).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

// Listings of the whole loaded machine take a while, longest in the
// sanitizer build; a run that hangs is still ended.
constexpr int kRunTimeout = 280;

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

long read_long(const char* path) {
    std::ifstream in(path);
    long v = -1;
    in >> v;
    return v;
}

// Tasks now on the machine: the fourth field of /proc/loadavg ("1/229").
long tasks_now() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c, counts;
    in >> a >> b >> c >> counts;
    size_t slash = counts.find('/');
    return slash == std::string::npos ? -1 : std::atol(counts.c_str() + slash + 1);
}

// scale_holder leading a process group of its own. The whole group is
// killed and reaped when the object goes away, whatever the test did: this
// process is the reaper of the group's orphans, so waiting for the group
// until nothing is left means nothing of it lives on.
class HolderGroup {
public:
    explicit HolderGroup(const std::vector<std::string>& args) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        int out[2];
        if (pipe(out) != 0) return;
        std::vector<std::string> argv{helper_path("scale_holder")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        for (std::string& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        pgid_ = fork();
        if (pgid_ == 0) {
            setpgid(0, 0);
            dup2(out[1], 1);
            close_range(3, ~0u, 0);
            execv(cargs[0], cargs.data());
            _exit(127);
        }
        close(out[1]);
        if (pgid_ < 0) {
            close(out[0]);
            return;
        }
        setpgid(pgid_, pgid_);  // either side may win; both make the group
        from_ = fdopen(out[0], "r");
    }
    ~HolderGroup() {
        if (from_) fclose(from_);
        if (pgid_ <= 0) return;
        kill(-pgid_, SIGKILL);
        while (waitpid(-pgid_, nullptr, 0) > 0 || errno == EINTR) {
        }
    }
    HolderGroup(const HolderGroup&) = delete;
    HolderGroup& operator=(const HolderGroup&) = delete;

    pid_t pgid() const { return pgid_; }

    // The next line the helper printed; false at the end of its output.
    bool read_line(std::string* line) {
        line->clear();
        if (!from_) return false;
        for (int c; (c = fgetc(from_)) != EOF;) {
            if (c == '\n') return true;
            *line += static_cast<char>(c);
        }
        return false;
    }

private:
    pid_t pgid_ = -1;
    FILE* from_ = nullptr;
};

TEST(Scale, TenThousandProcessesAreListed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const long n = 10000;
    long pid_max = read_long("/proc/sys/kernel/pid_max");
    long threads_max = read_long("/proc/sys/kernel/threads-max");
    long tasks = tasks_now();
    if (pid_max - tasks < n + 2000 || threads_max - tasks < n + 2000)
        GTEST_SKIP() << "room for too few processes: pid_max " << pid_max << ", threads-max "
                     << threads_max << ", tasks " << tasks;
    rlimit nproc{};
    getrlimit(RLIMIT_NPROC, &nproc);
    if (nproc.rlim_cur != RLIM_INFINITY && nproc.rlim_cur < rlim_t(tasks + n + 2000)) {
        rlimit raised{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_NPROC, &raised) != 0) GTEST_SKIP() << "RLIMIT_NPROC cannot be raised";
    }

    HolderGroup group({"procs", std::to_string(n)});
    ASSERT_GT(group.pgid(), 0);
    std::set<std::string> expected{std::to_string(group.pgid())};
    std::string line;
    while (group.read_line(&line) && line != "ready") {
        ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
        expected.insert(line.substr(6));
    }
    ASSERT_EQ(line, "ready");
    ASSERT_EQ(expected.size(), size_t(n + 1));
    const std::string pgid = std::to_string(group.pgid());

    // The group selection gives exactly the group, each PID once.
    RunResult r = run_vrix({"-t", "-g", pgid}, {}, kRunTimeout);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> pids = split_lines(r.out);
    EXPECT_EQ(pids.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(pids.begin(), pids.end()), expected);

    // The same through the field stream: one "p" field per process, each
    // naming the group.
    r = run_vrix({"-F", "pg", "-g", pgid}, {}, kRunTimeout);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> field_pids;
    size_t groups_named = 0;
    for (const std::string& l : split_lines(r.out)) {
        if (l[0] == 'p') field_pids.insert(l.substr(1));
        if (l[0] == 'g' && l.substr(1) == pgid) ++groups_named;
    }
    EXPECT_EQ(field_pids, expected);
    EXPECT_EQ(groups_named, expected.size());

    // The full listing of the machine lists every process of the group,
    // under the helper's command name, with its current directory among its
    // lines.
    r = run_vrix({}, {}, kRunTimeout);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    std::map<std::string, int> lines_of, cwd_of;
    size_t wrong_command = 0;
    for (const std::string& l : split_lines(r.out)) {
        std::vector<std::string> w = words(l);
        if (w.size() < 4 || !expected.count(w[1])) continue;
        ++lines_of[w[1]];
        if (w[3] == "cwd") ++cwd_of[w[1]];
        if (w[0].empty() || std::string("scale_holder").rfind(w[0], 0) != 0) ++wrong_command;
    }
    EXPECT_EQ(lines_of.size(), expected.size());
    EXPECT_EQ(cwd_of.size(), expected.size());
    EXPECT_EQ(wrong_command, 0u);
    for (const auto& [pid, count] : cwd_of) EXPECT_EQ(count, 1) << "PID " << pid;
}

// FD text of a descriptor held for reading: the number in up to four
// digits, or above 9999 an asterisk and its last three digits.
std::string fd_column(long fd) {
    char text[16];
    if (fd > 9999)
        snprintf(text, sizeof(text), "*%03ldr", fd % 1000);
    else
        snprintf(text, sizeof(text), "%ldr", fd);
    return text;
}

// Lists a helper that holds one file on descriptors 3 to n+2 and checks the
// FD text of every one of them.
void check_descriptors(long n) {
    TempDir dir;
    std::string path = dir.file("held");
    { std::ofstream(path) << "x"; }

    HolderGroup holder({"fds", std::to_string(n), path});
    std::string line;
    holder.read_line(&line);
    if (line == "nolimit") GTEST_SKIP() << "RLIMIT_NOFILE cannot be raised to " << n + 3;
    ASSERT_EQ(line, "ready");

    std::map<std::string, long> expected;
    for (long fd = 3; fd < n + 3; fd++) ++expected[fd_column(fd)];

    RunResult r = run_vrix({"-p", std::to_string(holder.pgid())}, {}, kRunTimeout);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    std::map<std::string, long> got;
    size_t not_regular = 0;
    for (const std::string& l : split_lines(r.out)) {
        std::vector<std::string> w = words(l);
        if (w.size() < 5 || w.back() != path) continue;
        ++got[w[3]];
        if (w[4] != "VREG") ++not_regular;
    }
    EXPECT_EQ(not_regular, 0u);
    EXPECT_EQ(got.size(), expected.size());
    for (const auto& [text, count] : expected)
        if (got[text] != count) {
            ADD_FAILURE() << "FD " << text << ": " << got[text] << " lines, expected " << count;
            break;
        }
}

TEST(Scale, DescriptorsNumberedAboveTenThousand) {
    // Descriptors 3 to 12347: 10000 to 12347 show as "*000" to "*347",
    // three or two of each.
    ASSERT_EQ(fd_column(12345), "*345r");
    ASSERT_EQ(fd_column(9999), "9999r");
    check_descriptors(12345);
}

TEST(Scale, HundredThousandDescriptorsOfOneProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const long n = 100000;  // descriptors 3 to 100002, 99999 among them
    if (read_long("/proc/sys/fs/nr_open") < n + 3) GTEST_SKIP() << "fs.nr_open is below " << n + 3;
    check_descriptors(n);
}

// Mount point of the file system holding `path`: the longest mount point
// in this process's mount table that is `path` or a directory above it.
std::string mount_point_of(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string best = "/";
    for (std::string l; std::getline(in, l);) {
        std::vector<std::string> w = words(l);
        if (w.size() < 5) continue;
        const std::string& mp = w[4];
        bool above = path.rfind(mp, 0) == 0 &&
                     (mp == "/" || path.size() == mp.size() || path[mp.size()] == '/');
        if (above && mp.size() > best.size()) best = mp;
    }
    return best;
}

// NAME of a regular file at `path`: its mount point, then its path inside
// that file system as far as the 1024-byte lookup buffer holds it. A path
// that is cut keeps its last components and follows " -- ".
std::string expected_name(const std::string& path) {
    std::string mp = mount_point_of(path);
    std::string rel = path.substr(mp == "/" ? 1 : mp.size() + 1);
    if (rel.size() <= 1023) return (mp == "/" ? "/" : mp + "/") + rel;
    size_t room = 1023;
    std::string built;
    std::vector<std::string> parts;
    for (size_t start = 0, slash;; start = slash + 1) {
        slash = rel.find('/', start);
        parts.push_back(rel.substr(start, slash - start));
        if (slash == std::string::npos) break;
    }
    for (size_t i = parts.size(); i-- > 0;) {
        size_t need = parts[i].size() + (built.empty() ? 0 : 1);
        if (need > room) break;
        built = built.empty() ? parts[i] : parts[i] + "/" + built;
        room -= need;
    }
    return mp + " -- " + built;
}

TEST(Scale, NameOfAThousandTwentyFourCharacters) {
    TempDir dir;
    // Directories of 200 characters down to where a file name completes the
    // path to 1,024 characters; a second file in the same place makes 1,025.
    std::string base = dir.path();
    while (1024 - base.size() > 250) {
        base += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0) << base;
    }
    std::string exact = base + "/" + std::string(1024 - base.size() - 1, 'f');
    std::string longer = base + "/" + std::string(1024 - base.size(), 'g');
    ASSERT_EQ(exact.size(), 1024u);
    ASSERT_EQ(longer.size(), 1025u);
    for (const std::string& p : {exact, longer}) ASSERT_TRUE(std::ofstream(p) << "x") << p;

    HolderGroup holder({"fds", "1", exact});
    std::string line;
    ASSERT_TRUE(holder.read_line(&line));
    ASSERT_EQ(line, "ready");
    // A second helper holds the longer one, each on descriptor 3.
    HolderGroup holder2({"fds", "1", longer});
    ASSERT_TRUE(holder2.read_line(&line));
    ASSERT_EQ(line, "ready");

    struct Case {
        pid_t pid;
        std::string name;
    } cases[] = {{holder.pgid(), expected_name(exact)}, {holder2.pgid(), expected_name(longer)}};
    ASSERT_EQ(cases[0].name, exact);  // the whole path fits
    for (const Case& c : cases) {
        RunResult r = run_vrix({"-a", "-p", std::to_string(c.pid), "-d", "3"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = split_lines(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        std::vector<std::string> w = words(lines[1]);
        ASSERT_GE(w.size(), 9u);
        EXPECT_EQ(w[3], "3r");
        size_t at = lines[1].find(c.name.substr(0, c.name.find(' ')));
        ASSERT_NE(at, std::string::npos) << lines[1];
        EXPECT_EQ(lines[1].substr(at), c.name);

        r = run_vrix({"-a", "-p", std::to_string(c.pid), "-d", "3", "-F", "fn"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "p" + std::to_string(c.pid) + "\nf3\nn" + c.name + "\n");
    }
}

TEST(Scale, HundredNetworkAddressesAtMost) {
    // A hundred listeners on loopback, each named by an -i entry of its own.
    std::vector<int> sockets;
    std::vector<std::string> args{"-a", "-n", "-P", "-p", std::to_string(getpid()), "-F", "n"};
    std::set<std::string> expected;
    for (int i = 0; i < 100; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockets.push_back(s);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(listen(s, 1), 0);
        ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
        std::string port = std::to_string(ntohs(a.sin_port));
        args.push_back("-i");
        args.push_back("TCP:" + port);
        expected.insert("n127.0.0.1:" + port);
    }
    RunResult r = run_vrix(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "p" + std::to_string(getpid()));
    EXPECT_EQ(lines.size(), expected.size() + 1);
    EXPECT_EQ(std::set<std::string>(lines.begin() + 1, lines.end()), expected);

    args.push_back("-i");
    args.push_back("TCP:1");
    r = run_vrix(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The refusal, then the usage text of every command line error.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "vrix: network address limit (100) exceeded: -i TCP:1\n");
    EXPECT_NE(r.err.find("\n usage: "), std::string::npos) << r.err;
    for (int s : sockets) close(s);
}

}  // namespace

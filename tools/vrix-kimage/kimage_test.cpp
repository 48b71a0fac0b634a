// vrix-kimage as a program: usage, show on good and bad files, and a live
// snapshot whose process table matches the live source's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <thread>

#include "platform/image/image_builder.h"
#include "platform/image/image_show.h"
#include "platform/kvm.h"
#include "support/run.h"

namespace {

// Runs the built binary as a separate process and hands back its exit status, stdout and stderr,
// so the tests below see what a user at a shell would. The snapshot test also relies on this: the
// child's parent is the test process, and the child has ended by the time this returns.
RunResult kimage(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VRIX_KIMAGE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

// One process table row, reduced to the fields that both sources can supply. The defaulted
// equality compares all five, so a change in any of them makes a process count as changed.
struct Proc {
    int pid, ppid, pgid;
    unsigned ruid;
    std::string comm;
    bool operator==(const Proc&) const = default;
};

void PrintTo(const Proc& p, std::ostream* os) {
    *os << "{pid " << p.pid << ", ppid " << p.ppid << ", pgid " << p.pgid << ", ruid " << p.ruid
        << ", \"" << p.comm << "\"}";
}

// The process table lines of `vrix-kimage show`, by pid.
std::map<int, Proc> shown_processes(const std::string& out) {
    // Rows are keyed by pid, so if a pid came up twice the later row would win. Lines ahead of the
    // column header (version, symbols, segments) are skipped.
    std::map<int, Proc> procs;
    bool table = false;
    for (const std::string& line : split_lines(out)) {
        if (line.find("PID    PPID") != std::string::npos) {
            table = true;
            continue;
        }
        if (!table) continue;
        Proc p;
        char stat[8];
        unsigned a, f, v;
        int at = 0;
        // The count must be 8 because %n stores a position without being counted. That position,
        // just past the last address and the blanks after it, is where the command starts; taking
        // the rest of the line keeps names with spaces whole, such as "odd name". A zero position
        // means the match never got that far. The width in %7s leaves room for the NUL in the
        // 8-byte buffer.
        if (std::sscanf(line.c_str(), " %d %d %d %u %7s 0x%x 0x%x 0x%x %n", &p.pid, &p.ppid,
                        &p.pgid, &p.ruid, stat, &a, &f, &v, &at) != 8 ||
            !at) {
            ADD_FAILURE() << "bad process line: " << line;
            continue;
        }
        p.comm = line.substr(at);
        procs[p.pid] = p;
    }
    return procs;
}

// Reads the same table through the kvm interface inside the test process. A failed open records a
// test failure and yields an empty map; a null table does likewise, with the loop guarded against
// it. The names are copied into strings before the handle is closed.
std::map<int, Proc> live_processes() {
    std::map<int, Proc> procs;
    kvm_t* kd = kvm_open(nullptr, nullptr, nullptr, O_RDONLY, nullptr);
    if (!kd) {
        ADD_FAILURE() << kvm_open_error();
        return procs;
    }
    int n = 0;
    kern::kinfo_proc* kp = kvm_getprocs(kd, KERN_PROC_ALL, 0, &n);
    EXPECT_TRUE(kp) << kvm_geterr(kd);
    for (int i = 0; kp && i < n; ++i)
        procs[kp[i].p_pid] = {kp[i].p_pid, kp[i].p_ppid, kp[i].p_pgid, kp[i].p_ruid, kp[i].p_comm};
    kvm_close(kd);
    return procs;
}

// A child in a process group of its own, optionally under another user,
// that runs `sleep`.
pid_t start_sleeper(uid_t uid) {
    pid_t pid = fork();
    if (pid == 0) {
        // Makes the child's process group equal to its own pid, which gives the caller a known
        // value to expect in the image.
        setpgid(0, 0);
        // The group has to change first: once setuid has given up root, setgid would be refused.
        // The uid number doubles as the gid. Failures leave through _exit, so the child never runs
        // the test program's exit handlers or flushes its copied buffers.
        if (uid != getuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
        execlp("sleep", "sleep", "60", (char*)nullptr);
        _exit(127);
    }
    return pid;
}

// Gives an empty string when the process is gone or its entry can't be read, which simply compares
// unequal to the awaited name.
std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string s;
    std::getline(in, s);
    return s;
}

}  // namespace

TEST(Kimage, BadUsageExitsOneWithTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"snapshot"},
        {"snapshot", "FILE"},
        {"snapshot", "-o"},
        {"snapshot", "-o", "a", "b"},
        {"show"},
        {"show", "a", "b"},
        {"show", ""},
    };
    // In each case the usage text must go to stderr and stdout must stay empty, whereas -h below
    // prints it on stdout and succeeds.
    for (const auto& args : cases) {
        RunResult r = kimage(args);
        EXPECT_EQ(r.status, 1) << (args.empty() ? "(none)" : args[0]);
        EXPECT_NE(r.err.find("usage: vrix-kimage snapshot -o FILE"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    RunResult help = kimage({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage:"), std::string::npos);
}

TEST(Kimage, ShowPrintsWhatTheImageHoldsAndRejectsBadFiles) {
    TempDir dir;
    ImageBuilder b;
    b.symbol("_nchash", 0x00100000);
    b.place(0x2000, "abcd", 4);
    kern::kinfo_proc p{};
    p.p_pid = 77;
    p.p_ppid = 1;
    p.p_pgid = 70;
    p.p_ruid = 1000;
    p.p_stat = kern::SSLEEP;
    p.p_paddr = 0x01000000;
    // The name ends in a backslash and a byte of value 1, to check the escaping: the expected text
    // has the backslash doubled and the byte written as \x01.
    std::strcpy(p.p_comm, "odd name\\\x01");
    b.process(p);
    std::string path = dir.file("one.img"), err;
    ASSERT_TRUE(b.write(path, &err)) << err;
    RunResult r = kimage({"show", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "version: 1\n"
              "symbols: 1\n"
              "  0x00100000 _nchash\n"
              "segments: 1, 4 bytes\n"
              "  0x00002000-0x00002004 4\n"
              "process table: 1 processes\n"
              "      PID    PPID    PGID    RUID STAT ADDRESS    FILEDESC   VMSPACE    COMMAND\n"
              "       77       1      70    1000  SLP 0x01000000 0x00000000 0x00000000 "
              "odd name\\\\\\x01\n");

    std::string bad = dir.file("bad.img");
    // The stream is a temporary, so the 14 bytes are flushed and the file closed before the
    // program opens it.
    std::ofstream(bad) << "VRIXKIMG-short";
    r = kimage({"show", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vrix-kimage: " + bad + ": truncated image header\n");
    r = kimage({"show", dir.file("none.img")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vrix-kimage: " + dir.file("none.img") + ": No such file or directory\n");
}

TEST(Kimage, SnapshotHoldsTheLiveProcessTable) {
    const bool root = geteuid() == 0;
    // As root the second sleeper runs under uid 65534, so the real uid column is checked for a
    // user other than the test's own; otherwise both share the current uid.
    std::vector<std::pair<pid_t, uid_t>> sleepers = {{0, getuid()}, {0, root ? 65534 : getuid()}};
    for (auto& [pid, uid] : sleepers) pid = start_sleeper(uid);
    for (int i = 0; i < 200; ++i) {  // until both run sleep
        // Until exec the child still carries the test program's name. Seeing "sleep" therefore
        // proves that its group and user are already set. The wait is at most about 2 seconds (200
        // rounds of 10 ms).
        if (comm_of(sleepers[0].first) == "sleep" && comm_of(sleepers[1].first) == "sleep") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    TempDir dir;
    std::string path = dir.file("live.img");
    // Live tables are taken on both sides of the snapshot; only a process identical in both can be
    // held to an exact match in the image.
    std::map<int, Proc> before = live_processes();
    RunResult snap = kimage({"snapshot", "-o", path});
    std::map<int, Proc> after = live_processes();
    ASSERT_EQ(snap.status, 0) << snap.err;
    EXPECT_NE(snap.err.find(" processes, "), std::string::npos) << snap.err;
    RunResult show = kimage({"show", path});
    ASSERT_EQ(show.status, 0) << show.err;
    std::map<int, Proc> shown = shown_processes(show.out);

    for (auto& [pid, uid] : sleepers) {
        ASSERT_TRUE(shown.count(pid)) << pid;
        EXPECT_EQ(shown[pid], (Proc{pid, getpid(), pid, unsigned(uid), "sleep"}));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Every process that stayed the same across the snapshot is in it as
    // it was; every process in it was live around it (or has ended since).
    for (const auto& [pid, p] : before) {
        auto a = after.find(pid);
        if (a == after.end() || !(a->second == p)) continue;
        ASSERT_TRUE(shown.count(pid)) << pid << " " << p.comm;
        Proc s = shown[pid];
        // Kernel worker threads rename themselves as they take up work.
        if (p.ppid == 2) s.comm = p.comm;
        // show writes command names in printable form (other tests run
        // processes with hostile names beside this one).
        Proc want = p;
        want.comm = escape_image_text(p.comm);
        // For children of pid 2 this puts the same raw name on both sides, undoing the escaping
        // above, so only their ids are compared.
        if (p.ppid == 2) want.comm = s.comm;
        EXPECT_EQ(s, want);
    }
    bool self_seen = false;
    for (const auto& [pid, p] : shown) {
        // Signal 0 delivers nothing and only tests for existence. ESRCH is required because a
        // failure with EPERM would mean the process exists but belongs to another user. The
        // snapshot program itself depends on this case: it starts after the first live table and
        // is gone before the second.
        bool ended = kill(pid, 0) == -1 && errno == ESRCH;
        EXPECT_TRUE(before.count(pid) || after.count(pid) || ended) << pid << " " << p.comm;
        self_seen |= p.comm == "vrix-kimage" && p.ppid == getpid() && ended;
    }
    EXPECT_TRUE(self_seen) << "the snapshot does not show the process that took it";
}

// Run by root in a directory everybody may write, the snapshot replaces what
// another user planted under the target's name and beside it (symbolic links
// to a root-owned file) without writing through any of it.
TEST(Kimage, SnapshotWritesNoFileItDidNotCreate) {
    TempDir dir;
    std::string pub = dir.file("pub"), victim = dir.file("victim");
    ASSERT_EQ(mkdir(pub.c_str(), 0777), 0);
    // mkdir's mode is cut down by the umask, so the full permissions are set again explicitly.
    ASSERT_EQ(chmod(pub.c_str(), 0777), 0);
    std::ofstream(victim) << "root's own";
    std::string target = pub + "/snap.img";
    for (const std::string& planted : {target, target + ".partial", target + ".tmp"}) {
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0) << planted;
        // lchown changes the link itself; chown would follow it and give away the victim file
        // instead.
        if (geteuid() == 0) lchown(planted.c_str(), 65534, 65534);
    }

    RunResult snap = kimage({"snapshot", "-o", target});
    ASSERT_EQ(snap.status, 0) << snap.err;
    std::ifstream in(victim);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared as a plain condition so that a failure reports a byte count instead of dumping a
    // whole binary image into the log.
    EXPECT_TRUE(kept == "root's own")
        << "the planted link's target now holds " << kept.size() << " bytes";
    struct stat st;
    // lstat looks at the name itself. With stat, a surviving link to the victim would also pass as
    // a regular file owned by this user.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(kimage({"show", target}).status, 0);
    // Nothing is left beside it but what was planted.
    RunResult ls = run_program({"/bin/ls", "-A", pub});
    // The -A option lists dot files too, so a leftover temporary under a hidden name would also
    // show up here.
    EXPECT_EQ(ls.out, "snap.img\nsnap.img.partial\nsnap.img.tmp\n");

    // A directory that cannot take the file: a clear message, nothing left.
    RunResult none = kimage({"snapshot", "-o", dir.file("missing/snap.img")});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("can't create a file beside "), std::string::npos) << none.err;
}

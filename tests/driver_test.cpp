// The run driver as a whole program: listing a live process, the
// not-located reports and the exit status, repeat mode and its markers,
// values that options give back to the scan, and start-up with closed
// standard descriptors.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/kernel_fixture.h"
#include "support/run.h"

namespace {

// A PID that no process has: past the largest PID the kernel hands out.
std::string unused_pid() {
    long max = 4194304;
    std::ifstream("/proc/sys/kernel/pid_max") >> max;
    return std::to_string(max + 1 > 99999999 ? 99999999 : max + 1);
}

// A child that sleeps `seconds` and is reaped when the object goes away.
class Sleeper {
public:
    explicit Sleeper(const char* seconds) {
        pid_ = fork();
        if (pid_ == 0) {
            execlp("sleep", "sleep", seconds, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Sleeper() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Waits for the child to end by itself.
    void wait() {
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string pid() const { return std::to_string(pid_); }

private:
    pid_t pid_;
};

// A kernel image with one root file system and processes whose current
// directory is its root and which hold that directory open on descriptor 0.
struct Processes : KernelFixture {
    kern::KAddr mnt = mount("ufs", "/", "/dev/ad0s1a", 0x400);
    kern::KAddr root = ufs_vnode(kern::VDIR, mnt,
                                 {.number = 2, .size = 512, .nlink = 3, .dev = 0x400}, kern::VROOT);
    void add_process(int pid) {
        process({.pid = pid,
                 .pgid = pid,
                 .comm = "c" + std::to_string(pid),
                 .cwd = root,
                 .files = {file(kern::KFREAD, kern::DTYPE_VNODE, root)}});
    }
};

TEST(ImageListing, ProcessesArePrintedInPidOrder) {
    Processes k;
    for (int pid : {300, 100, 123456, 250}) k.add_process(pid);
    RunResult r = k.run({"-t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "100\n250\n300\n123456\n");
    // The column listing measures every line before it prints: the widest
    // PID widens the column of every line and of the header.
    RunResult cols = k.run({});
    EXPECT_EQ(cols.status, 0) << cols.err;
    std::string expected = "COMMAND    PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";
    for (std::string pid : {"100", "250", "300", "123456"}) {
        std::string cmd = "c" + pid;
        cmd.resize(7, ' ');
        std::string pidcol = std::string(6 - pid.size(), ' ') + pid;
        expected += cmd + " " + pidcol + " root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)\n";
        expected += cmd + " " + pidcol + " root    0r  VDIR    4,0      512    2 / (/dev/ad0s1a)\n";
    }
    EXPECT_EQ(cols.out, expected);
}

TEST(ImageListing, OneProcessAndNoProcess) {
    Processes one;
    one.add_process(42);
    RunResult r = one.run({"-t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "42\n");

    // Nothing gathered: nothing printed, not even a header; status 0.
    Processes none;
    RunResult empty = none.run({});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
    // ... and +r stops after that first cycle, without a marker, with status 1.
    RunResult until = none.run({"+r", "1"});
    EXPECT_EQ(until.status, 1) << until.err;
    EXPECT_EQ(until.out, "");
}

TEST(ImageListing, FoundAndMissingPids) {
    Processes k;
    k.add_process(100);
    k.add_process(200);
    RunResult found = k.run({"-V", "-t", "-p", "200"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, "200\n");
    RunResult missing = k.run({"-V", "-t", "-p", "200,300", "-g", "400"});
    EXPECT_EQ(missing.status, 1) << missing.err;
    EXPECT_EQ(missing.out,
              "200\nvrix: process ID not located: 300\n"
              "vrix: process group ID not located: 400\n");
}

// Numbers too large for a PID, PGID, UID or descriptor are command-line
// errors: taken modulo 2^32 they would name process 1, root or descriptor 3.
TEST(ImageListing, NumbersThatDoNotFitAreCommandLineErrors) {
    Processes k;
    k.add_process(1);
    k.add_process(3);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-p", "4294967297"}, "vrix: illegal process ID: 4294967297\n"},
        {{"-V", "-p", "99999999999"}, "vrix: illegal process ID: 99999999999\n"},
        {{"-g", "4294967297"}, "vrix: illegal process group ID: 4294967297\n"},
        {{"-d", "4294967296"}, "vrix: illegal FD range for -d: 4294967296\n"},
        {{"-u", "4294967296"}, "vrix: can't get UID for 4294967296\n"},
    };
    for (const Case& c : cases) {
        RunResult r = k.run(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        // The message, then the usage report that ends every bad command line.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
    }
}

// The size and offset formats the driver builds: 0t and decimal, 0x and
// hexadecimal past the decimal digit limit, and right-justified sizes.
TEST(ImageListing, SizeAndOffsetFormats) {
    Processes k;
    auto regular = [&](uint32_t number, uint64_t size) {
        return k.ufs_vnode(kern::VREG, k.mnt, {.number = number, .size = size, .dev = 0x400});
    };
    k.process({.pid = 9,
               .comm = "fmt",
               .files = {k.file(kern::KFREAD, kern::DTYPE_VNODE, regular(11, 7), 123456789),
                         k.file(kern::KFREAD, kern::DTYPE_VNODE, regular(12, 1234567), 12345678)}});
    auto column = [](const RunResult& r, size_t field) {
        std::vector<std::string> values;
        for (const auto& line : split_lines(r.out)) {
            std::vector<std::string> words;
            size_t at = 0;
            while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
                size_t end = line.find(' ', at);
                words.push_back(line.substr(at, end - at));
                at = end;
            }
            if (words.size() > field) values.push_back(words[field]);
        }
        return values;
    };
    RunResult offsets = k.run({"-o"});
    EXPECT_EQ(offsets.status, 0) << offsets.err;
    EXPECT_EQ(column(offsets, 6), (std::vector<std::string>{"OFFSET", "0x75bcd15", "0t12345678"}))
        << offsets.out;
    RunResult sizes = k.run({"-s"});
    EXPECT_EQ(column(sizes, 6), (std::vector<std::string>{"SIZE", "7", "1234567"})) << sizes.out;
    RunResult fields = k.run({"-Fs"});
    EXPECT_EQ(fields.out, "p9\ns7\ns1234567\n");
}

// Runs vrix with `args` as the first process of a PID namespace of its own,
// whose PIDs are handed out one after the other: *started is then the
// number of processes (and threads) that vrix started. False when no such
// namespace could be made.
bool run_counting_processes(const std::vector<std::string>& args, RunResult* r, int* started) {
    TempDir dir;
    pid_t outer = fork();
    if (outer == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(2);
        pid_t init = fork();  // PID 1 of the namespace; vrix is its first child
        if (init == 0) {
            // The sanitizer build's leak check at exit starts a task of its
            // own: not one of vrix's.
            const char* asan = getenv("ASAN_OPTIONS");
            std::string options = asan && *asan ? std::string(asan) + ":" : "";
            setenv("ASAN_OPTIONS", (options + "detect_leaks=0").c_str(), 1);
            RunResult run = run_vrix(args);
            long last = -1;
            std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
            std::ofstream(dir.file("out")) << run.out;
            std::ofstream(dir.file("err")) << run.err;
            std::ofstream(dir.file("counts")) << run.status << ' ' << last;
            _exit(0);
        }
        int status = 0;
        waitpid(init, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    int status = 0;
    waitpid(outer, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    std::ostringstream out, err;
    out << std::ifstream(dir.file("out")).rdbuf();
    err << std::ifstream(dir.file("err")).rdbuf();
    r->out = out.str();
    r->err = err.str();
    long last = -1;
    std::ifstream(dir.file("counts")) >> r->status >> last;
    *started = static_cast<int>(last - 2);  // vrix itself is PID 2
    return true;
}

// Every guarded call of a listing goes to one child: the device cache's
// check before the walk and the mount table that printing reads alike. A
// full column listing also starts one thread, which measures its columns
// while the walk goes on.
TEST(ImageListing, OneGuardedChildServesTheWholeListing) {
    Processes k;
    k.add_process(100);
    k.add_process(200);
    ASSERT_EQ(k.run({"-t"}).out, "100\n200\n");  // writes the image
    TempDir dir;
    const std::string cache = dir.file("devcache");
    struct Case {
        std::string device_cache;
        std::vector<std::string> form;
        int threads;
    } cases[] = {
        {"-Db" + cache, {}, 1},  // writes the cache: no call before the walk
        {"-Dr" + cache, {}, 1},  // reads it: its check is a guarded call
        {"-Dr" + cache, {"-F"}, 0},
        {"-Dr" + cache, {"-J"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {c.device_cache, "-m", k.image_path()};
        args.insert(args.end(), c.form.begin(), c.form.end());
        RunResult r;
        int started = -1;
        if (!run_counting_processes(args, &r, &started))
            GTEST_SKIP() << "no PID namespace could be made";
        EXPECT_EQ(r.status, 0) << c.device_cache << r.err;
        // The name printed needed the mount table: the path of the root
        // directory's file system is printed after it.
        EXPECT_NE(r.out.find("(/dev/ad0s1a)"), std::string::npos) << r.out;
        EXPECT_EQ(started, 1 + c.threads) << c.device_cache;
    }
}

TEST(ImageRepeat, EveryCycleEndsWithTheMarker) {
    Processes k;
    k.add_process(7);
    k.add_process(5);
    k.run({"-t"});  // writes the image
    RunResult r = run_vrix({"-Di", "-m", k.image_path(), "-r1", "-t"}, {}, 3);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    auto lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 6u) << r.out;
    for (size_t i = 0; i + 2 < lines.size(); i += 3) {
        EXPECT_EQ(lines[i], "5");
        EXPECT_EQ(lines[i + 1], "7");
        EXPECT_EQ(lines[i + 2], "=======");
    }
}

TEST(Listing, OwnProcessIsListedWithAHeader) {
    Sleeper s("30");
    RunResult r = run_vrix({"-p", s.pid()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0].rfind("COMMAND", 0), 0u) << lines[0];
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(" " + s.pid() + " "), std::string::npos) << lines[i];
}

TEST(Listing, TerseListingPrintsPidsInOrder) {
    Sleeper a("30"), b("30");
    RunResult r = run_vrix({"-t", "-p", b.pid() + "," + a.pid()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string lo = std::stoi(a.pid()) < std::stoi(b.pid()) ? a.pid() : b.pid();
    std::string hi = lo == a.pid() ? b.pid() : a.pid();
    EXPECT_EQ(r.out, lo + "\n" + hi + "\n");
}

TEST(NotLocated, MissingPidGivesStatusOneAndAVerboseLine) {
    std::string pid = unused_pid();
    RunResult quiet = run_vrix({"-p", pid});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");

    RunResult verbose = run_vrix({"-V", "-p", pid});
    EXPECT_EQ(verbose.status, 1);
    EXPECT_EQ(verbose.out, "vrix: process ID not located: " + pid + "\n");
}

TEST(NotLocated, EveryKindOfSelectionIsReported) {
    TempDir dir;
    std::string file = dir.file("nobody-has-this-open");
    std::ofstream(file) << "x";
    struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-c", "zzqqnocmd"}, "vrix: command not located: zzqqnocmd\n"},
        {{"-c", "/^zzqq$/"}, "vrix: no command found for regex: ^zzqq$\n"},
        {{"-g", unused_pid()}, "vrix: process group ID not located: " + unused_pid() + "\n"},
        {{"-u", "3999999999"}, "vrix: user ID not located: 3999999999\n"},
        {{file}, "vrix: no file use located: " + file + "\n"},
        {{"-N"}, "vrix: no NFS files located\n"},
        // localhost may have an IPv4 and an IPv6 address: one line all the same.
        {{"-i", "TCP@localhost:1"}, "vrix: Internet address not located: TCP@localhost:1\n"},
        // Entries from the same argument text are reported once.
        {{"-i", "TCP@127.0.0.1:1", "-i", "TCP@127.0.0.1:1"},
         "vrix: Internet address not located: TCP@127.0.0.1:1\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-V"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run_vrix(args);
        EXPECT_EQ(r.status, 1) << c.line << r.err;
        EXPECT_EQ(r.out, c.line) << r.err;
    }
}

TEST(NotLocated, ExcludedUsersAreNeverReported) {
    Sleeper s("30");
    RunResult r = run_vrix({"-V", "-t", "-u", "^3999999999", "-p", s.pid(), "-a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.pid() + "\n");
}

TEST(GiveBack, OptionalValuesAreReadAgainAsNames) {
    // -S has no number here, so the path becomes the first name.
    TempDir dir;
    std::string file = dir.file("unopened");
    std::ofstream(file) << "x";
    RunResult r = run_vrix({"-V", "-S", file});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "vrix: no file use located: " + file + "\n");
}

TEST(GiveBack, FieldsWithoutValueLetTheNextOptionBeScanned) {
    Sleeper s("30");
    RunResult r = run_vrix({"-F", "-p", s.pid()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("p" + s.pid() + "\n", 0), 0u) << r.out;
}

TEST(Repeat, UntilEmptyStopsAtTheFirstEmptyCycle) {
    // The first cycle finds nothing: no marker, no sleep, status 1.
    RunResult none = run_vrix({"+r", "2", "-t", "-p", unused_pid()}, {}, 10);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");

    // The process lives through some cycles, then the next cycle is empty:
    // each listing cycle ends with a marker and the status is 0.
    Sleeper s("2");
    RunResult r = run_vrix({"+r1", "-t", "-p", s.pid()}, {}, 30);
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], i % 2 ? "=======" : s.pid()) << r.out;
    EXPECT_EQ(lines.size() % 2, 0u) << r.out;

    // An interval of 0 lists once, without a marker; what it listed decides.
    Sleeper alive("30");
    RunResult once = run_vrix({"+r0", "-t", "-p", alive.pid()}, {}, 10);
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(once.out, alive.pid() + "\n");
    RunResult empty = run_vrix({"+r0", "-t", "-p", unused_pid()}, {}, 10);
    EXPECT_EQ(empty.status, 1) << empty.err;
    EXPECT_EQ(empty.out, "");
    // Nothing listed, with nothing else to report: the first-cycle rule
    // alone decides, for any interval.
    // (The last descriptor number the kernel allows by default, which no
    // process holds: tests running beside this one hold 9999 and more.)
    for (const char* interval : {"+r0", "+r1"}) {
        RunResult nothing = run_vrix({interval, "-d", "1048575"});
        EXPECT_EQ(nothing.status, 1) << interval << nothing.err;
        EXPECT_EQ(nothing.out, "") << interval;
    }
}

TEST(Repeat, ForeverRepeatsUntilStoppedWithFieldMarkers) {
    Sleeper s("30");
    // Killed from outside after a few cycles.
    RunResult r = run_vrix({"-r1", "-F0", "-p", s.pid()}, {}, 3);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    // Every cycle ends with the line m, even with the NUL terminator.
    std::string cycle_end = std::string("\nm\n");
    size_t first = r.out.find(cycle_end);
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(cycle_end, first + 1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind(std::string("p") + s.pid() + '\0', 0), 0u);
}

TEST(Repeat, ColumnListingHasAHeaderEveryCycle) {
    Sleeper s("30");
    RunResult r = run_vrix({"-r1", "-p", s.pid()}, {}, 3);
    size_t headers = 0, markers = 0;
    for (const auto& line : split_lines(r.out)) {
        headers += line.rfind("COMMAND", 0) == 0;
        markers += line == "=======";
    }
    EXPECT_GE(markers, 2u) << r.out;
    EXPECT_GE(headers, markers) << r.out;
}

TEST(ExitStatus, NameThatCannotBeExaminedForcesOne) {
    TempDir dir;
    std::string file = dir.file("f");
    std::ofstream(file) << "x";
    std::ifstream held(file);  // this test's process has the file open
    RunResult found = run_vrix({"-t", file});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, std::to_string(getpid()) + "\n");
    // The file is located but the other name could not be examined.
    RunResult r = run_vrix({"-t", file, dir.file("missing")});
    EXPECT_EQ(r.status, 1);
    // No name at all could be entered: the usage report.
    RunResult none = run_vrix({dir.file("missing")});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("Use the ``-h'' option"), std::string::npos) << none.err;
}

// A listing that cannot be written is reported and gives status 1, also in
// repeat mode, which then ends instead of repeating into nothing.
TEST(ExitStatus, OutputThatCannotBeWrittenIsNotASuccess) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    Processes k;
    k.add_process(42);
    ASSERT_EQ(k.run({"-t"}).out, "42\n");  // writes the image
    for (const char* args : {"-t", "", "-F", "-r1 -t"}) {
        RunResult r = run_program(
            {"/bin/sh", "-c",
             "\"$0\" -Di -m \"$1\" " + std::string(args) + " >/dev/full; echo status=$?", VRIX_BIN,
             k.image_path()},
            {}, 20);
        EXPECT_EQ(r.out, "status=1\n") << args;
        EXPECT_EQ(r.err, "vrix: can't write to standard output: No space left on device\n") << args;
    }
}

TEST(StartUp, ClosedStandardDescriptorsAreReopened) {
    Sleeper s("30");
    // Standard input and output closed: the listing goes to /dev/null and
    // nothing that the program opens takes their place. (-w: mounts that
    // other tests make may draw warnings.)
    RunResult r = run_program(
        {"/bin/sh", "-c", "\"$0\" -w -p " + s.pid() + " <&- >&-; echo status=$?", VRIX_BIN});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "status=0\n");
}

}  // namespace

// The column listing of whole runs over built kernel images: widths measured
// over every line of the cycle, the COMMAND limit of +c, user numbers,
// offsets in decimal or hexadecimal, link counts and the terse listing.
#include <gtest/gtest.h>

#include "support/kernel_fixture.h"

using namespace kern;

class ColumnRun : public ImageListingTest {};

namespace {

// Two processes on the root file system: PID 10 "cmd" with a regular file,
// and a second one whose PID and command name a test chooses.
struct TwoProcs : KernelScene {
    Proc other{.pid = 123456, .ppid = 10, .pgid = 77, .comm = "longcommandname", .cwd = root_vn};
    TwoProcs() {
        open(in_root(ufs_vnode(VREG, root_mnt, {.number = 30, .size = 4096, .dev = 0x400}), "a"));
        other.files.push_back(
            file(KFREAD | KFWRITE, DTYPE_VNODE,
                 in_root(ufs_vnode(VREG, root_mnt, {.number = 31, .size = 7, .dev = 0x400}), "b")));
    }
    RunResult list2(const std::vector<std::string>& args) {
        process(proc);
        process(other);
        return run(args);
    }
};

}  // namespace

TEST_F(ColumnRun, WidthsAreTheCycleMaxima) {
    TwoProcs s;
    expect_listing(s.list2({}),
                   R"(COMMAND      PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
cmd           10 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
cmd           10 root    0r  VREG    4,0     4096   30 /a
longcomma 123456 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
longcomma 123456 root    0u  VREG    4,0        7   31 /b
)");
}

TEST_F(ColumnRun, CommandLimit) {
    struct Case {
        const char* limit;
        const char* header;
        const char* line;
    } cases[] = {
        {"0", "COMMAND            PID", "longcommandname 123456"},
        {"3", "COMMAND    PID", "longcom 123456"},
        {"12", "COMMAND         PID", "longcommandn 123456"},
    };
    for (const auto& c : cases) {
        TwoProcs s;
        RunResult r = s.list2({"+c", c.limit});
        EXPECT_EQ(r.status, 0) << r.err;
        auto lines = split_lines(r.out);
        ASSERT_EQ(lines.size(), 5u) << r.out;
        EXPECT_EQ(lines[0].rfind(c.header, 0), 0u) << c.limit << "\n" << r.out;
        EXPECT_EQ(lines[3].rfind(c.line, 0), 0u) << c.limit << "\n" << r.out;
    }
}

TEST_F(ColumnRun, EscapedCommandCountsInTheWidth) {
    TwoProcs s;
    s.other.comm = "a b\tc";
    RunResult r = s.list2({"+c", "0", "-l", "-R", "-g"});
    // The escaped name is 9 characters wide: a, \x20, b, \t, c.
    expect_listing(r, R"(COMMAND      PID PPID PGID     USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
cmd           10    1   10        0  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
cmd           10    1   10        0    0r  VREG    4,0     4096   30 /a
a\x20b\tc 123456   10   77        0  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
a\x20b\tc 123456   10   77        0    0u  VREG    4,0        7   31 /b
)");
}

TEST_F(ColumnRun, OffsetsTurnHexadecimalPastTheDigitLimit) {
    KernelScene s;
    s.proc.cwd = 0;
    KAddr chr = s.in_root(
        s.ufs_vnode(VCHR, s.root_mnt, {.number = 40, .dev = 0x400, .rdev = 0xc807}), "tty");
    s.open(chr, KFREAD, 123456789);
    s.open(chr, KFREAD, 12345678);
    s.process(s.proc);
    RunResult r = s.run({});
    expect_listing(r, R"(COMMAND PID USER   FD   TYPE DEVICE   SIZE/OFF NODE NAME
cmd      10 root    0r  VCHR  200,7  0x75bcd15   40 /tty
cmd      10 root    1r  VCHR  200,7 0t12345678   40 /tty
)");
    // No limit, and a limit too large for any offset (the number is held
    // at the largest int): decimal always.
    for (const char* limit : {"0", "99999999999"}) {
        r = s.run({"-o", limit});
        expect_listing(r, R"(COMMAND PID USER   FD   TYPE DEVICE    SIZE/OFF NODE NAME
cmd      10 root    0r  VCHR  200,7 0t123456789   40 /tty
cmd      10 root    1r  VCHR  200,7  0t12345678   40 /tty
)");
    }
    r = s.run({"-Fo", "-o", "99999999999"});
    expect_listing(r, "p10\no0t123456789\no0t12345678\n");
}

TEST_F(ColumnRun, LinkCountColumn) {
    KernelScene s;
    s.proc.cwd = 0;
    s.open(s.in_root(
        s.ufs_vnode(VREG, s.root_mnt, {.number = 50, .size = 1, .nlink = 12345, .dev = 0x400}),
        "many"));
    s.process(s.proc);
    expect_listing(s.run({"+L"}), R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF  NLINK NODE NAME
cmd      10 root    0r  VREG    4,0        1  12345   50 /many
)");
}

TEST_F(ColumnRun, TerseListing) {
    TwoProcs s;
    expect_listing(s.list2({"-t"}), "10\n123456\n");
}

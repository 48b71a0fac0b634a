#include "output/column.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "output/walk_measure.h"
#include "records/packed.h"
#include "records/records.h"
#include "records/records_testing.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Builds process and file records the way the walker does, and prints them
// the way the driver does: the column listing measured on the walk's way
// out of each process (on the walk's thread, as for -p), then the printing
// pass; other output in one pass.
class ColumnListing : public RecordsTest {
protected:
    // Options that a test turns on and that are missing here, such as Fand, have to be put back by
    // that test, or they leak into the next one.
    void SetUp() override {
        RecordsTest::SetUp();
        SzOffFmt_0t = const_cast<char*>("0t%llu");
        SzOffFmt_d = const_cast<char*>("%llu");
        SzOffFmt_dv = const_cast<char*>("%*llu");
        SzOffFmt_x = const_cast<char*>("%#llx");
        Futol = 0;
        Fwarn = 1;
        Selall = 1;
        Selflags = SEL_ALL_KINDS;
        // COMMAND entries are cut at 9 characters unless a test sets another limit.
        CmdLim = 9;
        // An offset of up to 8 decimal digits prints as 0t<dec>; a longer one switches to hex.
        OffDecDig = 8;
        Fsize = Foffset = Fnlink = Fppid = Fpgid = Fsv = FsvFlagX = 0;
        Fterse = Ffield = 0;
        Ftcptpi = 0;
    }

    void process(int pid, const char* command, uint32_t uid = 0) {
        alloc_lproc(pid, pid, 1, uid, command, LP_SELECTED, SEL_ALL_KINDS);
        Plf = nullptr;
    }
    // A regular file on device 8,1 with descriptor `fd`, kept at once.
    lfile* file(int fd, const char* name = "/tmp/x") {
        alloc_lfile(nullptr, fd);
        strcpy(Lf->type_text, "VREG");
        Lf->access = 'r';
        Lf->dev = 0x801;
        Lf->dev_known = 1;
        Lf->size = 1234;
        Lf->size_known = 1;
        Lf->inode = 5678;
        Lf->node_kind = NODE_INODE;
        if (name) enter_nm(name);
        lfile* kept = Lf;
        link_lfile();
        return kept;
    }
    // A TCP socket record with descriptor `fd`, not kept yet.
    void tcp_socket(int fd) {
        alloc_lfile(nullptr, fd);
        strcpy(Lf->type_text, "IPv4");
        enter_dev_ch("0xc1234567");
        strcpy(Lf->proto, "TCP");
        Lf->node_kind = NODE_PROTO;
        Lf->offset_known = 1;
    }
    // The widths measured as the walk leaves each process, then the
    // printing pass; the bytes written.
    std::string listing() {
        const bool walk_measured = !(Ffield || Fjson || Fterse);
        if (walk_measured) {
            begin_walk_measure(false);
            for (int i = 0; i < Nlproc; ++i) measure_walked_files(&Lproc[i], nullptr);
        }
        Hdr = 0;
        CaptureStdout();
        print_init();
        if (walk_measured) {
            std::vector<lproc*> order;
            for (int i = 0; i < Nlproc; ++i) order.push_back(&Lproc[i]);
            EXPECT_TRUE(take_walk_measure(order.data(), Nlproc));
        }
        print_passes();
        return GetCapturedStdout();
    }
    // The column listing of a full listing: the walk packs each process
    // and the measuring thread measures it from its packed records (with
    // `on_thread`; else the walk's thread from the records), then the
    // printing pass over `order`, unpacking each process. With `midway`,
    // a process printed in the middle of the walk (a single -p process)
    // sets widths of its own.
    std::string packed_listing(const std::vector<lproc*>& order, bool on_thread, bool midway) {
        begin_walk_measure(on_thread);
        on_packing(measure_walked_files);
        for (int i = 0; i < Nlproc; ++i) {
            if (midway && i == 1) {
                print_init();
                ColumnWidths wide = column_widths();
                for (int& width : wide.width) width = 99;
                set_column_widths(wide);
            }
            pack_lfiles(&Lproc[i]);
        }
        on_packing(nullptr);
        Hdr = 0;
        CaptureStdout();
        print_init();
        EXPECT_TRUE(take_walk_measure(order.data(), static_cast<int>(order.size())));
        for (lproc* lp : order) {
            Lp = lp;
            unpack_lfiles(lp);
            print_proc();
            drop_unpacked(lp);
        }
        fflush(stdout);
        return GetCapturedStdout();
    }
    // The measuring pass and the printing pass over the processes in
    // `order`, after the walk; the bytes written.
    std::string two_pass_listing(const std::vector<lproc*>& order) {
        Hdr = 0;
        CaptureStdout();
        print_init();
        print_passes(order);
        return GetCapturedStdout();
    }
    void print_passes(const std::vector<lproc*>& order) {
        for (; PrPass <= 1; ++PrPass) {
            for (lproc* lp : order) {
                Lp = lp;
                if (Lp->state) print_proc();
            }
        }
        fflush(stdout);
    }
    void print_passes() {
        std::vector<lproc*> order;
        for (int i = 0; i < Nlproc; ++i) order.push_back(&Lproc[i]);
        print_passes(order);
    }
};

// The header when no entry outgrows the starting widths: COMMAND 7, PID 3, USER 8 for numeric
// users, DEVICE 6, SIZE/OFF 8. FD takes 4 places plus one each for the mode and lock characters,
// which is why three blanks follow its title.
constexpr const char* HEADER = "COMMAND PID     USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";

TEST_F(ColumnListing, HeaderAndOneLine) {
    process(12, "cmd");
    file(3);
    EXPECT_EQ(listing(), std::string(HEADER) +
                             "cmd      12        0    3r  VREG    8,1     1234 5678 /tmp/x\n");
}

// The second process sets the widths for both lines: PID grows to 6 for 123456, SIZE/OFF to 12 and
// NODE to 7. FD does not grow for descriptor 12345; it shows a star and the last three digits,
// *345.
TEST_F(ColumnListing, WidthsAreTheMaximaOfTheCycle) {
    process(7, "a");
    file(1);
    process(123456, "b");
    lfile* f = file(12345, "/y");
    f->inode = 1234567;
    f->size = 123456789012ULL;
    EXPECT_EQ(listing(),
              "COMMAND    PID     USER   FD   TYPE DEVICE     SIZE/OFF    NODE NAME\n"
              "a            7        0    1r  VREG    8,1         1234    5678 /tmp/x\n"
              "b       123456        0 *345r  VREG    8,1 123456789012 1234567 /y\n");
}

// The process's own columns are the same on each of its lines, take the
// widths of the whole cycle (a later process widens them for an earlier
// one) and never carry over to the next process.
TEST_F(ColumnListing, ProcessColumnsOnEveryLineOfTheirProcess) {
    Fppid = Fpgid = 1;
    process(7, "a");
    file(1);
    file(2);
    process(123456, "longer\tname");
    file(3);
    file(4);
    std::string out = listing();
    Fppid = Fpgid = 0;
    // COMMAND is 9 wide here. The tab counts as the two characters \t, so "longer\tname" is cut
    // after "longer", the escape and "n". PID and PGID are 6 wide for 123456, and PPID keeps the 4
    // of its title.
    const std::string a = "a              7    1      7 ";
    const std::string b = "longer\\tn 123456    1 123456 ";
    std::vector<std::string> lines;
    // Starting after the first newline leaves the header out of the collected lines.
    for (size_t at = out.find('\n') + 1; at < out.size(); at = out.find('\n', at) + 1)
        lines.push_back(out.substr(at, out.find('\n', at) - at));
    ASSERT_EQ(lines.size(), 4u) << out;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(lines[i].substr(0, (i < 2 ? a : b).size()), i < 2 ? a : b) << out;
}

TEST_F(ColumnListing, CommandWidthFollowsTheLimit) {
    // A limit of 0 means no cut. A limit of 3 is below the 7 characters of the title, so 7 are
    // shown. Short names are padded to that same 7, and a null or empty command becomes
    // "(unknown)", which fills 9.
    struct Case {
        int limit;
        const char* command;
        const char* shown;  // the COMMAND field of the line
    } cases[] = {
        {9, "abcdefghijklmn", "abcdefghi"},
        {0, "abcdefghijklmn", "abcdefghijklmn"},
        {3, "abcdefghijklmn", "abcdefg"},
        {9, "my prog", "my\\x20pro"},  // the escaped space counts in the width
        {0, "my prog", "my\\x20prog"},
        {9, nullptr, "(unknown)"},
        {9, "", "(unknown)"},
        {9, "ab", "ab     "},
        {9, "t\x1b", "t^[    "},
    };
    for (const auto& c : cases) {
        // The next process takes slot 0 again, so each round measures its own command alone and
        // Lproc[0] is the record freed at its end.
        Nlproc = 0;
        CmdLim = c.limit;
        process(1, c.command);
        file(0);
        std::string out = listing();
        size_t eol = out.find('\n');
        ASSERT_NE(eol, std::string::npos);
        std::string line = out.substr(eol + 1);
        EXPECT_EQ(line.substr(0, strlen(c.shown) + 1), std::string(c.shown) + " ")
            << c.limit << " " << (c.command ? c.command : "(null)");
        // The blank before PID stands right after the COMMAND column, so its position in the
        // header equals the column's width: 9 for "abcdefghi", 7 for "ab".
        EXPECT_EQ(out.find(" PID"), strlen(c.shown)) << "header COMMAND width";
        free_lproc(&Lproc[0]);
    }
}

// Mode and lock have fixed places after the descriptor. A lock without a mode gets a dash in the
// mode's place, as in 3-R, so it can't be read as a mode; with neither, both places stay blank.
TEST_F(ColumnListing, ModeAndLockCharacters) {
    process(1, "p");
    lfile* read_lock = file(3, "/a");
    read_lock->access = ' ';
    read_lock->lock = 'R';
    lfile* plain = file(4, "/b");
    plain->access = ' ';
    lfile* rw_write = file(5, "/c");
    rw_write->access = 'u';
    rw_write->lock = 'w';
    std::string out = listing();
    EXPECT_NE(out.find(" 1        0    3-R VREG"), std::string::npos) << out;
    EXPECT_NE(out.find(" 1        0    4   VREG"), std::string::npos) << out;
    EXPECT_NE(out.find(" 1        0    5uw VREG"), std::string::npos) << out;
}

// Without Fsize or Foffset a known size is preferred to the offset. Otherwise the decimal digits
// are counted against OffDecDig: with a limit of 8, 12345678 stays decimal and 123456789 turns
// into 0x75bcd15; with a limit of 2, 99 stays and 100 becomes 0x64. A limit of 0 keeps every
// offset decimal.
TEST_F(ColumnListing, SizeOrOffset) {
    struct Case {
        int dec_digits;
        bool size_known;
        uint64_t offset;
        const char* text;
    } cases[] = {
        {8, false, 123456789, "0x75bcd15"},
        {8, false, 12345678, "0t12345678"},
        {0, false, 123456789, "0t123456789"},
        {8, true, 123456789, "1234"},  // the size wins
        {2, false, 99, "0t99"},
        {2, false, 100, "0x64"},
    };
    for (const auto& c : cases) {
        Nlproc = 0;
        OffDecDig = c.dec_digits;
        process(1, "p");
        lfile* f = file(3, "/n");
        f->size_known = c.size_known;
        f->offset = c.offset;
        f->offset_known = 1;
        std::string out = listing();
        EXPECT_NE(out.find(std::string(" ") + c.text + " 5678 /n\n"), std::string::npos)
            << c.text << "\n"
            << out;
        free_lproc(&Lproc[0]);
    }
    // Neither known: an empty field of the column's width.
    Nlproc = 0;
    process(1, "p");
    file(3, "/n")->size_known = 0;
    EXPECT_NE(listing().find("    8,1          5678 /n\n"), std::string::npos);
}

TEST_F(ColumnListing, DeviceColumnSources) {
    process(1, "p");
    lfile* chr = file(0, "/dev/x");
    // This record has both numbers known; the raw device wins, so the line shows 5,2 and not 8,1.
    chr->rdev = 0x502;
    chr->rdev_known = 1;
    lfile* sock = file(1, "sock");
    sock->dev_known = 0;
    sock->dev_text = strdup("0xc1234567");
    lfile* wide = file(2, "/w");
    // The major number is bits 8 to 15 and the minor is the remaining bits. Here the major is 0
    // and the minor is 0x120034, which is 1179700.
    wide->dev = 0x00120034;  // a minor number above 255 keeps its high bits
    lfile* none = file(3, "/none");
    none->dev_known = 0;
    lfile* odd = file(4, "/odd");
    odd->dev_known = 0;
    odd->dev_text = strdup("a\x1b");  // escaped, and measured as escaped
    std::string out = listing();
    // The 10 characters of 0xc1234567 set DEVICE's width, so 5,2 is preceded by seven blanks of
    // padding.
    EXPECT_NE(out.find("       5,2 "), std::string::npos) << out;
    EXPECT_NE(out.find(" 0xc1234567 "), std::string::npos) << out;
    EXPECT_NE(out.find(" VREG        a^[     1234 5678 /odd"), std::string::npos) << out;
    EXPECT_NE(out.find(" 0,1179700 "), std::string::npos) << out;
    // No device known: DEVICE is 10 spaces wide.
    EXPECT_NE(out.find(" VREG" + std::string(1 + 10 + 1 + 4, ' ') + "1234 5678 /none"),
              std::string::npos)
        << out;
}

TEST_F(ColumnListing, SocketDeviceText) {
    process(1, "p");
    tcp_socket(4);
    enter_nm("text");
    link_lfile();
    EXPECT_EQ(listing(),
              "COMMAND PID     USER   FD   TYPE     DEVICE SIZE/OFF NODE NAME\n"
              "p         1        0    4   IPv4 0xc1234567      0t0  TCP text\n");
}

// Fsv says which file structure values are asked for and fs_values which ones a record holds; a
// column's entry needs both. The title follows Fsize, so SIZE replaces SIZE/OFF and the column
// narrows to 4.
TEST_F(ColumnListing, OptionalColumns) {
    Fppid = Fpgid = 1;
    Fnlink = 1;
    Fsv = FSV_FILE_ADDR | FSV_FILE_COUNT | FSV_FILE_FLAGS | FSV_NODE_ID;
    Fsize = 1;
    process(42, "p");
    lfile* f = file(3, "/f");
    f->nlink = 12345;
    f->nlink_known = 1;
    f->file_addr = 0xc0ffee00;
    f->file_count = 3;
    // FILE-FLAG joins two sets of flags: R,W comes from file_flags, CX after the semicolon from
    // fd_flags.
    f->file_flags = 0x3;
    f->fd_flags = 0x1;
    f->node_id_addr = 0xc1000000;
    f->fs_values = FSV_FILE_ADDR | FSV_FILE_COUNT | FSV_FILE_FLAGS | FSV_NODE_ID;
    // The blanks expected for this line are four empty fields, each with its separator: FILE-ADDR
    // 10+1, FCT 3+1, FILE-FLAG 9+1 and NODE-ID 10+1.
    lfile* g = file(4, "/g");       // nothing known: empty fields
    g->fs_values = FSV_FILE_FLAGS;  // flags known but all zero: shown empty
    EXPECT_EQ(listing(),
              "COMMAND PID PPID PGID     USER   FD   TYPE  FILE-ADDR FCT FILE-FLAG    NODE-ID "
              "DEVICE SIZE  NLINK NODE NAME\n"
              "p        42    1   42        0    3r  VREG 0xc0ffee00   3    R,W;CX 0xc1000000 "
              "   8,1 1234  12345 5678 /f\n"
              "p        42    1   42        0    4r  VREG" +
                  std::string(11 + 4 + 10 + 11, ' ') + "    8,1 1234        5678 /g\n");
}

// With Foffset the title is OFFSET, and its 6 characters set the width because 0t5 is shorter.
TEST_F(ColumnListing, OffsetTitle) {
    Foffset = 1;
    process(1, "p");
    lfile* f = file(3, "/f");
    f->size_known = 0;
    f->offset_known = 1;
    f->offset = 5;
    EXPECT_EQ(listing(),
              "COMMAND PID     USER   FD   TYPE DEVICE OFFSET NODE NAME\n"
              "p         1        0    3r  VREG    8,1    0t5 5678 /f\n");
}

// Nothing listed means no header either: the expected output is empty, not a header alone.
TEST_F(ColumnListing, UnselectedFilesPrintNothing) {
    process(1, "p");
    alloc_lfile(nullptr, 3);
    Lf->sel_kinds = 0;
    link_lfile();  // linked with no kinds (the walker would not): never listed
    EXPECT_EQ(listing(), "");
    Lp = &Lproc[0];
    EXPECT_EQ(print_proc(), 0);

    Lproc[0].state = 0;  // a process that failed its test prints nothing
    // This file has selection kinds, unlike the first one, so the 0 below comes from the process
    // state.
    file(4);
    Lp = &Lproc[0];
    EXPECT_EQ(print_proc(), 0);
}

TEST_F(ColumnListing, AndModeListsOnlyFilesWithEveryKind) {
    Selall = 0;
    Fand = 1;
    Selflags = SEL_BY_PID | SEL_BY_FD;
    // process() would give every kind, so the record is made directly with SEL_BY_PID. Its files
    // start with that kind, and the one that also gets SEL_BY_FD meets both bits of Selflags.
    alloc_lproc(9, 9, 1, 0, "p", LP_SELECTED, SEL_BY_PID);
    Plf = nullptr;
    file(1, "/pid-only");
    lfile* both = file(2, "/both");
    both->sel_kinds |= SEL_BY_FD;
    std::string out = listing();
    Fand = 0;
    EXPECT_EQ(out.find("/pid-only"), std::string::npos) << out;
    EXPECT_NE(out.find("/both"), std::string::npos) << out;
}

// Process 5 has two files and goes through two passes, yet its PID comes out once. There is no
// header in this form.
TEST_F(ColumnListing, TerseListingPrintsEachPidOnce) {
    Fterse = 1;
    process(5, "p");
    file(1);
    file(2);
    process(6, "q");
    alloc_lfile(nullptr, 3);
    Lf->sel_kinds = 0;
    link_lfile();  // no kinds: process 6 has nothing to list
    process(7, "r");
    file(1);
    EXPECT_EQ(listing(), "5\n7\n");
}

TEST_F(ColumnListing, UnprintableNamePartsAreEscaped) {
    process(1, "p");
    file(3, "/tmp/a\x1b[2Jb\n");
    std::string out = listing();
    EXPECT_NE(out.find(" /tmp/a^[[2Jb\\n\n"), std::string::npos) << out;
}

// The user column is each process's own, whatever the process before it
// showed, and a later cycle measures it again. A user without a password
// entry is warned of at every line of each pass.
TEST_F(ColumnListing, UserColumnOfEachProcessAndCycle) {
    Futol = 1;
    process(1, "a", 0);
    file(3);
    file(4);
    process(2, "b", 3999999);  // no password entry: the number
    file(3);
    file(6);
    process(3, "c", 0);
    file(5);
    Fwarn = 0;
    CaptureStderr();
    EXPECT_EQ(listing(),
              "COMMAND PID     USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
              "a         1     root    3r  VREG    8,1     1234 5678 /tmp/x\n"
              "a         1     root    4r  VREG    8,1     1234 5678 /tmp/x\n"
              "b         2  3999999    3r  VREG    8,1     1234 5678 /tmp/x\n"
              "b         2  3999999    6r  VREG    8,1     1234 5678 /tmp/x\n"
              "c         3     root    5r  VREG    8,1     1234 5678 /tmp/x\n");
    std::string warning = std::string(Pn) + ": no pwd entry for UID 3999999\n";
    EXPECT_EQ(GetCapturedStderr(), warning + warning + warning + warning);
    Fwarn = 1;
    Lproc[1].uid = 0;
    EXPECT_EQ(listing(),
              "COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
              "a         1 root    3r  VREG    8,1     1234 5678 /tmp/x\n"
              "a         1 root    4r  VREG    8,1     1234 5678 /tmp/x\n"
              "b         2 root    3r  VREG    8,1     1234 5678 /tmp/x\n"
              "b         2 root    6r  VREG    8,1     1234 5678 /tmp/x\n"
              "c         3 root    5r  VREG    8,1     1234 5678 /tmp/x\n");
    Futol = 0;
}

// Measuring each process as the walk packs it, on the walk's thread or on
// the measuring thread, gives the lines that measuring all of them after
// the walk gives, in every column set, with the same warnings: the user of
// each process is looked up after the walk, in the printing order, once a
// process or, without a password entry, once a line. A listing made in the
// middle of the walk (a single -p process, printed at once) leaves the
// measured widths alone.
TEST_F(ColumnListing, WalkMeasureGivesTheTwoPassListing) {
    struct Case {
        const char* what;
        int ppid_pgid, sv, size, offset, nlink, utol, and_mode;
    } cases[] = {
        {"default", 0, 0, 0, 0, 0, 0, 0},
        {"-R -g", 1, 0, 0, 0, 0, 0, 0},
        {"+f g and f", 0, FSV_FILE_ADDR | FSV_FILE_COUNT | FSV_FILE_FLAGS | FSV_NODE_ID, 0, 0, 0, 0,
         0},
        {"-s +L", 0, 0, 1, 0, 1, 0, 0},
        {"-o", 0, 0, 0, 1, 0, 0, 0},
        {"user names", 0, 0, 0, 0, 0, 1, 0},
        {"-a", 1, 0, 0, 0, 1, 1, 1},
    };
    for (const auto& c : cases) {
        for (bool on_thread : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (on_thread ? ", on the thread" : ""));
            Fppid = Fpgid = c.ppid_pgid;
            Fsv = c.sv;
            Fsize = c.size;
            Foffset = c.offset;
            Fnlink = c.nlink;
            Futol = c.utol;
            Fand = c.and_mode;
            Selall = !c.and_mode;
            Selflags = c.and_mode ? SEL_BY_FD : SEL_ALL_KINDS;
            Fwarn = 0;
            process(7, "short", 0);
            lfile* f = file(3, "/a");
            f->offset = 123456789;
            f->offset_known = 1;
            f->size_known = 0;
            f->sel_kinds = SEL_BY_FD;
            process(123456, "a\x1blonger", 3999999);  // no password entry
            f = file(12345, "/b");
            f->nlink = 42;
            f->nlink_known = 1;
            f->file_addr = 0xc0ffee00;
            f->file_count = 1234;
            f->fs_values = FSV_FILE_ADDR | FSV_FILE_COUNT | FSV_FILE_FLAGS;
            f->file_flags = 0x4;
            f->sel_kinds = SEL_BY_FD;
            f = file(4, "/c");
            f->dev_known = 0;
            f->dev_text = strdup("wide\tdevice");
            f->size = 123456789012ULL;
            file(5, "/d")->sel_kinds = SEL_BY_NAME;  // left out with -a
            process(9, "empty", 3999999);            // no file of it selected with -a
            file(1, "/e")->sel_kinds = SEL_BY_NAME;

            // In PID order, as the driver prints them.
            const std::vector<lproc*> order = {&Lproc[0], &Lproc[2], &Lproc[1]};
            CaptureStderr();
            const std::string two_pass = two_pass_listing(order);
            const std::string two_pass_warnings = GetCapturedStderr();

            CaptureStderr();
            const std::string walked = packed_listing(order, on_thread, true);
            EXPECT_EQ(GetCapturedStderr(), two_pass_warnings);
            EXPECT_EQ(walked, two_pass);
            // What the cases are there to show: widths off their start, and
            // a warning at each line of the user without an entry.
            EXPECT_NE(two_pass.find(" 123456789012 "), std::string::npos) << two_pass;
            // Lines of the user without an entry, each warned of in both
            // passes: four, or two with -a.
            const size_t warned = c.utol ? (c.and_mode ? 4 : 8) : 0;
            EXPECT_EQ(two_pass_warnings.size(),
                      warned * (std::string(Pn) + ": no pwd entry for UID 3999999\n").size());
            for (int i = 0; i < Nlproc; ++i) free_lproc(&Lproc[i]);
            Nlproc = 0;
        }
    }
    Fppid = Fpgid = Fsv = Fsize = Foffset = Fnlink = Futol = Fand = 0;
    Selall = 1;
    Selflags = SEL_ALL_KINDS;
    Fwarn = 1;
}

// Each cycle of repeat mode measures anew: what the measuring thread
// measured in one cycle does not widen the next, and a process of the
// next cycle is counted in its own place of the process array. Many
// processes, so that the thread takes them in several batches while the
// walk goes on.
TEST_F(ColumnListing, MeasuringThreadStartsEachCycleAfresh) {
    const auto cycle = [&](int processes, const char* command, int fds) {
        for (int i = 0; i < processes; ++i) {
            process(100 + i, command);
            for (int fd = 0; fd < fds; ++fd) file(fd);
        }
        std::vector<lproc*> order;
        for (int i = 0; i < Nlproc; ++i) order.push_back(&Lproc[i]);
        const std::string two_pass = two_pass_listing(order);
        const std::string walked = packed_listing(order, true, false);
        EXPECT_EQ(walked, two_pass);
        for (int i = 0; i < Nlproc; ++i) free_lproc(&Lproc[i]);
        Nlproc = 0;
        return walked;
    };
    const std::string wide = cycle(50, "longcommand", 30);
    const std::string narrow = cycle(3, "a", 2);
    EXPECT_NE(wide.find("COMMAND   PID"), std::string::npos) << wide.substr(0, 200);
    EXPECT_EQ(narrow.substr(0, narrow.find('\n')),
              std::string(HEADER).substr(0, strlen(HEADER) - 1));
    EXPECT_EQ(std::count(narrow.begin(), narrow.end(), '\n'), 1 + 3 * 2);
}

// The TCP information follows the NAME of its own line, on that line.
TEST_F(ColumnListing, TcpInformationEndsItsLine) {
    // Bit 2 asks for the connection state, bit 1 for the queue lengths.
    Ftcptpi = 2 | 1;
    process(1, "p");
    tcp_socket(4);
    Lf->tcp_kind = 0;
    Lf->tcp_state = 1;
    // The receive queue is known but left at zero, and a known zero is still printed, as QR=0.
    Lf->recv_queue_known = Lf->send_queue_known = 1;
    Lf->send_queue = 7;
    enter_nm("*:80");
    link_lfile();
    file(5, nullptr);  // no NAME text: the line ends after the blank
    EXPECT_EQ(listing(),
              "COMMAND PID     USER   FD   TYPE     DEVICE SIZE/OFF NODE NAME\n"
              "p         1        0    4   IPv4 0xc1234567      0t0  TCP *:80 (LISTEN QR=0 QS=7)\n"
              "p         1        0    5r  VREG        8,1     1234 5678 \n");
    Ftcptpi = 0;
}

}  // namespace

// The -F value rules and the bytes of process and file sets.
#include "output/fields.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "records/records.h"

namespace {

// Rows come back in table order, and the walk ends at the end record's ' ' id: a value of "FCN"
// reads back as "CFN".
std::string selected_letters() {
    std::string s;
    for (int i = 0; FieldSel[i].id != ' '; i++)
        if (FieldSel[i].selected) s += FieldSel[i].id;
    return s;
}

// The printing code works on globals, so the fixture sets up one process with `Lp` pointing at it.
// A test picks fields, pushes records into `files_` and calls print().
class Fields : public ::testing::Test {
protected:
    void SetUp() override {
        static char pn[] = "vrix";
        Pn = pn;
        // The copy must come before the loop that clears the selections, because the table test
        // reads the initial marker and pid selections from it.
        std::memcpy(saved_, FieldSel, sizeof saved_);
        for (int i = 0; FieldSel[i].id != ' '; i++) FieldSel[i].selected = 0;
        // Choosing a field ORs bits into its global, so bits left from earlier input would add to
        // the values a test compares.
        Fsv = FsvFlagX = Ffield = Fpgid = Fppid = Fnlink = Ftcptpi = 0;
        Terminator = '\n';
        Selall = 1;
        Futol = 1;
        SzOffFmt_0t = const_cast<char*>("0t%llu");
        SzOffFmt_d = const_cast<char*>("%llu");
        SzOffFmt_x = const_cast<char*>("%#llx");
        proc_ = {};
        proc_.pid = 4242;
        proc_.pgid = 4200;
        proc_.ppid = 1;
        proc_.uid = 0;
        // A process whose state is 0 is passed over by the printer, so a nonzero state is needed
        // for any output.
        proc_.state = LP_SELECTED;
        proc_.command = cmd_;
        Lp = &proc_;
    }
    void TearDown() override {
        std::memcpy(FieldSel, saved_, sizeof saved_);
        // The names come from strdup() in regular(), so each record must end up in `files_` to
        // have its name freed here.
        for (lfile& f : files_) std::free(f.name);
        Lp = nullptr;
        Lf = nullptr;
    }

    // Chains the files in files_ to the process.
    void link_files() {
        // Linking waits until print() because push_back() may move the vector's elements, which
        // would leave earlier `next` pointers dangling. The last record gets null.
        for (size_t i = 0; i < files_.size(); i++)
            files_[i].next = i + 1 < files_.size() ? &files_[i + 1] : nullptr;
        proc_.files = files_.empty() ? nullptr : &files_[0];
    }
    // Builds a selected file with known device, size, inode and link count. `fd` keeps the
    // column's leading spaces, as in "  3", so the tests also show that field output drops them.
    // Offset and rdev stay unknown.
    static lfile regular(const char* fd, const char* path) {
        lfile f{};
        std::strcpy(f.fd_text, fd);
        f.access = 'r';
        f.lock = ' ';
        std::strcpy(f.type_text, "VREG");
        f.dev = 0x0801;
        f.dev_known = 1;
        f.size = 1234;
        f.size_known = 1;
        f.inode = 77;
        f.node_kind = NODE_INODE;
        f.nlink = 2;
        f.nlink_known = 1;
        f.name = strdup(path);
        f.sel_kinds = SEL_BY_NAME;
        // Zero would mean a TCP socket, so the zeroed record needs an explicit negative value to
        // have no TCP information.
        f.tcp_kind = -1;
        return f;
    }
    // Returns the exact bytes written, including any NUL terminators. `listed`, when given,
    // receives the printer's 0 or 1 result.
    std::string print(int* listed = nullptr) {
        link_files();
        testing::internal::CaptureStdout();
        int r = print_proc_fields();
        if (listed) *listed = r;
        return testing::internal::GetCapturedStdout();
    }

    // One element more than FLD_END, so that the copy includes the end record.
    fieldsel saved_[FLD_END + 1];
    char cmd_[8] = "bash";
    lproc proc_{};
    std::vector<lfile> files_;
};

// The FLD_ constants index this table, so a letter added or moved here needs the same change in
// the enum.
TEST_F(Fields, TableHoldsEveryLetterInOrder) {
    std::string ids;
    for (int i = 0; FieldSel[i].id != ' '; i++) ids += FieldSel[i].id;
    EXPECT_EQ(ids, "acCdDfFGiklLmnNopgPrRsStTu0");
    EXPECT_EQ(FieldSel[FLD_END].description, nullptr);
    EXPECT_STREQ(saved_[FLD_MARK].description, "marker between repeated output");
    EXPECT_EQ(saved_[FLD_MARK].selected, 1);
    EXPECT_EQ(saved_[FLD_PID].selected, 1);
}

TEST_F(Fields, ValueRules) {
    struct Case {
        const char* value;
        const char* letters;  // selected afterwards
        int errors;
        char terminator;
        int flag_hex;
        int fsv;
        int field_help;
    };
    // A named string, because the cases below keep pointers into its characters.
    const std::string all = "acCdDfFGiklLmnNopgPRsStTu0";  // everything but r
    // A lone "0" selects the full set as well as the NUL terminator, while "fn0" adds only the 0
    // row to f and n. With "pz" the known letter still takes effect and z counts as one error.
    const Case cases[] = {
        {nullptr, all.c_str(), 0, '\n', 1, 15, 0},
        {"-n", all.c_str(), 0, '\n', 1, 15, 0},
        {"+c", all.c_str(), 0, '\n', 1, 15, 0},
        {"0", all.c_str(), 0, '\0', 1, 15, 0},
        {"?", "", 0, '\n', 0, 0, 1},
        {"pcfn", "cfnp", 0, '\n', 0, 0, 0},
        {"fn0", "fn0", 0, '\0', 0, 0, 0},
        {"pz", "p", 1, '\n', 0, 0, 0},
        {"G", "G", 0, '\n', 1, 4, 0},
        {"FCN", "CFN", 0, '\n', 0, 11, 0},
        {"r", "r", 0, '\n', 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Clears the selections, terminator and ORed settings of the previous case; otherwise
        // "pcfn" would still show the letters chosen by the cases before it.
        SetUp();
        int help = 0;
        testing::internal::CaptureStderr();
        int errors = enter_fields(c.value, &help);
        std::string err = testing::internal::GetCapturedStderr();
        std::string want = c.letters;
        // Table order, not the order of the value.
        std::string got = selected_letters();
        std::string sorted_want;
        for (int i = 0; FieldSel[i].id != ' '; i++)
            if (want.find(FieldSel[i].id) != std::string::npos) sorted_want += FieldSel[i].id;
        EXPECT_EQ(got, sorted_want) << (c.value ? c.value : "(none)");
        EXPECT_EQ(errors, c.errors) << c.value;
        EXPECT_EQ(err, c.errors ? "vrix: unknown field: z\n" : "") << c.value;
        EXPECT_EQ(Terminator, c.terminator) << c.value;
        EXPECT_EQ(FsvFlagX, c.flag_hex) << c.value;
        EXPECT_EQ(Fsv, c.fsv) << c.value;
        EXPECT_EQ(help, c.field_help) << c.value;
        EXPECT_EQ(Ffield, c.field_help ? 0 : 1) << c.value;
    }
    // The settings of the rows come along with them.
    SetUp();
    int help = 0;
    enter_fields("kgRT", &help);
    EXPECT_EQ(Fnlink, 1);
    EXPECT_EQ(Fpgid, 1);
    EXPECT_EQ(Fppid, 1);
    // T turns on several bits at once; 7 includes bit 1 for queue lengths and bit 2 for the
    // connection state.
    EXPECT_EQ(Ftcptpi, 7);
}

TEST_F(Fields, ProcessAndFileSets) {
    int help = 0;
    enter_fields("pcfn", &help);
    files_.push_back(regular("  3", "/tmp/a"));
    files_.push_back(regular("  4", "/tmp/skipped"));
    files_.back().sel_kinds = 0;  // not selected
    files_.push_back(regular("cwd", "/home"));
    int listed = 0;
    EXPECT_EQ(print(&listed), "p4242\ncbash\nf3\nn/tmp/a\nfcwd\nn/home\n");
    // The result is a flag and not a count: two files were listed here and it is still 1.
    EXPECT_EQ(listed, 1);
}

TEST_F(Fields, NulTerminatorEndsEachSetWithANewline) {
    int help = 0;
    FieldSel[FLD_PID].selected = 1;
    enter_fields("fn0", &help);
    files_.push_back(regular("  3", "/tmp/a"));
    files_.push_back(regular("txt", "/bin/x"));
    // Each value ends in NUL, and a newline closes each set. The explicit length keeps the
    // embedded NULs in the string and drops only the literal's own final one.
    const char raw[] = "p4242\0\nf3\0n/tmp/a\0\nftxt\0n/bin/x\0\n";
    std::string want(raw, sizeof raw - 1);
    EXPECT_EQ(print(), want);
}

TEST_F(Fields, ProcessWithoutSelectedFilesWritesNothing) {
    int help = 0;
    enter_fields(nullptr, &help);
    files_.push_back(regular("  3", "/tmp/a"));
    files_.back().sel_kinds = 0;
    // Starts at 1 so that the 0 checked below must have come from the call.
    int listed = 1;
    EXPECT_EQ(print(&listed), "");
    EXPECT_EQ(listed, 0);
    proc_.state = 0;  // a dropped process, even with a selected file
    files_.back().sel_kinds = SEL_BY_NAME;
    EXPECT_EQ(print(&listed), "");
    EXPECT_EQ(listed, 0);
}

TEST_F(Fields, EveryFileFieldInOrder) {
    int help = 0;
    enter_fields(nullptr, &help);
    OffDecDig = 8;
    lfile f = regular("  5", "/var/log/x");
    f.access = 'u';
    f.lock = 'W';
    f.rdev = 0x0103;
    f.rdev_known = 1;
    f.offset = 123456789;  // longer than 8 decimal digits: hexadecimal
    f.offset_known = 1;
    // The address, count and node id are marked as present, but not the file flags, so G stays out
    // although its row is selected.
    f.fs_values = FSV_FILE_ADDR | FSV_FILE_COUNT | FSV_NODE_ID;
    f.file_addr = 0xc1234560;
    f.file_count = 3;
    f.node_id_addr = 0xc0000010;
    // Allocated separately from the name, so the test frees it itself once the output has been
    // captured.
    f.dev_text = strdup("  0xabc");
    files_.push_back(f);
    std::string out = print();
    free(files_[0].dev_text);
    // No r field (not selected by -F alone), no P (not a protocol file), no
    // G (the decoder gave no file flags).
    std::vector<std::string> lines;
    size_t pos = 0;
    // The split relies on a newline after the last value, which the fixture's terminator provides.
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        lines.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "p4242");
    EXPECT_EQ(lines[1], "g4200");
    EXPECT_EQ(lines[2], "R1");
    EXPECT_EQ(lines[3], "cbash");
    EXPECT_EQ(lines[4], "u0");
    size_t at = 5;
    if (lines[at] == "Lroot") at++;  // only when uid 0 has a password entry
    std::vector<std::string> file(lines.begin() + at, lines.end());
    // Fields follow the printer's own order, not the table's: the lock comes right after the
    // access mode. The offset has nine digits against a limit of eight, so 123456789 appears as
    // 0x75bcd15.
    std::vector<std::string> want = {
        "f5",     "au",     "lW",    "tVREG",      "F0xc1234560", "C3", "N0xc0000010",
        "d0xabc", "D0x801", "s1234", "o0x75bcd15", "i77",         "k2", "n/var/log/x"};
    EXPECT_EQ(file, want);
}

TEST_F(Fields, AccessAndLockAreWrittenEvenWhenUnknown) {
    int help = 0;
    enter_fields("al", &help);
    files_.push_back(regular("  3", "/x"));
    files_.back().access = ' ';
    files_.back().lock = ' ';
    // The space itself is the value, where JSON output would omit the member. The pid line appears
    // although "al" does not name p, since it opens the process set.
    EXPECT_EQ(print(), "p4242\na \nl \n");
}

TEST_F(Fields, ProtocolAndShortOffset) {
    int help = 0;
    enter_fields("Po", &help);
    OffDecDig = 8;
    lfile f = regular("  3", "");
    f.node_kind = NODE_PROTO;
    std::strcpy(f.proto, "TCP");
    // Exactly eight digits still fit the limit set above, so the offset stays decimal with its 0t
    // prefix.
    f.offset = 12345678;
    f.offset_known = 1;
    files_.push_back(f);
    EXPECT_EQ(print(), "p4242\no0t12345678\nPTCP\n");
}

TEST_F(Fields, TcpItemsAreFieldsOfTheirOwn) {
    int help = 0;
    enter_fields("T0", &help);
    lfile tcp = regular("  3", "");
    tcp.tcp_kind = 0;
    tcp.tcp_state = 1;
    tcp.recv_queue_known = 1;
    tcp.recv_queue = 5;
    files_.push_back(tcp);
    lfile other = regular("  4", "");
    other.tcp_kind = 1;  // not TCP, and no queue length known: no field at all
    files_.push_back(other);
    // State and queue length each get their own T and terminator. The second file has no value to
    // write, so it adds no bytes, not even a closing newline.
    const char raw[] = "p4242\0\nTST=LISTEN\0TQR=5\0\n";
    EXPECT_EQ(print(), std::string(raw, sizeof raw - 1));
}

// A NUL terminator is set first to show that the marker ignores it and still ends in a newline.
TEST_F(Fields, RepeatMarkerIsAlwaysALine) {
    Terminator = '\0';
    testing::internal::CaptureStdout();
    print_field_marker();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "m\n");
}

}  // namespace

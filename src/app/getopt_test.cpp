// The option scanner and the option actions, run in-process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/settings.h"
#include "app/settings_testing.h"
#include "records/records.h"
#include "select/lists.h"
#include "select/tcpstate.h"

namespace {

const char* const kOptstring = "?abc:D:d:Cf:F:g:hi:jJk:lL:m:MnNo:Op:Pr:Rs:S:tT:u:UvVw";

// argv storage that GetOpt may point into.
struct Argv {
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        words_.insert(words_.begin(), "vrix");
        for (auto& w : words_) ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

void reset_scanner() {
    GOx1 = 1;
    GOx2 = 0;
    GOp = '-';
    GOv = nullptr;
    GObk[0] = GObk[1] = 1;
}

// One returned option: its character, its sign, its value ("<null>" for none)
// and the error flag.
std::string describe(int c, int err) {
    std::string s(1, static_cast<char>(c));
    s.insert(s.begin(), GOp);
    s += "=";
    s += GOv ? GOv : "<null>";
    if (err) s += " err" + std::to_string(err);
    return s;
}

struct ScanCase {
    std::vector<std::string> words;
    std::vector<std::string> options;  // describe() of every returned option
    int first_name;                    // GOx1 after the scan
};

class GetOptTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(GetOptTest, ReturnsOptionsValuesAndFirstName) {
    static char pn[] = "vrix";
    Pn = pn;
    const ScanCase& tc = GetParam();
    Argv a(tc.words);
    reset_scanner();
    std::vector<std::string> got;
    int c, err;
    testing::internal::CaptureStderr();
    while ((c = GetOpt(a.argc(), a.argv(), kOptstring, &err)) != -1) {
        // Options without a value leave GOv alone; show them without one.
        if (!std::strchr(kOptstring, c) || std::strchr(kOptstring, c)[1] != ':') GOv = nullptr;
        got.push_back(describe(c, err));
        ASSERT_LT(got.size(), 50u) << "scanner does not end";
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, tc.options);
    EXPECT_EQ(GOx1, tc.first_name);
}

INSTANTIATE_TEST_SUITE_P(Words, GetOptTest,
                         ::testing::Values(
                             // The value of -p is the rest of the cluster; 12 is the first name.
                             ScanCase{{"-pa", "12"}, {"-p=a"}, 2},
                             // A value-taking option as the last word gets no value.
                             ScanCase{{"-p"}, {"-p=<null>"}, 2},
                             // "--" ends the scan and is stepped past.
                             ScanCase{{"--", "-p"}, {}, 2}, ScanCase{{"++", "-p"}, {}, 2},
                             // "--" after a value-taking option is not its value; it stays and
                             // ends the scan at the next call.
                             ScanCase{{"-p", "--", "x"}, {"-p=<null>"}, 3},
                             // Clusters keep their sign.
                             ScanCase{
                                 {"-ab", "+wM", "-w"},
                                 {"-a=<null>", "-b=<null>", "+w=<null>", "+M=<null>", "-w=<null>"},
                                 4},
                             // A value in the next word, whatever it looks like.
                             ScanCase{{"-p", "-a", "x"}, {"-p=-a"}, 3},
                             // Bare signs and plain words are names.
                             ScanCase{{"-", "x"}, {}, 1}, ScanCase{{"+"}, {}, 1},
                             ScanCase{{"file", "-a"}, {}, 1}, ScanCase{{}, {}, 1},
                             // Rejected characters are returned with the error flag and the scan
                             // goes on within the cluster.
                             ScanCase{{"-xa"}, {"-x=<null> err2", "-a=<null>"}, 2},
                             ScanCase{{"-:"}, {"-:=<null> err1"}, 2},
                             ScanCase{{"-a\xff"}, {"-a=<null>", "-\xff=<null> err2"}, 2}));

TEST(GetOptMessages, RejectedCharactersAreNamed) {
    static char pn[] = "vrix";
    Pn = pn;
    Argv a({"-x:"});
    reset_scanner();
    int err;
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetOpt(a.argc(), a.argv(), kOptstring, &err), 'x');
    EXPECT_EQ(err, 2);
    EXPECT_EQ(GetOpt(a.argc(), a.argv(), kOptstring, &err), ':');
    EXPECT_EQ(err, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vrix: illegal option character: x\n"
              "vrix: colon is an illegal option character.\n");
}

TEST(OptionString, IsBuiltFromTheTemplate) {
    char buf[128];
    build_optstring(buf, sizeof buf);
    EXPECT_STREQ(buf, kOptstring);
}

// The settings the option actions change, back at their initial values.
void reset_settings() {
    reset_option_settings();
    Npid = Npgid = 0;
}

class ScanOptions : public ::testing::Test {
protected:
    void SetUp() override {
        static char pn[] = "vrix";
        Pn = pn;
        reset_settings();
    }
    // Scans `words`; returns the error count and keeps stderr in err_.
    int scan(std::vector<std::string> words) {
        reset_scanner();
        args_ = std::make_unique<Argv>(std::move(words));
        parse_ = OptParse{};
        testing::internal::CaptureStderr();
        scan_options(args_->argc(), args_->argv(), kOptstring, &parse_);
        err_ = testing::internal::GetCapturedStderr();
        return parse_.errors;
    }
    std::string first_name() const {
        return GOx1 < args_->argc() ? args_->argv()[GOx1] : std::string("<none>");
    }
    std::unique_ptr<Argv> args_;
    OptParse parse_;
    std::string err_;
};

TEST_F(ScanOptions, OptionalNumbersGiveBackWhatIsNotDigits) {
    EXPECT_EQ(scan({"-r5V"}), 0);
    EXPECT_EQ(RptTm, 5);
    EXPECT_EQ(Fverbose, 1);

    reset_settings();
    EXPECT_EQ(scan({"-r", "5", "x"}), 0);
    EXPECT_EQ(RptTm, 5);
    EXPECT_EQ(first_name(), "x");

    reset_settings();
    EXPECT_EQ(scan({"-r", "/tmp"}), 0);
    EXPECT_EQ(RptTm, 15);
    EXPECT_EQ(first_name(), "/tmp");
    EXPECT_EQ(parse_.rpt_until_empty, 0);

    // -o with a number sets the digits, without one the offset column.
    reset_settings();
    EXPECT_EQ(scan({"-o3"}), 0);
    EXPECT_EQ(OffDecDig, 3);
    EXPECT_EQ(Foffset, 0);
    reset_settings();
    EXPECT_EQ(scan({"-o", "name"}), 0);
    EXPECT_EQ(Foffset, 1);
    EXPECT_EQ(OffDecDig, OFFDECDIG_DEFAULT);
    EXPECT_EQ(first_name(), "name");
}

TEST_F(ScanOptions, PlusRepeatStaysSetAfterMinusRepeat) {
    EXPECT_EQ(scan({"+r2", "-r", "7"}), 0);
    EXPECT_EQ(RptTm, 7);
    EXPECT_EQ(parse_.rpt_until_empty, 1);
    EXPECT_EQ(parse_.rpt_first_empty, 1);
}

TEST_F(ScanOptions, HugeNumbersDoNotWrap) {
    EXPECT_EQ(scan({"-r99999999999999999999"}), 0);
    EXPECT_EQ(RptTm, INT_MAX);
}

TEST_F(ScanOptions, StatTimeLimit) {
    EXPECT_EQ(scan({"-S", "1"}), 0);
    EXPECT_EQ(TmLimit, 2);
    EXPECT_EQ(err_, "vrix: WARNING: -S time (1) changed to 2\n");

    // The warning is shown even with -w.
    reset_settings();
    EXPECT_EQ(scan({"-w", "-S0"}), 0);
    EXPECT_EQ(err_, "vrix: WARNING: -S time (0) changed to 2\n");

    reset_settings();
    TmLimit = 40;
    EXPECT_EQ(scan({"-S"}), 0);
    EXPECT_EQ(TmLimit, 15);

    reset_settings();
    EXPECT_EQ(scan({"-S5x"}), 1);
    EXPECT_EQ(TmLimit, 5);
    EXPECT_EQ(err_, "vrix: illegal option character: x\n");
}

TEST_F(ScanOptions, LinkCounts) {
    EXPECT_EQ(scan({"+L3"}), 0);
    EXPECT_EQ(Fnlink, 1);
    EXPECT_EQ(Nlink, 3);
    EXPECT_TRUE(Selflags & SEL_BY_LINKS);

    reset_settings();
    EXPECT_EQ(scan({"+L"}), 0);
    EXPECT_EQ(Fnlink, 1);
    EXPECT_EQ(Nlink, 0);
    EXPECT_EQ(Selflags, 0);

    // A limit of 0 selects nothing by link count.
    reset_settings();
    EXPECT_EQ(scan({"+L0"}), 0);
    EXPECT_EQ(Fnlink, 1);
    EXPECT_EQ(Selflags, 0);

    reset_settings();
    Fnlink = 1;
    EXPECT_EQ(scan({"-L3"}), 1);
    EXPECT_EQ(Fnlink, 0);
    EXPECT_EQ(err_, "vrix: no number may follow -L\n");
}

TEST_F(ScanOptions, TcpInfoLetters) {
    EXPECT_EQ(scan({"-T", "qs"}), 0);
    EXPECT_EQ(Ftcptpi, 3);
    EXPECT_EQ(scan({"-Tq"}), 0);
    EXPECT_EQ(Ftcptpi, 1);
    EXPECT_EQ(scan({"-T"}), 0);
    EXPECT_EQ(Ftcptpi, 0);
    EXPECT_EQ(scan({"+T"}), 0);
    EXPECT_EQ(Ftcptpi, 2);
    EXPECT_EQ(scan({"-Tqzs"}), 1);
    EXPECT_EQ(Ftcptpi, 3);
    EXPECT_EQ(err_, "vrix: unsupported TCP/TPI info selection: z\n");
}

TEST_F(ScanOptions, FileStructLetters) {
    EXPECT_EQ(scan({"+fg"}), 0);
    EXPECT_EQ(Fsv, 4);
    EXPECT_EQ(FsvFlagX, 0);
    EXPECT_EQ(scan({"+fG"}), 0);
    EXPECT_EQ(FsvFlagX, 1);
    EXPECT_EQ(scan({"-fg"}), 0);
    EXPECT_EQ(Fsv, 0);
    EXPECT_EQ(scan({"+fcfn"}), 0);
    EXPECT_EQ(Fsv, 2 | 1 | 8);
    EXPECT_EQ(scan({"+fcxn"}), 1);
    EXPECT_EQ(err_, "vrix: unknown file struct option: x\n");
    EXPECT_EQ(Ffilesys, 0);
}

TEST_F(ScanOptions, NamesAsFilesOrFileSystems) {
    EXPECT_EQ(scan({"+f"}), 0);
    EXPECT_EQ(Ffilesys, 2);
    // -f followed by an option: acts alone, and -p takes 12.
    EXPECT_EQ(scan({"-f", "-p", "12"}), 0);
    EXPECT_EQ(Ffilesys, 1);
    EXPECT_EQ(Npid, 1);
    EXPECT_EQ(first_name(), "<none>");
}

TEST_F(ScanOptions, SignedSwitches) {
    EXPECT_EQ(scan({"-CnPMO", "-w"}), 0);
    EXPECT_EQ(Fncache, 0);
    EXPECT_EQ(Fhost, 0);
    EXPECT_EQ(Fport, 0);
    EXPECT_EQ(FportMap, 0);
    EXPECT_EQ(Fovhd, 1);
    EXPECT_EQ(Fwarn, 1);
    EXPECT_EQ(scan({"+CnPMO", "+w"}), 0);
    EXPECT_EQ(Fncache, 1);
    EXPECT_EQ(Fhost, 1);
    EXPECT_EQ(Fport, 1);
    EXPECT_EQ(FportMap, 1);
    EXPECT_EQ(Fovhd, 0);
    EXPECT_EQ(Fwarn, 0);
    EXPECT_EQ(scan({"-abhlNRsUVt?"}), 0);
    EXPECT_EQ(Fand + Fblock + Fhelp + Fnfs + Fppid + Fsize + Funix + Fverbose + Fterse, 9);
    EXPECT_EQ(Futol, 0);
    EXPECT_EQ(Fwarn, 1);  // -t also suppresses warnings
    EXPECT_EQ(scan({"-v"}), 0);
    EXPECT_EQ(parse_.version, 1);
}

TEST_F(ScanOptions, CommandWidthAndPaths) {
    EXPECT_EQ(scan({"+c", "0"}), 0);
    EXPECT_EQ(CmdLim, 0);
    EXPECT_EQ(scan({"+c15x"}), 0);
    EXPECT_EQ(CmdLim, 15);
    EXPECT_EQ(scan({"+cx"}), 1);
    EXPECT_EQ(err_, "vrix: +c not followed by width number\n");

    EXPECT_EQ(scan({"-k", "/boot/k", "-m/tmp/m"}), 0);
    EXPECT_STREQ(Nmlst, "/boot/k");
    EXPECT_STREQ(Memory, "/tmp/m");
    // A value that looks like an option is rejected, not read again.
    EXPECT_EQ(scan({"-k", "-m", "x"}), 1);
    EXPECT_EQ(err_, "vrix: -k not followed by path\n");
    EXPECT_EQ(first_name(), "x");
    EXPECT_EQ(scan({"-m"}), 1);
    EXPECT_EQ(err_, "vrix: -m not followed by path\n");
}

TEST_F(ScanOptions, InternetAndGroupWithoutValues) {
    EXPECT_EQ(scan({"-i", "-g"}), 0);
    EXPECT_EQ(Fnet, 1);
    EXPECT_EQ(Fpgid, 1);
    EXPECT_EQ(Npgid, 0);
    EXPECT_EQ(scan({"-g", "1,2"}), 0);
    EXPECT_EQ(Npgid, 2);
}

TEST_F(ScanOptions, ErrorsAreCountedAndTheScanGoesOn) {
    EXPECT_EQ(scan({"-x", "-y", "-a", "+L2", "-L2"}), 3);
    EXPECT_EQ(Fand, 1);
    EXPECT_EQ(Nlink, 2);
    EXPECT_EQ(err_,
              "vrix: illegal option character: x\n"
              "vrix: illegal option character: y\n"
              "vrix: no number may follow -L\n");
}

}  // namespace

namespace {

// -s: alone (or with a value that is not a state list, which is given back)
// the size flag; with PROTO:STATES the TCP state filter, which leaves the
// size flag alone.
TEST_F(ScanOptions, SizeOrTcpStates) {
    struct Case {
        std::vector<std::string> words;
        int errors;
        int size;
        unsigned in, ex;
        std::string first_name;
    } cases[] = {
        {{"-s"}, 0, 1, 0, 0, "<none>"},
        {{"-sn"}, 0, 1, 0, 0, "<none>"},
        {{"-s", "/tmp/a:b"}, 0, 1, 0, 0, "/tmp/a:b"},
        {{"-s", "-n"}, 0, 1, 0, 0, "<none>"},
        {{"-sTCP:LISTEN"}, 0, 0, 1u << 1, 0, "<none>"},
        {{"-s", "tcp:listen,Established", "x"}, 0, 0, (1u << 1) | (1u << 4), 0, "x"},
        {{"-sTCP:^LISTEN,TIME_WAIT"}, 0, 0, 0, (1u << 1) | (1u << 10), "<none>"},
        {{"-sTCP:SYN_SENT,^CLOSED"}, 0, 0, 1u << 2, 1u, "<none>"},
        {{"-sTCP:LISTEN", "-sTCP:CLOSING", "-s"}, 0, 1, (1u << 1) | (1u << 7), 0, "<none>"},
        {{"-sTCP:FOO"}, 1, 0, 0, 0, "<none>"},
        {{"-sTCP:LISTEN,nope,bad"}, 2, 0, 0, 0, "<none>"},
        {{"-sUDP:LISTEN"}, 1, 0, 0, 0, "<none>"},
        {{"-sTCP:"}, 1, 0, 0, 0, "<none>"},
        {{"-sTCP:^"}, 1, 0, 0, 0, "<none>"},
        {{"-sTCP:LISTEN,"}, 1, 0, 0, 0, "<none>"},
    };
    for (const Case& c : cases) {
        reset_settings();
        TcpStIn = TcpStEx = 0;
        std::string words;
        for (const auto& w : c.words) words += w + " ";
        SCOPED_TRACE(words);
        EXPECT_EQ(scan(c.words), c.errors) << err_;
        EXPECT_EQ(Fsize, c.size);
        EXPECT_EQ(TcpStIn, c.in);
        EXPECT_EQ(TcpStEx, c.ex);
        EXPECT_EQ(first_name(), c.first_name);
    }
    TcpStIn = TcpStEx = 0;
}

TEST_F(ScanOptions, TcpStateErrorsNameTheTextAtFault) {
    EXPECT_EQ(scan({"-sTCP:LISTEN,Nope"}), 1);
    EXPECT_EQ(err_, "vrix: unknown TCP state name (Nope) in: -s TCP:LISTEN,Nope\n");
    EXPECT_EQ(scan({"-s", "udp:x"}), 1);
    EXPECT_EQ(err_, "vrix: unsupported protocol (udp) in: -s udp:x\n");
    EXPECT_EQ(scan({"-sTCP:,LISTEN"}), 1);
    EXPECT_EQ(err_, "vrix: missing TCP state name in: -s TCP:,LISTEN\n");
    // A control byte of the argument is shown escaped.
    EXPECT_EQ(scan({"-sTCP:\x01"}), 1);
    EXPECT_EQ(err_, "vrix: unknown TCP state name (^A) in: -s TCP:^A\n");
    EXPECT_EQ(TcpStIn | TcpStEx, 0u);
}

TEST_F(ScanOptions, JsonForms) {
    EXPECT_EQ(scan({"-J"}), 0);
    EXPECT_EQ(Fjson, JSON_DOCUMENT);
    reset_settings();
    EXPECT_EQ(scan({"-jj"}), 0);
    EXPECT_EQ(Fjson, JSON_LINES);
    reset_settings();
    EXPECT_EQ(scan({"-j", "-J"}), 1);
    EXPECT_EQ(err_, "vrix: -j and -J are mutually exclusive\n");
}

}  // namespace

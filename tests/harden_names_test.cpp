// Hostile names: command names and paths that hold newlines, tabs, escape
// sequences, DEL, bytes above 127 and invalid UTF-8 are listed with every
// such byte rendered visibly, in the column listing, the field stream and
// every message, and no raw control byte reaches either output stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/helper_process.h"
#include "support/run.h"

namespace {

// The byte rendering is that of the default locale.
const std::vector<std::string> C_LOCALE = {"LC_ALL=C"};

struct Hostile {
    std::string raw;       // the bytes as a process or file has them
    std::string rendered;  // as vrix shows them
};

// File names (one of each kind of byte) and their renderings.
const std::vector<Hostile> FILE_NAMES = {
    {"nl\nx", "nl\\nx"},
    {"tab\tx", "tab\\tx"},
    {"esc\x1b[31mx", "esc^[[31mx"},
    {"del\x7fx", "del\\x7fx"},
    {"utf\xc3\xa9x", "utf\\xc3\\xa9x"},
    {"bad\xff\xfe\x80x", "bad^?\\xfe\\x80x"},
    {"ctl\x01\x1f\rx", "ctl^A^_\\rx"},
};

// The first byte that must never reach a terminal raw: a control byte other
// than the newline that ends a line, or DEL. npos when there is none.
size_t raw_control_byte(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) return i;
    }
    return std::string::npos;
}

void expect_no_raw_bytes(const RunResult& r, const std::string& what) {
    size_t at = raw_control_byte(r.out);
    EXPECT_EQ(at, std::string::npos) << what << ": raw byte in standard output at " << at;
    at = raw_control_byte(r.err);
    EXPECT_EQ(at, std::string::npos) << what << ": raw byte in standard error at " << at;
}

class HostileNames : public ::testing::Test {
protected:
    void SetUp() override {
        for (const Hostile& h : FILE_NAMES) {
            std::string path = dir_.file(h.raw);
            FILE* f = fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr) << h.rendered;
            fclose(f);
            paths_.push_back(path);
        }
    }
    TempDir dir_;
    std::vector<std::string> paths_;
};

// A process named with prctl, holding every hostile file.
TEST_F(HostileNames, CommandAndFileNamesAreRenderedInBothListings) {
    const Hostile command = {"c\x1b[1m\x7f\t\xff", "c^[[1m\\x7f\\t^?"};
    std::vector<std::string> argv = {helper_path("harden_names"), "-n", command.raw};
    argv.insert(argv.end(), paths_.begin(), paths_.end());
    HelperProcess helper(argv);
    ASSERT_TRUE(helper.ready());
    const std::string pid = std::to_string(helper.pid());

    // Column listing, the COMMAND column without a width limit.
    RunResult col = run_vrix({"+c", "0", "-p", pid}, C_LOCALE);
    EXPECT_EQ(col.status, 0) << col.err;
    expect_no_raw_bytes(col, "column listing");
    EXPECT_NE(col.out.find(command.rendered + " "), std::string::npos) << col.out;
    for (const Hostile& h : FILE_NAMES)
        EXPECT_NE(col.out.find(dir_.path() + "/" + h.rendered + "\n"), std::string::npos)
            << h.rendered << "\n"
            << col.out;

    // The default COMMAND width never splits an escape: 9 columns hold
    // "c^[[1m" and padding, not part of "\x7f".
    RunResult narrow = run_vrix({"-p", pid}, C_LOCALE);
    EXPECT_EQ(narrow.status, 0) << narrow.err;
    expect_no_raw_bytes(narrow, "column listing, default width");
    EXPECT_NE(narrow.out.find("\nc^[[1m    " + pid + " "), std::string::npos) << narrow.out;

    // Field stream: the command field and one name field per file.
    RunResult fields = run_vrix({"-F", "-p", pid}, C_LOCALE);
    EXPECT_EQ(fields.status, 0) << fields.err;
    expect_no_raw_bytes(fields, "field stream");
    std::vector<std::string> lines = split_lines(fields.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "c" + command.rendered), lines.end())
        << fields.out;
    for (const Hostile& h : FILE_NAMES)
        EXPECT_NE(std::find(lines.begin(), lines.end(), "n" + dir_.path() + "/" + h.rendered),
                  lines.end())
            << h.rendered;
}

// A program started through a symbolic link is named by the link: a name
// with a newline, a control byte and a byte above 127.
TEST_F(HostileNames, CommandNamedByItsExecutedLink) {
    const Hostile command = {"s\n\x01\xfe", "s\\n^A\\xfe"};
    const std::string link = dir_.file(command.raw);
    ASSERT_EQ(symlink(helper_path("harden_names").c_str(), link.c_str()), 0);
    HelperProcess helper({link, paths_[2]});
    ASSERT_TRUE(helper.ready());
    const std::string pid = std::to_string(helper.pid());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-p", pid}, std::vector<std::string>{"-F", "-p", pid}}) {
        RunResult r = run_vrix(args, C_LOCALE);
        EXPECT_EQ(r.status, 0) << r.err;
        expect_no_raw_bytes(r, args[0]);
        EXPECT_NE(r.out.find(command.rendered), std::string::npos) << r.out;
    }
    // Selected by its name, or reported as not located, the name stays visible.
    RunResult by_name = run_vrix({"-c", command.raw, "-a", "-p", pid, "-Fc"}, C_LOCALE);
    EXPECT_EQ(by_name.status, 0) << by_name.err;
    expect_no_raw_bytes(by_name, "-c with the name");
    EXPECT_NE(by_name.out.find("c" + command.rendered + "\n"), std::string::npos) << by_name.out;
    RunResult missing = run_vrix({"-V", "-c", "z" + command.raw, "-p", pid}, C_LOCALE);
    EXPECT_EQ(missing.status, 1);
    expect_no_raw_bytes(missing, "-c not located");
    EXPECT_NE(missing.out.find("command not located: z" + command.rendered + "\n"),
              std::string::npos)
        << missing.out;
}

// Every message that repeats part of the command line.
TEST_F(HostileNames, MessagesRenderTheArguments) {
    const std::string esc = "\x1b[2J\x7f\n";
    const std::string shown = "^[[2J\\x7f\\n";
    const std::string missing = dir_.file("gone" + esc);
    struct Case {
        std::vector<std::string> args;
        std::string expected;  // a piece of standard error (or output with -V)
    };
    const std::vector<Case> cases = {
        {{"-" + esc}, "illegal option character: ^["},
        {{"-p", "1" + esc}, "illegal process ID: 1" + shown},
        {{"-g", "1" + esc}, "illegal process group ID: 1" + shown},
        {{"-u", "no" + esc}, "can't get UID for no" + shown},
        {{"-c", "/x" + esc + "/"}, shown},
        {{"-d", "1-" + esc}, shown},
        {{"-i", "tcp@h" + esc}, "(h" + shown + ") in: -i tcp@h" + shown},
        {{"-i", "x" + esc}, shown},
        {{"-F", esc}, "unknown field: ^["},
        {{"-T", esc}, "unsupported TCP/TPI info selection: ^["},
        {{"+f", "\x7f"}, "unknown file struct option: \\x7f"},
        {{"-D", esc}, ""},
        {{"-D", "b" + dir_.file("nodir" + esc + "/dc"), "-p", "1"}, "nodir" + shown},
        {{"-D", "r" + dir_.file("dc" + esc), "-p", "1"}, ""},
        {{"-m", missing}, shown},
        {{"-k", missing}, ""},
        {{missing}, shown},
        {{"-V", missing}, shown},
        {{"+d", missing}, shown},
        {{"+D", missing}, shown},
        {{"-V", paths_[2]}, "esc^[[31mx"},
    };
    for (const Case& c : cases) {
        RunResult r = run_vrix(c.args, C_LOCALE);
        std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": status " << r.status;
        expect_no_raw_bytes(r, what);
        if (!c.expected.empty())
            EXPECT_NE((r.err + r.out).find(c.expected), std::string::npos) << what << "\n"
                                                                           << r.err << r.out;
    }
}

}  // namespace

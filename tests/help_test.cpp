// The usage, help, field help, device cache help and version reports of the
// built program, and the command-line errors that lead to the usage report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/settings.h"
#include "build_info.h"
#include "devices/dcache.h"
#include "kernel/access.h"
#include "output/fields.h"
#include "support/run.h"

namespace {

// Builds the text expected at the start of standard error for both the help and the usage errors;
// each caller appends what follows, full_help() or kPointToHelp. The program name is fixed as
// "vrix", so this fits only runs under that name. "FAQ" and "vrix_man" are joined straight onto
// the location, with no separator added here.
std::string header_and_usage() {
    const std::string dist = VRIX_DIST_LOCATION;
    return std::string("vrix ") + VRIX_REVISION + "\n latest revision: " + dist +
           "\n latest FAQ: " + dist + "FAQ\n latest man page: " + dist + "vrix_man\n" +
           " usage: [-?abChjJlnNoOPRtUvV] [+|-c c] [+|-d s] [+|-D D] [+|-f[cfgGn]]\n"
           " [-F [f]] [-g [s]] [-i [i]] [-k k] [+|-L [l]] [-m m] [+|-M] [-o [o]] [-p s]\n"
           " [+|-r [t]] [-s [p:s]] [-S [t]] [-T [t]] [-u s] [+|-w] [--] [names]\n";
}

// Kept apart from header_and_usage() because it ends only the short usage; when -h is also given,
// the full help takes its place.
const char* const kPointToHelp = "Use the ``-h'' option to get more help information.\n";

// The full help for a kernel symbols path of `kernel` and file-structure
// letters `fsv` (e.g. "(CFGN)"), without the device cache line at its end.
std::string full_help(const std::string& kernel, const std::string& fsv) {
    // `fsv` lands right after "Node ", so an empty string leaves that space before the newline,
    // and the comparison is exact. With `kernel` as "/k" the later line reads "kernel symbols
    // (/k)". The -D entry shows the full set of modes, so this text does not fit a set-user-ID
    // root run by another user.
    return "Defaults in parentheses; comma-separate set (s) items; dash-separate ranges.\n"
           "  -?|-h list help          -a AND selections (OR)     -b avoid kernel blocks\n"
           "  -c c  cmd c, /c/[bix]    +c w  COMMAND width (9)    -C no kernel name cache\n"
           "  +d s  dir s files        -d s  select by FD set     +D D  dir D tree *SLOW?*\n"
           "  -D D  ?|i|b|r|u[path]    -i select IPv[46] files    -l list UID numbers\n"
           "  -n no host names         -N select NFS files        -o list file offset\n"
           "  -O avoid overhead *RISK  -P no port names           -R list paRent PID\n"
           "  -s list file size        -t terse listing           -T disable TCP/TPI info\n"
           "  -U select Unix socket    -v list version info       -V verbose search\n"
           "  -j JSON Lines listing    -J JSON listing            -s p:s  select TCP:[^]states\n"
           "  +|-w  Warnings (+)                                  -- end option scan\n"
           "  +f|-f  +filesystem or -file names     +|-f[cfgGn] Ct,Fstr,flaGs,Node " +
           fsv +
           "\n"
           "  -F [f] select fields; -F? for help    -k k   kernel symbols (" +
           kernel +
           ")\n"
           "  +|-L [l] list (+) suppress (-) link counts < l (0 = all; default = 0)\n"
           "  -m m   kernel memory (/dev/kmem)      +|-M   portMap registration (-)\n"
           "  -o o   o 0t offset digits (8)         -p s   select by PID set\n"
           "  -S [t] t second stat timeout (15)     -T qs  TCP/TPI Q,St info (s)\n"
           "  -g [s] select by process group ID set and print process group IDs\n"
           "  -i i   select by IPv[46] address: [46][proto][@host|addr][:svc_list|port_list]\n"
           "  +|-r [t] repeat every t seconds (15); + until no files, - forever\n"
           "  -u s   exclude(^)|select login|UID set s\n"
           "  names  select named files or files on named file systems\n"
           "Only root can list all files; /dev warnings enabled; kernel ID check enabled.\n";
}

std::string field_help() {
    std::string s = "vrix:\tID    field description\n";
    // The table has no count here: the entry with a null description ends it and is not printed.
    for (const fieldsel* f = FieldSel; f->description; ++f)
        s += std::string("\t ") + f->id + "    " + f->description + "\n";
    return s;
}

// What the device cache report prints for this user and environment, taken
// from the same code the program runs.
std::string dcache_report(int full, const char* title, const char* detail) {
    // The report runs inside the test process, so the globals that describe the user are set
    // first, with both set-ID flags off as for an ordinary run.
    Myuid = getuid();
    Mygid = getgid();
    Setgid = 0;
    Setuidroot = 0;
    // Static because Pn still points at this array after the function returns.
    static char pn[] = "vrix";
    Pn = pn;
    // The capture has to start before the report and be collected right after it; Google Test
    // allows only one standard error capture at a time.
    testing::internal::CaptureStderr();
    report_HASDCACHE(full, title, detail);
    return testing::internal::GetCapturedStderr();
}

// Rebuilds the -v output from the same build macros, in print order: locations, optional build
// facts, fixed access lines, then the full cache report. Values left blank at build time give no
// line.
std::string version_report() {
    const std::string dist = VRIX_DIST_LOCATION;
    std::string s = std::string("vrix version information:\n    revision: ") + VRIX_REVISION +
                    "\n    latest revision: " + dist + "\n    latest FAQ: " + dist +
                    "FAQ\n    latest man page: " + dist + "vrix_man\n";
    // Strips leading spaces, then drops the line if nothing is left: "  x" prints as "x", while "
    // " prints nothing.
    auto line = [&s](const char* label, std::string value) {
        while (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (!value.empty()) s += std::string("    ") + label + ": " + value + "\n";
    };
    line("constructed", VRIX_BUILD_DATE);
    std::string login = VRIX_BUILD_LOGIN;
    // The second login macro is used only when the first is empty or all spaces.
    if (login.find_first_not_of(' ') == std::string::npos) login = VRIX_BUILD_LOGIN2;
    // Removes leading spaces: for "  ann" the first other character is at 2, so two characters go.
    // An all-blank value has no such position and is erased whole.
    login.erase(0, login.find_first_not_of(' ') == std::string::npos
                       ? login.size()
                       : login.find_first_not_of(' '));
    std::string host = VRIX_BUILD_HOST;
    host.erase(0, host.find_first_not_of(' ') == std::string::npos ? host.size()
                                                                   : host.find_first_not_of(' '));
    // Login and host share one line whose label depends on which of them is present; with both
    // blank there is no line.
    if (!login.empty() && !host.empty())
        s += "    constructed by and on: " + login + "@" + host + "\n";
    else if (!host.empty())
        s += "    constructed on: " + host + "\n";
    else if (!login.empty())
        s += "    constructed by: " + login + "\n";
    line("builder's comment", VRIX_BUILD_COMMENT);
    line("compiler", VRIX_BUILD_COMPILER);
    line("compiler version", VRIX_BUILD_COMPILER_VERSION);
    line("compiler flags", VRIX_BUILD_CFLAGS);
    line("loader flags", VRIX_BUILD_LDFLAGS);
    line("system info", VRIX_BUILD_SYSINFO);
    s += "    Only root can list all files.\n    /dev warnings are enabled.\n"
         "    Kernel ID check is enabled.\n";
    // The version report asks for the full form with indented titles and tabbed details, while the
    // help passes 0 and null strings.
    return s + dcache_report(1, "    ", "\t");
}

TEST(HelpReport, FullHelpIsExactAndSucceeds) {
    // Giving -k fixes the path in the kernel symbols entry, so the expected text does not depend
    // on the machine.
    RunResult r = run_vrix({"-h", "-k", "/kernel/path"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, header_and_usage() + full_help("/kernel/path", "") +
                         dcache_report(0, nullptr, nullptr));
}

TEST(HelpReport, QuestionMarkAsksForTheSameHelp) {
    RunResult h = run_vrix({"-h"});
    RunResult q = run_vrix({"-?"});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.err, h.err);
}

TEST(HelpReport, DefaultKernelSymbolsAreTheBootFile) {
    // Looked up in the test process, on the same machine as the run; a null result corresponds to
    // "none found" in the help.
    const char* boot = get_nlist_path(1);
    RunResult r = run_vrix({"-h"});
    EXPECT_NE(
        r.err.find(std::string("  -k k   kernel symbols (") + (boot ? boot : "none found") + ")\n"),
        std::string::npos)
        << r.err;
}

// The letter's case carries through inverted: "+fcfgn" shows "(CFGN)", but "+fcfGn" shows
// "(CFgN)". With "-f" nothing is shown, and the newline in the searched text proves that nothing
// follows "Node ".
TEST(HelpReport, FileStructLettersShowTheCurrentSelection) {
    struct {
        const char* letters;
        const char* shown;
    } cases[] = {{"+fcfgn", "(CFGN)"}, {"+fcfGn", "(CFgN)"}, {"+fn", "(N)"}, {"-fcfgn", ""}};
    for (const auto& c : cases) {
        RunResult r = run_vrix({c.letters, "-h", "-k", "k"});
        EXPECT_EQ(r.status, 0) << c.letters;
        EXPECT_NE(r.err.find(std::string("Ct,Fstr,flaGs,Node ") + c.shown + "\n"),
                  std::string::npos)
            << c.letters << "\n"
            << r.err;
    }
}

// Run set-user-ID root by another user, the -D entry offers only the modes
// that cannot write a file of the user's choosing.
TEST(HelpReport, SetUserIdRootNarrowsTheCacheModes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-ID root copy";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    TempDir dir;
    // User 65534 must be able to pass through the directory to reach the copy.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string copy = dir.file("vrix");
    RunResult cp = run_program({"/bin/cp", VRIX_BIN, copy});
    ASSERT_EQ(cp.status, 0) << cp.err;
    // Root owns the copy, so mode 04755 makes it run with effective user 0 whoever starts it.
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    // setpriv drops to user and group 65534 before starting the copy, so the real user differs
    // from the effective one, which is the situation under test.
    RunResult r = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups", copy, "-h", "-k", "/k"});
    // Without a -D entry the help was never printed, for example because setpriv failed, so the
    // test skips instead of failing.
    if (r.err.find("-D D  ") == std::string::npos) GTEST_SKIP() << "could not run: " << r.err;
    EXPECT_EQ(r.status, 0);
    // The shorter mode list is padded to the same width, 5 characters and 14 spaces against 15 and
    // 4, so the -i column stays in line.
    EXPECT_NE(r.err.find("  -D D  ?|i|r              -i select IPv[46] files"), std::string::npos)
        << r.err;
}

TEST(VersionReport, IsExactWithoutTheHeader) {
    RunResult r = run_vrix({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, version_report());
}

TEST(VersionReport, FollowsTheHelp) {
    RunResult r = run_vrix({"-h", "-v", "-k", "/k"});
    EXPECT_EQ(r.status, 0);
    // The cache report appears twice, in short form closing the help and in full form closing the
    // version report.
    EXPECT_EQ(r.err, header_and_usage() + full_help("/k", "") + dcache_report(0, nullptr, nullptr) +
                         version_report());
}

TEST(FieldHelp, ListsEveryFieldAndSucceeds) {
    RunResult r = run_vrix({"-F?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, field_help());
    // field_help() reads the program's own table and would follow any change in it, so one entry
    // is also checked as literal text.
    EXPECT_NE(r.err.find("\t 0    (zero) use NUL field terminator instead of NL\n"),
              std::string::npos);
}

TEST(DeviceCacheHelp, PrintsOnlyTheCacheReport) {
    RunResult r = run_vrix({"-D?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, dcache_report(1, nullptr, "    "));
}

// The write section names the -D path wherever the run would write it: in
// the build and update modes, not in the read-only one.
TEST(DeviceCacheHelp, TheWritePathsSayWhereTheRunWrites) {
    struct {
        std::string letter, write_line;
    } cases[] = {{"b", "/tmp/vrix-dc"}, {"u", "/tmp/vrix-dc"}, {"r", "none"}};
    for (const auto& c : cases) {
        // The first -D sets the mode and path, and the second asks for the report that shows their
        // effect.
        RunResult r = run_vrix({"-D" + c.letter + "/tmp/vrix-dc", "-D?"});
        EXPECT_EQ(r.status, 0) << c.letter;
        size_t w = r.err.find("Device cache file write paths:\n");
        ASSERT_NE(w, std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Named via -D: /tmp/vrix-dc\n"), std::string::npos) << r.err;
        // The search starts at the write section, so a path named earlier in the report cannot
        // satisfy it. For mode r this line must say "none" although the path appears elsewhere.
        EXPECT_NE(r.err.find("    Named via -D: " + c.write_line + "\n", w), std::string::npos)
            << c.letter << "\n"
            << r.err;
    }
}

// Command-line errors: every message, then one short usage, status 1.
TEST(UsageErrors, AreCollectedBeforeOneUsageReport) {
    // Messages are listed in the order they must appear. In "-Fpz" the p is accepted and only z is
    // reported; in "-m +w" the second argument is not taken as the path. With "-j -F -t" only the
    // clash of -j and -t is reported, not the one of -F and -t.
    struct {
        std::vector<std::string> args;
        std::string messages;
    } cases[] = {
        {{"-x"}, "vrix: illegal option character: x\n"},
        {{"-x", "-:", "-L3"},
         "vrix: illegal option character: x\nvrix: colon is an illegal option character.\n"
         "vrix: no number may follow -L\n"},
        {{"-s", "-o"}, "vrix: -o and -s are mutually exclusive\n"},
        {{"-F", "-t"}, "vrix: -f and -t are mutually exclusive\n"},
        {{"-Fpz"}, "vrix: unknown field: z\n"},
        {{"+cw"}, "vrix: +c not followed by width number\n"},
        {{"-k"}, "vrix: -k not followed by path\n"},
        {{"-m", "+w"}, "vrix: -m not followed by path\n"},
        {{"-Tx"}, "vrix: unsupported TCP/TPI info selection: x\n"},
        {{"+fz"}, "vrix: unknown file struct option: z\n"},
        // Parse errors and the mutual exclusions are reported together.
        {{"-y", "-s", "-o"},
         "vrix: illegal option character: y\nvrix: -o and -s are mutually exclusive\n"},
        // A value given back is read as options: -F acts alone, -x is scanned.
        {{"-F", "-x"}, "vrix: illegal option character: x\n"},
        // -a without any selection is checked after the parse.
        {{"-a"}, "vrix: no select options to AND via -a\n"},
        // The TCP state filter and the JSON forms.
        {{"-sTCP:LISTEN,SYN_RECV"},
         "vrix: unknown TCP state name (SYN_RECV) in: -s TCP:LISTEN,SYN_RECV\n"},
        {{"-s", "UDP:LISTEN"}, "vrix: unsupported protocol (UDP) in: -s UDP:LISTEN\n"},
        {{"-sTCP:^", "-m", "image"}, "vrix: missing TCP state name in: -s TCP:^\n"},
        {{"-J", "-j"}, "vrix: -j and -J are mutually exclusive\n"},
        {{"-J", "-t"}, "vrix: -J and -t are mutually exclusive\n"},
        {{"-j", "-F", "-t"}, "vrix: -j and -t are mutually exclusive\n"},
    };
    for (const auto& c : cases) {
        RunResult r = run_vrix(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        // Equality on the whole text also proves that several errors still produce a single usage
        // report.
        EXPECT_EQ(r.err, c.messages + header_and_usage() + kPointToHelp) << c.args[0];
    }
}

TEST(UsageErrors, FieldHelpStillFollowsAnError) {
    RunResult r = run_vrix({"-x", "-F?"});
    EXPECT_EQ(r.status, 1);
    // The field help is printed after the usage report, yet the status stays 1 because of the
    // error.
    EXPECT_EQ(r.err, "vrix: illegal option character: x\n" + header_and_usage() + kPointToHelp +
                         field_help());
}

TEST(UsageErrors, WithHelpTheFullHelpReplacesThePointer) {
    RunResult r = run_vrix({"-x", "-h", "-k", "/k"});
    EXPECT_EQ(r.status, 1);
    // The pointer to -h is absent here, since the help it points to follows directly.
    EXPECT_EQ(r.err, "vrix: illegal option character: x\n" + header_and_usage() +
                         full_help("/k", "") + dcache_report(0, nullptr, nullptr));
}

TEST(UsageErrors, ProgramNameIsTheLastPathComponent) {
    TempDir dir;
    std::string link = dir.file("other-name");
    // A symbolic link runs the same binary under another name and path.
    ASSERT_EQ(symlink(VRIX_BIN, link.c_str()), 0);
    RunResult r = run_program({link, "-x"});
    EXPECT_EQ(r.status, 1);
    // rfind from position 0 can match only at the start, so this is a prefix test. The name is
    // checked both in the message and in the header.
    EXPECT_EQ(r.err.rfind("other-name: illegal option character: x\nother-name 4.70\n", 0), 0u)
        << r.err;
}

}  // namespace

// The help, field help, device cache help and version reports.
#include "app/usage.h"

#include <cstdio>

#include "app/driver.h"
#include "app/settings.h"
#include "build_info.h"
#include "devices/dcache.h"
#include "kernel/access.h"
#include "output/fields.h"

namespace {

// Lets the report functions take null for a part they leave out; handing a null pointer to %s
// would be undefined behaviour.
const char* orempty(const char* text) { return text ? text : ""; }

// The first build login that is not blank.
const char* build_login() {
    // isnullstr also drops leading spaces, so "  bld" is returned as "bld". A blank first login
    // falls through to the second, and the result is null when both are blank.
    const char* login = isnullstr(VRIX_BUILD_LOGIN);
    return login ? login : isnullstr(VRIX_BUILD_LOGIN2);
}

void print_header_and_usage() {
    const char* dist = VRIX_DIST_LOCATION;
    fprintf(stderr, "%s %s\n latest revision: %s\n", Pn, VRIX_REVISION, dist);
    // FAQ and vrix_man are appended with no separator, so any slash between them and the location
    // has to come from VRIX_DIST_LOCATION itself.
    fprintf(stderr, " latest FAQ: %sFAQ\n", dist);
    fprintf(stderr, " latest man page: %svrix_man\n", dist);
    fprintf(stderr, " usage: [-?ab%shjJlnNoOP%stUvV%s]", "C", "R", "");
    fprintf(stderr, " [+|-c c] [+|-d s] [+%sD D]", "|-");
    fprintf(stderr, " [+|-f%s]\n [-F [f]] [-g [s]] [-i [i]]", "[cfgGn]");
    fputs(" [-k k]", stderr);
    fputs(" [+|-L [l]]", stderr);
    fputs(" [-m m]", stderr);
    fputs(" [+|-M] [-o [o]] [-p s]\n [+|-r [t]] [-s [p:s]] [-S [t]] [-T [t]]", stderr);
    fputs(" [-u s] [+|-w] [--] [names]\n", stderr);
}

// Width and precision are equal, so the first two cells are padded or cut to exactly 23 and 25
// characters, and longer text loses its end silently. The third cell is free and starts after
// 2+23+2+25+2 = 54 characters.
void help_row(const char* first, const char* second, const char* third) {
    fprintf(stderr, "  %-23.23s", first);
    fprintf(stderr, "  %-25.25s", second);
    fprintf(stderr, "  %s\n", third);
}

// Some values shown are compile-time defaults and others, such as Fsv and Nmlst, are the current
// settings, so what was set before the call changes the text.
void print_full_help() {
    // Both buffers are reused from row to row, so each text must be printed before the next
    // snprintf into the same buffer. Text over 63 characters is cut.
    char b1[64], b2[64];
    fputs("Defaults in parentheses; comma-separate set (s) items;", stderr);
    fputs(" dash-separate ranges.\n", stderr);
    help_row("-?|-h list help", "-a AND selections (OR)", "-b avoid kernel blocks");
    snprintf(b1, sizeof b1, "+c w  COMMAND width (%d)", CMDLIM_DEFAULT);
    help_row("-c c  cmd c, /c/[bix]", b1, "-C no kernel name cache");
    help_row("+d s  dir s files", "-d s  select by FD set", "+D D  dir D tree *SLOW?*");
    // When Setuidroot is set the row leaves out b, u and the path; the device cache tests expect
    // ctrl_dcache to refuse these there.
    snprintf(b1, sizeof b1, "-D D  %s", Setuidroot ? "?|i|r" : "?|i|b|r|u[path]");
    snprintf(b2, sizeof b2, "-i select IPv%s files", "[46]");
    help_row(b1, b2, "-l list UID numbers");
    help_row("-n no host names", "-N select NFS files", "-o list file offset");
    help_row("-O avoid overhead *RISKY*", "-P no port names", "-R list paRent PID");
    help_row("-s list file size", "-t terse listing", "-T disable TCP/TPI info");
    help_row("-U select Unix socket", "-v list version info", "-V verbose search");
    help_row("-j JSON Lines listing", "-J JSON listing", "-s p:s  select TCP:[^]states");
    snprintf(b1, sizeof b1, "+|-w  Warnings (%s)", "+");
    help_row(b1, "", "-- end option scan");

    fprintf(stderr, "  %-36.36s", "+f|-f  +filesystem or -file names");
    // Shows the current Fsv bits: 2 is C, 1 is F, 4 is g or G depending on FsvFlagX, and 8 is N.
    // Fsv = 7 with FsvFlagX = 0 prints (CFG); Fsv = 0 prints nothing, not even the parentheses.
    fprintf(stderr, "  +|-f[cfgGn] Ct,Fstr,flaGs,Node %s%s%s%s%s%s%s\n", Fsv ? "(" : "",
            (Fsv & 2) ? "C" : "", (Fsv & 1) ? "F" : "", ((Fsv & 4) && FsvFlagX) ? "g" : "",
            ((Fsv & 4) && !FsvFlagX) ? "G" : "", (Fsv & 8) ? "N" : "", Fsv ? ")" : "");
    fprintf(stderr, "  %-36.36s", "-F [f] select fields; -F? for help");
    // The lookup is made only when no path is set yet, and its result stays in the global Nmlst. A
    // null result is reported as "none found".
    if (!Nmlst) Nmlst = get_nlist_path(1);
    fprintf(stderr, "  -k k   kernel symbols (%s)\n", Nmlst ? Nmlst : "none found");
    fputs("  +|-L [l] list (+) suppress (-) link counts < l (0 = all; default = 0)\n", stderr);
    snprintf(b1, sizeof b1, "-m m   kernel memory (%s)", "/dev/kmem");
    fprintf(stderr, "  %-36.36s", b1);
    snprintf(b2, sizeof b2, "+|-M   portMap registration (%s)", "-");
    fprintf(stderr, "  %s\n", b2);
    snprintf(b1, sizeof b1, "-o o   o 0t offset digits (%d)", OFFDECDIG_DEFAULT);
    fprintf(stderr, "  %-36.36s", b1);
    fputs("  -p s   select by PID set\n", stderr);
    snprintf(b1, sizeof b1, "-S [t] t second stat timeout (%d)", TMLIMIT_DEFAULT);
    fprintf(stderr, "  %-36.36s", b1);
    snprintf(b2, sizeof b2, "-T %ss%s TCP/TPI %sSt%s info (s)", "q", " ", "Q,", "");
    fprintf(stderr, "  %s\n", b2);
    fputs("  -g [s] select by process group ID set and print", stderr);
    fputs(" process group IDs\n", stderr);
    fprintf(stderr, "  -i i   select by IPv%s address:", "[46]");
    fprintf(stderr, " [%s][proto][@host|addr][:svc_list|port_list]\n", "46");
    fprintf(stderr, "  +|-r [t] repeat every t seconds (%d);", RPTTM_DEFAULT);
    fputs(" + until no files, - forever\n", stderr);
    fputs("  -u s   exclude(^)|select login|UID set s\n", stderr);
    fputs("  names  select named files or files on named file systems\n", stderr);
    // These three calls build one line between them: "Only root can list all files; /dev warnings
    // enabled; kernel ID check enabled." The separators are in the arguments and the newline comes
    // from the last call, so their order matters.
    report_SECURITY(nullptr, "; ");
    report_WARNDEVACCESS(nullptr, nullptr, ";");
    report_HASKERNIDCK(" k", nullptr);
    report_HASDCACHE(0, nullptr, nullptr);
}

void print_field_help() {
    fprintf(stderr, "%s:\tID    field description\n", Pn);
    // This walk ends at a null description, while reset_option_settings ends at a blank id, so the
    // entry that closes FieldSel needs both.
    for (const fieldsel* f = FieldSel; f->description; ++f)
        fprintf(stderr, "\t %c    %s\n", f->id, f->description);
}

// One version-report line for a build setting, only when it is not blank.
void version_line(const char* label, const char* setting) {
    // The parameter is overwritten with the trimmed text, so the value is printed without its
    // leading spaces.
    if ((setting = isnullstr(setting))) fprintf(stderr, "    %s: %s\n", label, setting);
}

void print_version() {
    const char* dist = VRIX_DIST_LOCATION;
    fprintf(stderr, "%s version information:\n", Pn);
    fprintf(stderr, "    revision: %s\n", VRIX_REVISION);
    fprintf(stderr, "    latest revision: %s\n", dist);
    fprintf(stderr, "    latest FAQ: %sFAQ\n", dist);
    fprintf(stderr, "    latest man page: %svrix_man\n", dist);
    version_line("constructed", VRIX_BUILD_DATE);
    const char* login = build_login();
    const char* host = isnullstr(VRIX_BUILD_HOST);
    // With login u and host h this prints "constructed by and on: u@h"; with the host alone
    // "constructed on: h"; with the login alone "constructed by: u". With neither, the line is
    // left out.
    if (login || host) {
        fprintf(stderr, "    constructed %s: %s%s%s\n",
                (login && host) ? "by and on" : (host ? "on" : "by"), orempty(login),
                (login && host) ? "@" : "", orempty(host));
    }
    version_line("builder's comment", VRIX_BUILD_COMMENT);
    version_line("compiler", VRIX_BUILD_COMPILER);
    version_line("compiler version", VRIX_BUILD_COMPILER_VERSION);
    version_line("compiler flags", VRIX_BUILD_CFLAGS);
    version_line("loader flags", VRIX_BUILD_LDFLAGS);
    version_line("system info", VRIX_BUILD_SYSINFO);
    report_SECURITY("    ", ".\n");
    report_WARNDEVACCESS("    ", "are", ".\n");
    report_HASKERNIDCK("    K", "is");
    report_HASDCACHE(1, "    ", "\t");
}

}  // namespace

// The result points into the argument and is not a copy, so it lives no longer than the argument.
// Only the space character is skipped; a tab counts as content.
const char* isnullstr(const char* text) {
    if (!text) return nullptr;
    while (*text == ' ') ++text;
    return *text ? text : nullptr;
}

// Adds no newline of its own: the version report passes ".\n", while the help passes "; " to
// continue the line.
void report_SECURITY(const char* prefix, const char* suffix) {
    fprintf(stderr, "%s%s can list all files%s", orempty(prefix), "Only root", orempty(suffix));
}

// The space after the verb is printed only with a verb, so null gives "warnings enabled" and "are"
// gives "warnings are enabled".
void report_WARNDEVACCESS(const char* prefix, const char* verb, const char* suffix) {
    fprintf(stderr, "%s/dev warnings %s%s%s%s", orempty(prefix), orempty(verb), verb ? " " : "",
            "enabled", orempty(suffix));
}

// The caller's prefix supplies the first letter of "kernel": " k" in mid-line, "    K" at the
// start of one. Unlike the two functions above, this one ends the line itself.
void report_HASKERNIDCK(const char* prefix, const char* verb) {
    fprintf(stderr, "%sernel ID check %s%s%s.\n", orempty(prefix), orempty(verb), verb ? " " : "",
            "enabled");
}

void usage(int exit_status, int field_help, int version) {
    if (Fhelp || exit_status) {
        print_header_and_usage();
        // A failing call without Fhelp stops here unless field help was asked for, so usage(1, 0,
        // 1) prints no version report. usage(1, 1, 0) goes on to the field help and then exits
        // with 1.
        if (exit_status && !Fhelp) {
            fputs("Use the ``-h'' option to get more help information.\n", stderr);
            if (!field_help) Exit(exit_status);
        }
    }
    // Relies on the block above, which has already printed the header and usage whenever Fhelp is
    // set.
    if (Fhelp) print_full_help();
    if (field_help) print_field_help();
    if (DChelp) report_HASDCACHE(1, nullptr, "    ");
    if (version) print_version();
    Exit(exit_status);
}

// The option scanner and the actions of every option.
#include "app/options.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "app/settings.h"
#include "devices/dcache.h"
#include "output/fields.h"
#include "records/records.h"
#include "select/fd.h"
#include "select/lists.h"
#include "select/names.h"
#include "select/netaddr.h"
#include "select/tcpstate.h"
#include "sys/safestr.h"

int GOx1 = 1;
int GOx2 = 0;
char GOp = '-';
char* GOv = nullptr;
int GObk[2] = {1, 1};

namespace {

bool is_sign(char c) { return c == '-' || c == '+'; }

// Ends a message with the character `c` of the command line in printable
// form: a control byte typed as an option must not reach the terminal raw.
void print_char_line(char c) {
    const char one[2] = {c, '\0'};
    safestrprt(one, stderr, SAFE_NEWLINE);
}

// Steps past the character just read; a used-up word moves the scan to the
// next word.
void step_char(char** argv) {
    if (!argv[GOx1][++GOx2]) {
        GOx1++;
        GOx2 = 0;
    }
}

}  // namespace

int GetOpt(int argc, char** argv, const char* optstring, int* errp) {
    // An action may give back a position at the very end of its word:
    // nothing of that word remains to be read.
    if (GOx2 && GOx1 < argc && !argv[GOx1][GOx2]) {
        GOx1++;
        GOx2 = 0;
    }
    if (GOx2 == 0) {
        if (GOx1 >= argc) return -1;
        const char* word = argv[GOx1];
        if (!is_sign(word[0]) || !word[1]) return -1;
        if (word[1] == word[0] && !word[2]) {  // "--" or "++"
            GOx1++;
            return -1;
        }
        GOp = word[0];
        GOx2 = 1;
    }
    *errp = 0;
    const unsigned char c = static_cast<unsigned char>(argv[GOx1][GOx2]);
    const char* entry = (c == ':') ? nullptr : std::strchr(optstring, c);
    if (c == ':' || !entry) {
        if (c == ':') {
            fprintf(stderr, "%s: colon is an illegal option character.\n", Pn);
            *errp = 1;
        } else {
            fprintf(stderr, "%s: illegal option character: ", Pn);
            print_char_line(static_cast<char>(c));
            *errp = 2;
        }
        step_char(argv);
        return c;
    }
    if (entry[1] == ':') {
        if (argv[GOx1][GOx2 + 1]) {
            GObk[0] = GOx1;
            GObk[1] = GOx2 + 1;
            GOv = &argv[GOx1][GOx2 + 1];
            GOx1++;
        } else {
            GOx1++;
            if (GOx1 < argc) {
                GObk[0] = GOx1;
                GObk[1] = 0;
                GOv = argv[GOx1];
                if (std::strcmp(GOv, "--") == 0)
                    GOv = nullptr;
                else
                    GOx1++;
            } else {
                GOv = nullptr;
            }
        }
        GOx2 = 0;
        return c;
    }
    step_char(argv);
    GOv = nullptr;
    return c;
}

void build_optstring(char* buf, int size) {
    snprintf(buf, size, "?a%sbc:D:d:%sf:F:g:hi:jJ%slL:%sMnNo:Op:Pr:%ss:S:tT:u:UvVw%s", "", "C",
             "k:", "m:", "R", "");
}

namespace {

// Gives the value of the option back to the scanner, less its first `used`
// characters, so that the rest is read again as options or as the first name.
void give_back(int used) {
    GOx1 = GObk[0];
    GOx2 = GObk[1] + used;
}

// True when the option has a value of its own: a value that begins with a
// sign is the next option and is given back.
bool has_value() {
    if (GOv && !is_sign(*GOv)) return true;
    if (GOv) give_back(0);
    return false;
}

// The leading decimal number of an optional-number value. Returns false when
// there is no value or it has no leading digits (the option then acts without
// a number). Characters after the digits are given back. Huge numbers stop at
// INT_MAX instead of wrapping.
bool optional_number(int* number) {
    if (!has_value()) return false;
    int n = 0;
    int used = 0;
    while (GOv[used] && isdigit(static_cast<unsigned char>(GOv[used]))) {
        int d = GOv[used] - '0';
        n = (n > (INT_MAX - d) / 10) ? INT_MAX : n * 10 + d;
        used++;
    }
    if (!used) {
        give_back(0);
        return false;
    }
    if (GOv[used]) give_back(used);
    *number = n;
    return true;
}

int plus() { return GOp == '+'; }

int opt_cmd_width() {
    if (!GOv || !isdigit(static_cast<unsigned char>(*GOv))) {
        fprintf(stderr, "%s: +c not followed by width number\n", Pn);
        return 1;
    }
    int n = 0;
    for (const char* p = GOv; isdigit(static_cast<unsigned char>(*p)); ++p) {
        int d = *p - '0';
        n = (n > (INT_MAX - d) / 10) ? INT_MAX : n * 10 + d;
    }
    CmdLim = n;
    return 0;
}

int opt_file_struct() {
    if (!has_value()) {
        Ffilesys = plus() ? 2 : 1;
        return 0;
    }
    int errors = 0;
    for (const char* p = GOv; *p; ++p) {
        int bit = 0;
        switch (*p) {
            case 'c':
            case 'C':
                bit = 2;
                break;
            case 'f':
            case 'F':
                bit = 1;
                break;
            case 'g':
            case 'G':
                bit = 4;
                FsvFlagX = (*p == 'G') ? 1 : 0;
                break;
            case 'n':
            case 'N':
                bit = 8;
                break;
            default:
                fprintf(stderr, "%s: unknown file struct option: ", Pn);
                print_char_line(*p);
                errors++;
                continue;
        }
        if (plus())
            Fsv |= bit;
        else
            Fsv &= ~bit;
    }
    return errors;
}

int opt_path(const char* opt, char** setting) {
    if (!GOv || is_sign(*GOv)) {
        fprintf(stderr, "%s: %s not followed by path\n", Pn, opt);
        return 1;
    }
    *setting = GOv;
    return 0;
}

int opt_links() {
    Fnlink = plus();
    int n;
    if (!optional_number(&n)) {
        Nlink = 0;
        return 0;
    }
    if (!plus()) {
        fprintf(stderr, "%s: no number may follow -L\n", Pn);
        return 1;
    }
    Nlink = n;
    // A limit of 0 means that link counts select nothing.
    if (Nlink) Selflags |= SEL_BY_LINKS;
    return 0;
}

int opt_tcptpi() {
    if (!has_value()) {
        Ftcptpi = plus() ? TCPTPI_DEFAULT : 0;
        return 0;
    }
    int errors = 0;
    Ftcptpi = 0;
    for (const char* p = GOv; *p; ++p) {
        if (*p == 'q')
            Ftcptpi |= 1;
        else if (*p == 's')
            Ftcptpi |= 2;
        else {
            fprintf(stderr, "%s: unsupported TCP/TPI info selection: ", Pn);
            print_char_line(*p);
            errors++;
        }
    }
    return errors;
}

// -s alone shows sizes; -s with a protocol and a state list filters TCP
// sockets by state instead. Any other value is given back, so that -sn
// still means -s and -n, and a name after -s stays a name.
int opt_size_or_states() {
    if (is_tcp_state_value(GOv)) return enter_tcp_states(GOv);
    if (GOv) give_back(0);
    Fsize = 1;
    return 0;
}

void opt_stat_timeout() {
    int n;
    if (!optional_number(&n)) n = TMLIMIT_DEFAULT;
    if (n < TMLIMIT_MIN) {
        fprintf(stderr, "%s: WARNING: -S time (%d) changed to %d\n", Pn, n, TMLIMIT_MIN);
        n = TMLIMIT_MIN;
    }
    TmLimit = n;
}

void opt_repeat(OptParse* parse) {
    int n;
    RptTm = optional_number(&n) ? n : RPTTM_DEFAULT;
    if (plus()) {
        parse->rpt_until_empty = 1;
        parse->rpt_first_empty = 1;
    }
}

int opt_fields(OptParse* parse) {
    int errors = enter_fields(GOv, &parse->field_help);
    if (GOv && is_sign(*GOv)) give_back(0);
    return errors;
}

// -J and -j choose one JSON form; asking for both is an error.
int opt_json(int form) {
    if (Fjson && Fjson != form) {
        fprintf(stderr, "%s: -j and -J are mutually exclusive\n", Pn);
        return 1;
    }
    Fjson = form;
    return 0;
}

int opt_dir(int descend) {
    if (enter_dir(GOv, descend)) return 1;
    Selflags |= SEL_BY_NAME;
    return 0;
}

// Performs the action of option `c`; returns the number of errors it found.
int option_action(int c, OptParse* parse) {
    int n;
    switch (c) {
        case '?':
        case 'h':
            Fhelp = 1;
            return 0;
        case 'a':
            Fand = 1;
            return 0;
        case 'b':
            Fblock = 1;
            return 0;
        case 'c':
            if (plus()) return opt_cmd_width();
            if (GOv && *GOv == '/') return enter_cmd_rx(GOv) ? 1 : 0;
            return enter_str_lst("-c", GOv, &Cmdl) ? 1 : 0;
        case 'C':
            Fncache = plus();
            return 0;
        case 'd':
            if (plus()) return opt_dir(0);
            return enter_fd(GOv) ? 1 : 0;
        case 'D':
            if (plus()) return opt_dir(1);
            return ctrl_dcache(GOv) ? 1 : 0;
        case 'f':
            return opt_file_struct();
        case 'F':
            return opt_fields(parse);
        case 'g':
            Fpgid = 1;
            if (has_value()) return enter_id(0, GOv) ? 1 : 0;
            return 0;
        case 'i':
            if (has_value()) return enter_network_address(GOv) ? 1 : 0;
            Fnet = 1;
            FnetTy = 0;
            return 0;
        case 'j':
        case 'J':
            return opt_json(c == 'J' ? JSON_DOCUMENT : JSON_LINES);
        case 'k':
            return opt_path("-k", &Nmlst);
        case 'l':
            Futol = 0;
            return 0;
        case 'L':
            return opt_links();
        case 'm':
            return opt_path("-m", &Memory);
        case 'M':
            FportMap = plus();
            return 0;
        case 'n':
            Fhost = plus();
            return 0;
        case 'N':
            Fnfs = 1;
            return 0;
        case 'o':
            if (optional_number(&n))
                OffDecDig = n;
            else
                Foffset = 1;
            return 0;
        case 'O':
            Fovhd = plus() ? 0 : 1;
            return 0;
        case 'p':
            return enter_id(1, GOv) ? 1 : 0;
        case 'P':
            Fport = plus();
            return 0;
        case 'r':
            opt_repeat(parse);
            return 0;
        case 'R':
            Fppid = 1;
            return 0;
        case 's':
            return opt_size_or_states();
        case 'S':
            opt_stat_timeout();
            return 0;
        case 't':
            Fterse = 1;
            Fwarn = 1;
            return 0;
        case 'T':
            return opt_tcptpi();
        case 'u':
            return enter_uid(GOv) ? 1 : 0;
        case 'U':
            Funix = 1;
            return 0;
        case 'v':
            parse->version = 1;
            return 0;
        case 'V':
            Fverbose = 1;
            return 0;
        case 'w':
            Fwarn = plus() ? 0 : 1;
            return 0;
        default:
            // A letter of the option string without an action of its own.
            fprintf(stderr, "%s: illegal option character: ", Pn);
            print_char_line(static_cast<char>(c));
            return 1;
    }
}

}  // namespace

void scan_options(int argc, char** argv, const char* optstring, OptParse* parse) {
    int c;
    int err;
    while ((c = GetOpt(argc, argv, optstring, &err)) != -1) {
        if (err) {
            parse->errors++;
            continue;
        }
        parse->errors += option_action(c, parse);
    }
}

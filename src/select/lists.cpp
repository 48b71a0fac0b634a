// Parsers of the -p, -g, -u and -c values into the process selection lists.
#include "select/lists.h"

#include <pwd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/driver.h"
#include "app/settings.h"
#include "select/regex_size.h"
#include "sys/safestr.h"

// Turns option values into the global tables that select processes by ID, user or command.
// enter_id checks its whole argument before it changes a table, while enter_uid hands its entries
// one by one to enter_one_uid and keeps the good ones. enter_str_lst pushes a copied prefix on a
// list, and enter_cmd_rx compiles an expression into the next slot of CmdRx. Tables grow by fixed
// steps, a count is raised once its entry is accepted, and repeated calls add to what is there.
id_entry* Spid = nullptr;
int Npid = 0;
int Mxpid = 0;
id_entry* Spgid = nullptr;
int Npgid = 0;
int Mxpgid = 0;
int Npuns = 0;
uid_entry* Suid = nullptr;
int Nuid = 0;
int Mxuid = 0;
// Each entry of Suid is counted in one of these two, so together they equal Nuid.
int Nuidexcl = 0;
int Nuidincl = 0;
prefix_entry* Cmdl = nullptr;
cmd_regex* CmdRx = nullptr;
int NCmdRxU = 0;
int NCmdRxA = 0;

namespace {

// IDs are added ten slots at a time: 25 IDs take three allocations, for 10, 20 and 30.
constexpr int ID_TABLE_STEP = 10;
constexpr int UID_TABLE_STEP = 10;
constexpr int CMDRX_TABLE_STEP = 32;
// Atoms a -c expression may hold once its repetitions are written out
// (x{1,1000} takes the compiler some 8 MB; each doubling of it, four times
// as much).
constexpr size_t CMD_REGEX_MAX_ATOMS = 1000;
// The limit is applied before an entry is looked at, so it holds for strings of digits as well as
// for names.
constexpr int LOGIN_MAX = 16;

// Prints "<Pn>: <what>" followed by `value` in printable form and a newline.
void report(const char* what, const char* value) {
    std::fprintf(stderr, "%s: %s", Pn, what);
    safestrprt(value, stderr, SAFE_NEWLINE);
}

// A linear search; with n 0 the table may still be null, as it is not read.
bool in_ids(const id_entry* table, int n, int id) {
    for (int i = 0; i < n; i++)
        if (table[i].id == id) return true;
    return false;
}

}  // namespace

int enter_id(int type, const char* arg) {
    // A wrong type is an error of the caller, not of the typed value, so it ends through Exit
    // instead of returning 1.
    if (type != 0 && type != 1) {
        std::fprintf(stderr, "%s: enter_id \"", Pn);
        safestrprt(arg, stderr, 0);
        std::fprintf(stderr, "\", invalid type: %d\n", type);
        Exit(1);
    }
    const char* group = type ? "" : " group";
    if (!arg) {
        std::fprintf(stderr, "%s: no process%s ID specified\n", Pn, group);
        return 1;
    }
    // Check the whole argument before entering any of it: every entry is
    // digits, and its number fits an ID (a longer one is not taken modulo
    // anything: it names no process).
    unsigned long long value = 0;
    for (const char* p = arg; *p; p++) {
        if (*p == ',') {
            value = 0;
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(*p)))
            value = value * 10 + static_cast<unsigned>(*p - '0');
        // Testing after each digit keeps `value` far from overflow: it is at most INT_MAX before
        // the next multiplication by ten. 2147483648 fails at its last digit, while leading zeros
        // do no harm.
        if (!std::isdigit(static_cast<unsigned char>(*p)) || value > INT_MAX) {
            std::fprintf(stderr, "%s: illegal process%s ID: ", Pn, group);
            safestrprt(arg, stderr, SAFE_NEWLINE);
            return 1;
        }
    }
    // The loop works on local copies because one body serves both tables. realloc may move the
    // table, so the global pointer can be stale until the copies are written back below; nothing
    // may return in between.
    id_entry* table = type ? Spid : Spgid;
    int n = type ? Npid : Npgid;
    int mx = type ? Mxpid : Mxpgid;
    const char* p = arg;
    while (*p) {
        // An empty entry leaves this at 0 and is entered as ID 0: "12,,34" gives 12, 0, 34. After
        // a trailing comma the outer loop ends, so "7," gives just 7.
        int id = 0;  // checked above to fit
        for (; *p && *p != ','; p++) id = id * 10 + (*p - '0');
        if (*p == ',') p++;
        // A repeated ID is skipped, whether it came from this argument or an earlier call.
        if (in_ids(table, n, id)) continue;
        if (n >= mx) {
            mx += ID_TABLE_STEP;
            // On the first call the table is null and realloc acts as malloc.
            auto* grown = static_cast<id_entry*>(std::realloc(table, mx * sizeof(id_entry)));
            if (!grown) {
                std::fprintf(stderr, "%s: no space for %d process%s IDs", Pn, mx, group);
                Exit(1);
            }
            table = grown;
        }
        table[n].id = id;
        table[n].found = 0;
        n++;
    }
    if (type) {
        Spid = table;
        Npid = n;
        Mxpid = mx;
        // The count covers the whole table, including PIDs entered by earlier calls.
        Npuns = Npid;
    } else {
        Spgid = table;
        Npgid = n;
        Mxpgid = mx;
    }
    return 0;
}

namespace {

// Enters one -u entry: `name` (may be empty) with its exclusion mark.
// Returns 0, or 1 when the entry was rejected.
int enter_one_uid(const char* name, bool excl) {
    // Digits make a UID when their number fits one; anything else, a
    // longer number too, is a login name to look up.
    bool numeric = true;
    uint64_t number = 0;
    // An empty name leaves `numeric` true and `number` 0, so a lone ^ excludes UID 0. The number
    // is at most UINT32_MAX before each step, so the 64-bit product cannot overflow.
    for (const char* p = name; *p; p++) {
        if (!std::isdigit(static_cast<unsigned char>(*p)) ||
            (number = number * 10 + static_cast<unsigned>(*p - '0')) > UINT32_MAX) {
            numeric = false;
            break;
        }
    }
    uint32_t uid = static_cast<uint32_t>(number);
    if (!numeric) {
        struct passwd* pw = getpwnam(name);
        if (!pw) {
            report("can't get UID for ", name);
            return 1;
        }
        // getpwnam returns storage that a later call may overwrite, so the number is taken out at
        // once and the pointer is not kept.
        uid = pw->pw_uid;
    }
    // With a nonzero Myuid, no other UID is accepted, be it included or excluded. The test follows
    // the name lookup, so a name is judged by its number.
    if (Myuid != 0 && uid != Myuid) {
        std::fprintf(stderr, "%s: ID %d request rejected because of security mode.\n", Pn,
                     static_cast<int>(uid));
        return 1;
    }
    // Entries are compared by UID, so a name and its number count as the same user. The same
    // request again is a silent success; the opposite one is an error and leaves the first entry
    // as it was.
    for (int i = 0; i < Nuid; i++) {
        if (Suid[i].uid != uid) continue;
        if (static_cast<bool>(Suid[i].excl) == excl) return 0;
        std::fprintf(stderr, "%s: UID %d has been included and excluded\n", Pn,
                     static_cast<int>(uid));
        return 1;
    }
    if (Nuid >= Mxuid) {
        int mx = Mxuid + UID_TABLE_STEP;
        auto* grown = static_cast<uid_entry*>(std::realloc(Suid, mx * sizeof(uid_entry)));
        if (!grown) {
            std::fprintf(stderr, "%s: no space for UIDs", Pn);
            Exit(1);
        }
        Suid = grown;
        Mxuid = mx;
    }
    char* login = nullptr;
    if (!numeric) {
        login = mkstrcpy(name, nullptr);
        if (!login) {
            report("no space for login: ", name);
            Exit(1);
        }
    }
    // The slot is claimed after every check has passed, so a rejected entry leaves Nuid and both
    // counters alone.
    uid_entry& e = Suid[Nuid++];
    e.uid = uid;
    e.login = login;
    e.excl = excl ? 1 : 0;
    e.found = 0;
    if (excl)
        Nuidexcl++;
    else
        Nuidincl++;
    return 0;
}

}  // namespace

int enter_uid(const char* arg) {
    if (!arg) {
        std::fprintf(stderr, "%s: no UIDs specified\n", Pn);
        return 1;
    }
    int err = 0;
    const char* p = arg;
    for (;;) {
        bool excl = *p == '^';
        if (excl) p++;
        // `start` lies behind the ^, which therefore does not count towards the length limit.
        const char* start = p;
        const char* end = std::strchr(p, ',');
        if (!end) end = p + std::strlen(p);
        size_t len = static_cast<size_t>(end - start);
        if (len > LOGIN_MAX) {
            std::fprintf(stderr, "%s: -u login name > %d characters: ", Pn, LOGIN_MAX);
            std::string name(start, len);
            safestrprt(name.c_str(), stderr, SAFE_NEWLINE);
            // The error is remembered and the loop goes on, so later entries are still entered and
            // all bad ones are reported.
            err = 1;
        } else {
            char name[LOGIN_MAX + 1];
            // The length test above keeps this copy within the buffer, with one byte left for the
            // terminator.
            std::memcpy(name, start, len);
            name[len] = '\0';
            if (enter_one_uid(name, excl)) err = 1;
        }
        if (!*end) break;
        p = end + 1;
        if (!*p) break;  // a trailing comma adds nothing
    }
    return err;
}

int enter_str_lst(const char* opt, const char* arg, prefix_entry** list) {
    // A leading - or + is taken as the next option, so the value counts as missing.
    if (!arg || *arg == '-' || *arg == '+') {
        std::fprintf(stderr, "%s: missing %s option value\n", Pn, opt);
        return 1;
    }
    int len = 0;
    char* copy = mkstrcpy(arg, &len);
    if (!copy) {
        report("no string copy space: ", arg);
        return 1;
    }
    auto* e = static_cast<prefix_entry*>(std::malloc(sizeof(prefix_entry)));
    if (!e) {
        report("no list space: ", arg);
        // Nothing owns the copy yet, so it is released here.
        std::free(copy);
        return 1;
    }
    e->str = copy;
    e->len = len;
    e->found = 0;
    e->next = *list;
    *list = e;
    return 0;
}

int enter_cmd_rx(const char* arg) {
    if (!arg || *arg != '/') {
        report("regexp doesn't begin with '/': ", arg);
        return 1;
    }
    const char* start = arg + 1;
    // The first slash after the opening one ends the expression; whatever follows it is read as
    // modifiers.
    const char* close = std::strchr(start, '/');
    if (!close) {
        report("regexp doesn't end with '/': ", arg);
        return 1;
    }
    int bmod = 0, imod = 0, xmod = 0;
    // Extended syntax is the default. REG_NOSUB is set because a match is a yes or no, without
    // positions.
    int cflags = REG_EXTENDED | REG_NOSUB;
    bool err = false, conflict_told = false;
    // The scan goes on after an error so that one call reports every bad modifier. Comparing the
    // counter with 2 tells a repeat once: "/x/iii" prints a single message.
    for (const char* m = close + 1; *m; m++) {
        switch (*m) {
            case 'b':
                if (++bmod == 2) report("b regexp modifier already used: ", arg);
                if (bmod > 1) err = true;
                cflags &= ~REG_EXTENDED;
                break;
            case 'i':
                if (++imod == 2) report("i regexp modifier already used: ", arg);
                if (imod > 1) err = true;
                cflags |= REG_ICASE;
                break;
            case 'x':
                if (++xmod == 2) report("x regexp modifier already used: ", arg);
                if (xmod > 1) err = true;
                cflags |= REG_EXTENDED;
                break;
            default: {
                const char letter[2] = {*m, '\0'};
                std::fprintf(stderr, "%s: invalid regexp modifier: ", Pn);
                safestrprt(letter, stderr, SAFE_NEWLINE);
                err = true;
                // This continues the for loop and so skips the conflict test below.
                continue;
            }
        }
        if (bmod && xmod) {
            if (!conflict_told) report("b and x regexp modifiers conflict: ", arg);
            conflict_told = true;
            err = true;
        }
    }
    // Up to here no table has changed, so a bad modifier leaves CmdRx as it was.
    if (err) return 1;
    std::string text(start, static_cast<size_t>(close - start));
    char* expr = mkstrcpy(text.c_str(), nullptr);
    if (!expr) {
        report("no regexp space for: ", arg);
        Exit(1);
    }
    if (NCmdRxU >= NCmdRxA) {
        int mx = NCmdRxA + CMDRX_TABLE_STEP;
        auto* grown = static_cast<cmd_regex*>(std::realloc(CmdRx, mx * sizeof(cmd_regex)));
        if (!grown) {
            report("no space for regexp: ", arg);
            Exit(1);
        }
        CmdRx = grown;
        NCmdRxA = mx;
    }
    // The reference is taken after the growth above, since realloc may have moved the table.
    cmd_regex& e = CmdRx[NCmdRxU];
    // Memory from realloc is not cleared, and regerror below is given this structure even when
    // regcomp did not run.
    e.regex = regex_t{};
    // An expression whose repetitions multiply past a bound is refused
    // before the compiler tries it: compiling it could take the machine's
    // memory.
    int rc = regex_expansion(expr, (cflags & REG_EXTENDED) != 0, CMD_REGEX_MAX_ATOMS) >
                     CMD_REGEX_MAX_ATOMS
                 ? REG_ESIZE
                 : regcomp(&e.regex, expr, cflags);
    // A refusal by size and a failed compile share this path, as both give a code that regerror
    // can put in words. NCmdRxU is not raised, so the next expression uses the same slot.
    if (rc) {
        char msg[256];
        regerror(rc, &e.regex, msg, sizeof msg);
        std::fprintf(stderr, "%s: regexp error: ", Pn);
        safestrprt(arg, stderr, 0);
        std::fprintf(stderr, ": %s\n", msg);
        std::free(expr);
        return 1;
    }
    e.expr = expr;
    e.found = 0;
    NCmdRxU++;
    return 0;
}

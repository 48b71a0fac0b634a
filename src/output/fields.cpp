// Field output: one letter, the value and the terminator per field; a
// process set per process, then a file set per listed file.
#include "output/fields.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "kernel/file.h"
#include "net/protonames.h"
#include "output/name.h"
#include "output/users.h"
#include "records/records.h"
#include "select/process.h"
#include "sys/safestr.h"

// Code picks rows by FLD_ index, so their order must match those constants. The last two columns
// name a global option and the bits to set in it when the field is selected. The row with a blank
// letter ends the table, and the search loops stop there. The m and p rows start out selected.
fieldsel FieldSel[] = {
    {'a', 0, "access: r = read; w = write; u = read/write", nullptr, 0},
    {'c', 0, "command name", nullptr, 0},
    {'C', 0, "file struct share count", &Fsv, FSV_FILE_COUNT},
    {'d', 0, "device character code", nullptr, 0},
    {'D', 0, "major/minor device number as 0x<hex>", nullptr, 0},
    {'f', 0, "file descriptor", nullptr, 0},
    {'F', 0, "file struct address as 0x<hex>", &Fsv, FSV_FILE_ADDR},
    {'G', 0, "file flaGs", &Fsv, FSV_FILE_FLAGS},
    {'i', 0, "inode number", nullptr, 0},
    {'k', 0, "link count", &Fnlink, 1},
    {'l', 0, "lock: r/R = read; w/W = write; u = read/write", nullptr, 0},
    {'L', 0, "login name", nullptr, 0},
    {'m', 1, "marker between repeated output", nullptr, 0},
    {'n', 0, "comment, name, Internet addresses", nullptr, 0},
    {'N', 0, "file struct node ID as 0x<hex>", &Fsv, FSV_NODE_ID},
    {'o', 0, "file offset as 0t<dec> or 0x<hex>", nullptr, 0},
    {'p', 1, "process ID (PID)", nullptr, 0},
    {'g', 0, "process group ID (PGID)", &Fpgid, 1},
    {'P', 0, "protocol name", nullptr, 0},
    {'r', 0, "raw device number as 0x<hex>", nullptr, 0},
    {'R', 0, "paRent PID", &Fppid, 1},
    {'s', 0, "file size", nullptr, 0},
    {'S', 0, "stream module and device names", nullptr, 0},
    {'t', 0, "file type", nullptr, 0},
    {'T', 0, "TCP/TPI info", &Ftcptpi, 7},
    {'u', 0, "user ID (UID)", nullptr, 0},
    {'0', 0, "(zero) use NUL field terminator instead of NL", nullptr, 0},
    {' ', 0, nullptr, nullptr, 0},
};

// Catches a row added or dropped without its constant, but not two rows that changed places.
static_assert(sizeof(FieldSel) / sizeof(FieldSel[0]) == FLD_END + 1);

namespace {

// The bits are added with OR because rows share an option: choosing C and then G leaves both
// FSV_FILE_COUNT and FSV_FILE_FLAGS set in Fsv.
void select_row(fieldsel& row) {
    row.selected = 1;
    if (row.setting) *row.setting |= row.setting_bits;
}

// The fields of a set are gathered here and written in one piece, their
// numbers formatted directly: a file set has a dozen fields, and a stream
// call or a formatted print per field costs more than the field's text.
std::string set;

// Writing by length matters, since a set may hold NUL terminators that would end a string call
// early. The unlocked write takes no stream lock, so no other thread may use stdout meanwhile.
void flush_set() {
    fwrite_unlocked(set.data(), 1, set.size(), stdout);
    set.clear();
}

void put_char_field(char id, char value) {
    set.push_back(id);
    set.push_back(value);
    set.push_back(Terminator);
}

// Appends the text as it stands, up to its NUL; put_safe_field is the variant that escapes.
void put_text_field(char id, const char* text) {
    set.push_back(id);
    set.append(text);
    set.push_back(Terminator);
}

// A field of text from outside the program, written printable.
void put_safe_field(char id, const char* text) {
    set.push_back(id);
    safestr_append(&set, text, 0);
    set.push_back(Terminator);
}

// The field of `value` in `base`, after `prefix` ("%c%ld%c", "%c0x%lx%c").
template <class Number>
void put_number_field(char id, Number value, int base = 10, const char* prefix = "") {
    // Room for the longest case: a 64-bit decimal takes 20 characters with its sign, a prefixed
    // hex number 18. std::to_chars writes no NUL, so the last byte is held back for it.
    char text[32];
    size_t n = std::strlen(prefix);
    std::memcpy(text, prefix, n);
    *std::to_chars(text + n, text + sizeof text - 1, value, base).ptr = '\0';
    put_text_field(id, text);
}

void put_long_field(char id, long value) { put_number_field(id, value); }

void put_hex_field(char id, unsigned long value) { put_number_field(id, value, 16, "0x"); }

void put_kptr_field(char id, kern::KAddr addr) {
    char buf[32];
    put_text_field(id, print_kptr(addr, buf, sizeof(buf)));
}

void put_process_set() {
    // Written without asking whether the row is on: the p field opens each process set, and the
    // file sets after it belong to that PID.
    put_number_field(FieldSel[FLD_PID].id, Lp->pid);
    if (proc_field_on(FLD_PGID)) put_long_field(FieldSel[FLD_PGID].id, Lp->pgid);
    if (proc_field_on(FLD_PPID)) put_long_field(FieldSel[FLD_PPID].id, Lp->ppid);
    if (proc_field_on(FLD_CMD))
        put_safe_field(FieldSel[FLD_CMD].id, Lp->command ? Lp->command : "(unknown)");
    // The cast makes IDs above the int range come out negative, for example 4294967294 as -2.
    if (proc_field_on(FLD_UID)) put_number_field(FieldSel[FLD_UID].id, static_cast<int>(Lp->uid));
    if (proc_field_on(FLD_LOGIN)) {
        // printuid reports through ty whether it found a name. Without one the L field is left
        // out, as the number would just repeat the u field.
        int ty = 1;
        char* login = printuid(Lp->uid, &ty);
        if (ty == 0) {
            // A name from the password database, written printable like the
            // command name.
            put_safe_field(FieldSel[FLD_LOGIN].id, login);
        }
    }
    // With NUL terminators a newline closes the set; with newline terminators the last field has
    // already ended the line.
    if (Terminator == '\0') set.push_back('\n');
    flush_set();
}

// The number of T fields that print_tcptpi writes for Lf: the state of a TCP
// socket, and each known queue length, as Ftcptpi asks.
int tcptpi_items() {
    // Has to stay in step with what print_tcptpi writes. With Ftcptpi 3, a TCP socket whose two
    // queue lengths are known counts 1 + 2 = 3.
    int items = (Ftcptpi & 2) && Lf->tcp_kind == 0;
    if (Ftcptpi & 1) items += (Lf->recv_queue_known != 0) + (Lf->send_queue_known != 0);
    return items;
}

// Writes the file set of Lf; returns the number of fields written.
int put_file_set() {
    int n = 0;
    // Tests a row and counts it in one go, so each call that returns true must be followed by
    // exactly one field.
    auto on = [&n](int row) {
        if (!file_field_on(row)) return false;
        n++;
        return true;
    };
    if (on(FLD_FD)) put_text_field('f', skip_spaces(Lf->fd_text));
    // An unset mode is a zero byte, which would look like a NUL terminator; a blank is written in
    // its place. The lock below is treated alike.
    if (on(FLD_ACCESS)) put_char_field('a', Lf->access ? Lf->access : ' ');
    if (on(FLD_LOCK)) put_char_field('l', Lf->lock ? Lf->lock : ' ');
    if (on(FLD_TYPE)) put_text_field('t', skip_spaces(Lf->type_text));
    if (on(FLD_FA)) put_kptr_field('F', Lf->file_addr);
    if (on(FLD_CT)) put_long_field('C', Lf->file_count);
    if (on(FLD_FG)) put_text_field('G', print_fflags(Lf->file_flags, Lf->fd_flags));
    if (on(FLD_NI)) put_kptr_field('N', Lf->node_id_addr);
    // dev_text may be null, which skip_spaces can't take; file_field_on has already ruled that out
    // for this row.
    if (on(FLD_DEVCH)) put_text_field('d', skip_spaces(Lf->dev_text));
    if (on(FLD_DEVN)) put_hex_field('D', Lf->dev);
    if (on(FLD_RDEV)) put_hex_field('r', Lf->rdev);
    if (on(FLD_SIZE)) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), SzOffFmt_d, static_cast<unsigned long long>(Lf->size));
        put_text_field('s', buf);
    }
    if (on(FLD_OFFSET)) {
        char buf[64];
        auto off = static_cast<unsigned long long>(Lf->offset);
        // The decimal form is tried first and its length, less the two characters of "0t", is the
        // digit count. For 123456789 that is 11 - 2 = 9, above a limit of 8, so the text is redone
        // in hex; a limit of 0 skips the test.
        std::snprintf(buf, sizeof(buf), SzOffFmt_0t, off);
        // Digits against the limit: a huge -o limit must not overflow.
        if (OffDecDig && static_cast<int>(std::strlen(buf)) - 2 > OffDecDig)
            std::snprintf(buf, sizeof(buf), SzOffFmt_x, off);
        put_text_field('o', buf);
    }
    if (on(FLD_INODE)) put_number_field('i', static_cast<unsigned long>(Lf->inode));
    if (on(FLD_NLINK)) put_long_field('k', Lf->nlink);
    if (on(FLD_PROTO)) put_text_field('P', skip_spaces(Lf->proto));
    if (on(FLD_NAME)) {
        set.push_back('n');
        name_append(&set);
        set.push_back(Terminator);
    }
    // The T fields are not gathered in the set, so it has to go out first for them to follow their
    // own file.
    flush_set();
    if (file_field_on(FLD_TCPTPI)) {
        print_tcptpi(0);
        n += tcptpi_items();
    }
    return n;
}

}  // namespace

// Needs a non-null string. For one of blanks alone it returns the end of the string, so a test of
// the first character tells whether there is any text.
const char* skip_spaces(const char* s) {
    while (*s == ' ') s++;
    return s;
}

bool row_on(int row) { return FieldSel[row].selected != 0; }

// PGID and PPID need their option as well as their row. Selecting the row turns the option on, but
// clearing the option later hides the field again.
bool proc_field_on(int row) {
    if (!row_on(row)) return false;
    if (row == FLD_PGID) return Fpgid != 0;
    if (row == FLD_PPID) return Fppid != 0;
    return true;
}

// Answers for the global Lf, which must be set. A row is on when it is selected and the record
// holds a value for it; rows of the process set fall to the default and give false.
bool file_field_on(int row) {
    if (!row_on(row)) return false;
    switch (row) {
        case FLD_FD:
            return *skip_spaces(Lf->fd_text) != '\0';
        case FLD_ACCESS:
        case FLD_LOCK:
        case FLD_NAME:
            return true;
        case FLD_TYPE:
            return *skip_spaces(Lf->type_text) != '\0';
        case FLD_FA:
            return (Fsv & FSV_FILE_ADDR) && (Lf->fs_values & FSV_FILE_ADDR);
        case FLD_CT:
            return (Fsv & FSV_FILE_COUNT) && (Lf->fs_values & FSV_FILE_COUNT);
        case FLD_FG:
            // Flags that are known but all zero count as no value, unless FsvFlagX asks for them
            // anyway.
            return (Fsv & FSV_FILE_FLAGS) && (Lf->fs_values & FSV_FILE_FLAGS) &&
                   (FsvFlagX || Lf->file_flags || Lf->fd_flags);
        case FLD_NI:
            return (Fsv & FSV_NODE_ID) && (Lf->fs_values & FSV_NODE_ID);
        case FLD_DEVCH:
            return Lf->dev_text && *skip_spaces(Lf->dev_text);
        case FLD_DEVN:
            return Lf->dev_known;
        case FLD_RDEV:
            return Lf->rdev_known;
        case FLD_SIZE:
            return Lf->size_known;
        case FLD_OFFSET:
            return Lf->offset_known;
        case FLD_INODE:
            // An inode number and a protocol name exclude each other, as node_kind holds one of
            // the two kinds.
            return Lf->node_kind == NODE_INODE;
        case FLD_NLINK:
            return Lf->nlink_known;
        case FLD_PROTO:
            return Lf->node_kind == NODE_PROTO && *skip_spaces(Lf->proto);
        case FLD_TCPTPI:
            return Lf->tcp_kind >= 0;
        default:
            return false;
    }
}

// Takes no list, a "?" for help, or a list of letters, and returns the number of unknown letters.
// "0" alone means every field but r, ended by NUL, whereas "p0" goes through the loop and selects
// just the PID with NUL terminators.
int enter_fields(const char* value, int* field_help) {
    if (!value || *value == '-' || *value == '+' || std::strcmp(value, "0") == 0) {
        // The raw device has to be asked for by its letter. Selecting the terminator's row here
        // changes nothing by itself; Terminator is switched below, for the value "0".
        for (int i = 0; FieldSel[i].id != ' '; i++)
            if (i != FLD_RDEV) select_row(FieldSel[i]);
        FsvFlagX = 1;
        if (value && std::strcmp(value, "0") == 0) Terminator = '\0';
        Ffield = 1;
        return 0;
    }
    if (std::strcmp(value, "?") == 0) {
        *field_help = 1;
        return 0;
    }
    // An unknown letter doesn't stop the scan, so one call reports them all and the valid letters
    // still take effect. A blank in the list meets the table's end row and counts as unknown.
    int errors = 0;
    for (const char* cp = value; *cp; cp++) {
        int i = 0;
        while (FieldSel[i].id != ' ' && FieldSel[i].id != *cp) i++;
        if (FieldSel[i].id == ' ') {
            const char letter[2] = {*cp, '\0'};
            std::fprintf(stderr, "%s: unknown field: ", Pn);
            safestrprt(letter, stderr, SAFE_NEWLINE);
            errors++;
            continue;
        }
        select_row(FieldSel[i]);
        // Asking for G by its letter also asks for flags that are all zero.
        if (i == FLD_FG) FsvFlagX = 1;
        if (i == FLD_TERM) Terminator = '\0';
    }
    Ffield = 1;
    return errors;
}

int print_proc_fields() {
    if (!Lp->state) return 0;
    // The first selected file is looked up before anything is written, so a process with none
    // leaves no process set behind.
    lfile* first = Lp->files;
    while (first && !is_file_sel(Lp, first)) first = first->next;
    if (!first) return 0;
    put_process_set();
    // The loop runs on the global Lf because put_file_set and file_field_on read the record from
    // there.
    for (Lf = first; Lf; Lf = Lf->next) {
        if (!is_file_sel(Lp, Lf)) continue;
        // A file that produced no field gets no closing newline, which would otherwise stand as an
        // empty set.
        if (put_file_set() && Terminator == '\0') std::putchar('\n');
    }
    return 1;
}

// The marker ends in a newline even when Terminator is NUL.
void print_field_marker() { std::fputs("m\n", stdout); }

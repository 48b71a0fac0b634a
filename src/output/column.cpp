// The column listing and the per-process print dispatcher.
#include "output/column.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "kernel/file.h"
#include "net/protonames.h"
#include "output/fields.h"
#include "output/json.h"
#include "output/name.h"
#include "output/users.h"
#include "platform/devnum.h"
#include "records/records.h"
#include "select/process.h"
#include "sys/safestr.h"

const char* NiTtl = "NODE-ID";

namespace {

// The process and file whose line is measured or printed, and the pass:
// each thread's own, since the columns can be measured on a thread of
// their own while the walk goes on.
thread_local const lproc* Proc = nullptr;
thread_local const lfile* File = nullptr;
thread_local int Pass = 0;

// The column widths of this thread's measuring or printing.
thread_local int CmdColW;    // COMMAND
thread_local int PidColW;    // PID
thread_local int PpidColW;   // PPID
thread_local int PgidColW;   // PGID
thread_local int UserColW;   // USER
thread_local int FdColW;     // FD, including the mode and lock characters
thread_local int TypeColW;   // TYPE
thread_local int FsColW;     // FILE-ADDR
thread_local int FcColW;     // FCT
thread_local int FgColW;     // FILE-FLAG
thread_local int NiColW;     // NODE-ID
thread_local int DevColW;    // DEVICE
thread_local int SzOffColW;  // SIZE/OFF, SIZE or OFFSET
thread_local int NlColW;     // NLINK
thread_local int NodeColW;   // NODE

// Room for any one formatted value of a line.
constexpr size_t FIELD_BUF = 128;

const char* const UNKNOWN_COMMAND = "(unknown)";

void widen(int* width, size_t len) {
    if (static_cast<int>(len) > *width) *width = static_cast<int>(len);
}

// The columns of the line being printed, up to NAME: gathered here and
// written in one piece, since a line has a dozen of them and a stream call
// for each costs more than its text.
thread_local std::string line;

// Appends `count` spaces (none when it is not positive).
void put_blanks(int count) {
    if (count > 0) line.append(static_cast<size_t>(count), ' ');
}

// The length of `text`, or `max` when it is longer. A loop of its own: the
// texts of the columns are a few bytes each, two passes measure and print
// several per line, and a library call costs more than such a scan.
size_t short_length(const char* text, size_t max = SIZE_MAX) {
    size_t len = 0;
    while (len < max && text[len]) ++len;
    return len;
}

// Appends " %*.*s" of `text` (`len` bytes) and `width`: a space, then the
// text cut to the width and right-justified in it. The line grows once, by
// blanks that the text then covers at their end: a dozen columns a line
// make this the commonest append.
void put_right(const char* text, size_t len, int width) {
    const size_t room = static_cast<size_t>(std::max(width, 0));
    len = std::min(len, room);
    line.append(1 + room, ' ');
    std::memcpy(line.data() + line.size() - len, text, len);
}

void put_right(const char* text, int width) {
    put_right(text, short_length(text, static_cast<size_t>(std::max(width, 0))), width);
}

// The decimal text of `value` in `buf` (NUL-terminated); its length.
size_t decimal(char* buf, size_t size, long long value) {
    auto r = std::to_chars(buf, buf + size - 1, value);
    *r.ptr = '\0';
    return static_cast<size_t>(r.ptr - buf);
}

// One column after COMMAND: measured, or printed right-justified and cut to
// its width after one space.
void column(int* width, const char* text) {
    if (Pass)
        put_right(text, *width);
    else
        widen(width, short_length(text));
}

// What safe_column last measured or rendered for one column whose text
// is mostly the same from line to line (the user name of a process): the
// text, its escaped length, and in the printing pass its rendering at the
// width it had.
struct SafeMemo {
    std::string text;
    int pass = -1;
    int width = -1;
    int len = 0;
    std::string rendering;
};

// The same for text from outside the program: unprintable bytes escaped,
// the escaped rendering right-justified and cut to the width. With `memo`,
// a text equal to the one it holds is taken from it.
void safe_column(int* width, const char* text, SafeMemo* memo = nullptr) {
    if (memo && memo->pass == Pass && (!Pass || memo->width == *width) &&
        std::strcmp(memo->text.c_str(), text) == 0) {
        if (Pass)
            line += memo->rendering;
        else
            widen(width, static_cast<size_t>(memo->len));
        return;
    }
    const size_t from = line.size();
    const size_t plain = safestr_plain_length(text, 0);
    if (!text[plain] && !memo) {  // nothing to escape: the text as it is
        if (Pass)
            put_right(text, plain, *width);
        else
            widen(width, plain);
        return;
    }
    int len = text[plain] ? safestrlen(text, 0) : static_cast<int>(plain);
    if (!Pass) {
        widen(width, static_cast<size_t>(len));
    } else {
        line.push_back(' ');
        put_blanks(*width - len);
        safestr_append_n(&line, text, len < *width ? len : *width, 0);
    }
    if (!memo) return;
    memo->text = text;
    memo->pass = Pass;
    memo->width = *width;
    memo->len = len;
    memo->rendering.assign(line, from);
}

void print_header() {
    printf("%-*.*s %*s", CmdColW, CmdColW, "COMMAND", PidColW, "PID");
    if (Fppid) printf(" %*s", PpidColW, "PPID");
    if (Fpgid) printf(" %*s", PgidColW, "PGID");
    printf(" %*s %*s   %*s", UserColW, "USER", FdColW - 2, "FD", TypeColW, "TYPE");
    if (Fsv & FSV_FILE_ADDR) printf(" %*s", FsColW, "FILE-ADDR");
    if (Fsv & FSV_FILE_COUNT) printf(" %*s", FcColW, "FCT");
    if (Fsv & FSV_FILE_FLAGS) printf(" %*s", FgColW, "FILE-FLAG");
    if (Fsv & FSV_NODE_ID) printf(" %*s", NiColW, NiTtl);
    printf(" %*s", DevColW, "DEVICE");
    printf(" %*s", SzOffColW, Foffset ? "OFFSET" : Fsize ? "SIZE" : "SIZE/OFF");
    if (Fnlink) printf(" %*s", NlColW, "NLINK");
    printf(" %*s %s\n", NodeColW, "NODE", "NAME");
}

void command_column(const char* command) {
    if (!command || !*command) command = UNKNOWN_COMMAND;
    if (Pass) {
        safestr_append_n(&line, command, CmdColW, SAFE_SPACE_ESC);
        return;
    }
    int len = safestrlen(command, SAFE_SPACE_ESC);
    if (CmdLim && len > CmdLim) len = CmdLim;
    widen(&CmdColW, static_cast<size_t>(len));
}

void number_column(int* width, long value) {
    char buf[FIELD_BUF];
    size_t len = decimal(buf, sizeof buf, value);
    if (Pass)
        put_right(buf, len, std::max(*width, static_cast<int>(len)));  // " %*ld" never cuts
    else
        widen(width, len);
}

// The columns of the process itself: COMMAND, PID, and PPID and PGID when
// asked for. A process lists up to thousands of files, and these columns
// are the same on every line of it, so each pass measures or renders them
// once a process; print_init forgets what was kept.
struct ProcessColumns {
    const lproc* process = nullptr;
    int pass = -1;
    std::string text;  // the rendering, in the printing pass
    // USER, once it is known to be the same on every line of the process:
    // kept, and in the printing pass its rendering.
    bool user_kept = false;
    std::string user;
};
thread_local ProcessColumns kept_process;
thread_local SafeMemo kept_user;

bool same_process(const ProcessColumns& kept) { return kept.process == Proc && kept.pass == Pass; }

void process_columns() {
    if (same_process(kept_process)) {
        if (Pass) line += kept_process.text;
        return;
    }
    size_t from = line.size();
    command_column(Proc->command);
    number_column(&PidColW, Proc->pid);
    if (Fppid) number_column(&PpidColW, Proc->ppid);
    if (Fpgid) number_column(&PgidColW, Proc->pgid);
    kept_process.process = Proc;
    kept_process.pass = Pass;
    kept_process.text.assign(line, from);
    kept_process.user_kept = false;
}

// USER, after the process columns: `known`, the user's text when the
// caller has it, or else looked up. The name of a user is looked up once a
// process; a user without a password entry is looked up on every line, as
// each lookup warns of it.
void user_column(const char* known = nullptr) {
    if (kept_process.user_kept) {
        if (Pass) line += kept_process.user;
        return;
    }
    const size_t from = line.size();
    int number = 0;
    safe_column(&UserColW, known ? known : printuid(Proc->uid, &number), &kept_user);
    kept_process.user_kept = known || !number || !Futol;
    if (Pass) kept_process.user.assign(line, from);
}

void fd_column() {
    char mode = File->access;
    if (mode == ' ' && File->lock != ' ') mode = '-';
    if (Pass) {
        put_right(File->fd_text, FdColW - 2);
        line.push_back(mode);
        line.push_back(File->lock);
    } else
        widen(&FdColW, short_length(File->fd_text) + 2);
}

void file_struct_columns() {
    char buf[FIELD_BUF];
    if (Fsv & FSV_FILE_ADDR)
        column(&FsColW, (File->fs_values & FSV_FILE_ADDR)
                            ? print_kptr(File->file_addr, buf, sizeof buf)
                            : "");
    if (Fsv & FSV_FILE_COUNT) {
        buf[0] = '\0';
        if (File->fs_values & FSV_FILE_COUNT)
            snprintf(buf, sizeof buf, "%ld", static_cast<long>(File->file_count));
        column(&FcColW, buf);
    }
    if (Fsv & FSV_FILE_FLAGS) {
        const char* flags = "";
        if ((File->fs_values & FSV_FILE_FLAGS) && (FsvFlagX || File->file_flags || File->fd_flags))
            flags = print_fflags(File->file_flags, File->fd_flags);
        column(&FgColW, flags);
    }
    if (Fsv & FSV_NODE_ID)
        column(&NiColW, (File->fs_values & FSV_NODE_ID)
                            ? print_kptr(File->node_id_addr, buf, sizeof buf)
                            : "");
}

void device_column() {
    if (!File->rdev_known && !File->dev_known) {
        // A decoder's text; escaped like every text that may come from outside.
        safe_column(&DevColW, File->dev_text ? File->dev_text : "");
        return;
    }
    char buf[FIELD_BUF];
    uint32_t d = File->rdev_known ? File->rdev : File->dev;
    size_t len = decimal(buf, sizeof buf, static_cast<int>(kdev_major(d)));
    buf[len++] = ',';
    decimal(buf + len, sizeof buf - len, static_cast<int>(kdev_minor(d)));
    column(&DevColW, buf);
}

// The unsigned decimal text of `value` in `buf` ("%llu"); its length.
size_t unsigned_decimal(char* buf, size_t size, unsigned long long value) {
    auto r = std::to_chars(buf, buf + size - 1, value);
    *r.ptr = '\0';
    return static_cast<size_t>(r.ptr - buf);
}

// The offset text: decimal with 0t ("0t%llu"), or hexadecimal ("%#llx")
// once the decimal text is longer than OffDecDig digits allow (the digits
// are compared, not the text with its 0t, so that a huge -o limit cannot
// overflow). Written directly, like the numbers of the other columns.
// Returns its length.
size_t offset_text(char* buf, size_t size) {
    auto offset = static_cast<unsigned long long>(File->offset);
    buf[0] = '0';
    buf[1] = 't';
    size_t digits = unsigned_decimal(buf + 2, size - 2, offset);
    if (!OffDecDig || static_cast<long long>(digits) <= OffDecDig) return 2 + digits;
    if (offset == 0) {  // "%#llx" writes no 0x for zero
        buf[1] = '\0';
        return 1;
    }
    buf[1] = 'x';
    auto r = std::to_chars(buf + 2, buf + size - 1, offset, 16);
    *r.ptr = '\0';
    return static_cast<size_t>(r.ptr - buf);
}

void size_offset_column() {
    char buf[FIELD_BUF];
    size_t len = 0;
    if (File->size_known) {
        // " %*llu": the size never cut.
        len = unsigned_decimal(buf, sizeof buf, static_cast<unsigned long long>(File->size));
        if (Pass)
            put_right(buf, len, std::max(SzOffColW, static_cast<int>(len)));
        else
            widen(&SzOffColW, len);
        return;
    }
    buf[0] = '\0';
    if (File->offset_known) len = offset_text(buf, sizeof buf);
    if (Pass)
        put_right(buf, len, SzOffColW);
    else
        widen(&SzOffColW, len);
}

void nlink_column() {
    char buf[FIELD_BUF];
    buf[0] = '\0';
    if (File->nlink_known) snprintf(buf, sizeof buf, " %ld", static_cast<long>(File->nlink));
    if (Pass)
        put_right(buf, std::max(NlColW, static_cast<int>(strlen(buf))));  // " %*s" never cuts
    else
        widen(&NlColW, strlen(buf));
}

void node_column() {
    char buf[FIELD_BUF];
    const char* text = "";
    if (File->node_kind == NODE_INODE) {
        decimal(buf, sizeof buf, static_cast<long long>(File->inode));  // 32 bits: never negative
        text = buf;
    } else if (File->node_kind == NODE_PROTO) {
        text = File->proto;
    }
    column(&NodeColW, text);
}

void start_widths();

// The columns of the file itself, from FD to NODE.
void file_columns() {
    fd_column();
    column(&TypeColW, File->type_text);
    if (Fsv) file_struct_columns();
    device_column();
    size_offset_column();
    if (Fnlink) nlink_column();
    node_column();
}

// This thread's widths, in the order of the columns.
void each_width(int* (&out)[COLUMN_COUNT]) {
    int* widths[] = {&CmdColW, &PidColW,  &PpidColW,  &PgidColW, &UserColW,
                     &FdColW,  &TypeColW, &FsColW,    &FcColW,   &FgColW,
                     &NiColW,  &DevColW,  &SzOffColW, &NlColW,   &NodeColW};
    static_assert(sizeof widths / sizeof widths[0] == COLUMN_COUNT, "every column");
    for (size_t i = 0; i < COLUMN_COUNT; ++i) out[i] = widths[i];
}

}  // namespace

ColumnWidths column_widths() {
    int* widths[COLUMN_COUNT];
    each_width(widths);
    ColumnWidths out;
    for (size_t i = 0; i < COLUMN_COUNT; ++i) out.width[i] = *widths[i];
    return out;
}

void set_column_widths(const ColumnWidths& in) {
    int* widths[COLUMN_COUNT];
    each_width(widths);
    for (size_t i = 0; i < COLUMN_COUNT; ++i) *widths[i] = in.width[i];
}

void widen_columns(ColumnWidths* into, const ColumnWidths& by) {
    for (size_t i = 0; i < COLUMN_COUNT; ++i)
        into->width[i] = std::max(into->width[i], by.width[i]);
}

ColumnWidths starting_widths() {
    const ColumnWidths saved = column_widths();
    start_widths();
    const ColumnWidths start = column_widths();
    set_column_widths(saved);
    return start;
}

int measure_files(const lproc* lp, const lfile* files) {
    if (!lp->state) return 0;
    Pass = 0;
    Proc = lp;
    kept_process = ProcessColumns();  // a new process may reuse the address of one gone
    int listed = 0;
    for (File = files; File; File = File->next) {
        if (!is_file_sel(lp, File)) continue;
        ++listed;
        process_columns();
        file_columns();
    }
    kept_process = ProcessColumns();
    Proc = nullptr;
    return listed;
}

void measure_user_column(const lproc* lp) {
    if (!lp->state) return;
    Pass = 0;
    Proc = lp;
    // As the measuring pass looked the user up: once a process, or at every
    // line when the user has no password entry (each lookup warns).
    for (int line = 0; line < lp->listed_files; ++line) {
        int number = 0;
        safe_column(&UserColW, printuid(lp->uid, &number), &kept_user);
        if (!number || !Futol) break;
    }
    Proc = nullptr;
}

void print_init() {
    kept_process = ProcessColumns();
    kept_user = SafeMemo();
    PrPass = (Ffield || Fjson || Fterse) ? 1 : 0;
    start_widths();
}

namespace {

void start_widths() {
    CmdColW = 7;
    PidColW = 3;
    PpidColW = 4;
    PgidColW = 4;
    UserColW = 4;
    FdColW = 2;
    TypeColW = 4;
    FsColW = 9;
    FcColW = 3;
    FgColW = 9;
    NiColW = static_cast<int>(strlen(NiTtl));
    DevColW = 6;
    SzOffColW = Fsize ? 4 : Foffset ? 6 : 8;
    NlColW = 5;
    NodeColW = 4;
}

}  // namespace

namespace {

void print_header_once() {
    if (Hdr) return;
    print_header();
    ++Hdr;
}

// Writes `text`, the start of a line up to its NAME, with the NAME of Lf
// and the end of the line: the whole line in one write, NAME included; the
// TCP information, when it follows, is written after it.
void write_with_name(std::string* text) {
    const int pieces = name_append(text);
    const bool tcptpi = name_has_tcptpi();
    if (tcptpi) {
        if (pieces) text->push_back(' ');
    } else {
        text->push_back('\n');
    }
    fwrite_unlocked(text->data(), 1, text->size(), stdout);
    if (tcptpi) print_tcptpi(1);
}

}  // namespace

void print_file() {
    Proc = Lp;
    File = Lf;
    Pass = PrPass;
    if (Pass) print_header_once();
    process_columns();
    user_column();
    file_columns();
    if (Pass) {
        line.push_back(' ');
        write_with_name(&line);
        line.clear();
    }
}

void render_files(const lproc* lp, const lfile* files, const char* user, RenderedLines* out) {
    Pass = 1;
    Proc = lp;
    kept_process = ProcessColumns();  // a new process may reuse the address of one gone
    line.swap(out->text);             // the lines go straight to their buffer
    auto done = [out] {
        line.swap(out->text);
        kept_process = ProcessColumns();
        Proc = nullptr;
    };
    try {
        for (File = files; File; File = File->next) {
            if (!is_file_sel(lp, File)) continue;
            ++out->listed;
            process_columns();
            user_column(user);
            file_columns();
            line.push_back(' ');
            if (!name_append_stored(&line, File)) {
                out->holes.push_back(NameHole{line.size(), *File});
                continue;
            }
            line.push_back('\n');
        }
    } catch (...) {  // no memory: the caller leaves the process to the listing thread
        done();
        throw;
    }
    done();
}

void write_rendered(lproc* lp, RenderedLines* lines) {
    if (lines->listed) print_header_once();
    size_t done = 0;
    std::string piece;
    Lp = lp;
    for (NameHole& hole : lines->holes) {
        piece.assign(lines->text, done, hole.at - done);
        Lf = &hole.file;
        write_with_name(&piece);
        done = hole.at;
    }
    fwrite_unlocked(lines->text.data() + done, 1, lines->text.size() - done, stdout);
}

int print_proc() {
    if (!Lp->state) return 0;
    if (Fterse) {
        for (lfile* lf = Lp->files; lf; lf = lf->next) {
            if (is_file_sel(Lp, lf)) {
                printf("%d\n", Lp->pid);
                return 1;
            }
        }
        return 0;
    }
    if (Fjson) return print_proc_json();
    if (Ffield) return print_proc_fields();
    int listed = 0;
    for (Lf = Lp->files; Lf; Lf = Lf->next) {
        if (!is_file_sel(Lp, Lf)) continue;
        listed = 1;
        print_file();
    }
    return listed;
}

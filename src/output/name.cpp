// The NAME column, the NAME build buffer helper and the flag names.
#include "output/name.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "devices/devtable.h"
#include "kernel/ncache.h"
#include "net/hostport.h"
#include "net/protonames.h"
#include "records/records.h"
#include "sys/safestr.h"

const pff_tab Pff_tab[] = {{0x1, "R"},      {0x2, "W"},       {0x4, "NB"},    {0x8, "AP"},
                           {0x40, "ASYN"},  {0x80, "FSYN"},   {0x1000, "MK"}, {0x2000, "DF"},
                           {0x4000, "LCK"}, {0x8000, "NTTY"}, {0, nullptr}};
const pff_tab Pof_tab[] = {{0x1, "CX"}, {0, nullptr}};

namespace {

// Where the pieces of NAME go: the end of a string, text from outside the
// program either in printable form (for a listing line) or raw (for output
// that escapes it in its own way).
struct NameOut {
    std::string* out;
    bool escape;
    // A text from outside the program (a path, a host, a device name).
    void text(const char* s) {
        if (escape)
            safestr_append(out, s, 0);
        else
            out->append(s);
    }
    // A text of the program's own.
    void own(const char* s) { out->append(s); }
    void own(char c) { out->push_back(c); }
};

// The path part of NAME for file `lf` on a mounted file system (mount_dir
// already written when set). Returns 1 when something was written. The
// name cache lookup reads Lf: a file with a vnode address is only named
// as Lf.
int print_mount_path(NameOut& out, const lfile* lf) {
    if (lf->node_addr) {
        if (NcacheReload) {
            ncache_load();
            NcacheReload = 0;
        }
        char buffer[1024];
        int full = 0;
        const char* path = ncache_lookup(buffer, static_cast<int>(sizeof buffer), &full);
        if (path) {
            if (!*path) return 0;  // the file is the mount point itself
            if (!full || !lf->mount_dir) {
                out.own(" -- ");
            } else if (*path != '/') {
                const char* slash = strrchr(lf->mount_dir, '/');
                if (!slash || slash[1] != '\0') out.own('/');
            }
            out.text(path);
            return 1;
        }
    }
    if (!lf->mount_dev) return 0;
    out.own(lf->mount_dir ? " (" : "(");
    out.text(lf->mount_dev);
    out.own(')');
    return 1;
}

// Whether NAME of `lf` shows its socket ends.
bool has_ends(const lfile* lf) { return lf->local.family || lf->foreign.family; }

// Whether NAME of `lf` shows the name of its device node.
bool names_device(const lfile* lf) {
    return (lf->node_type == N_CHR || lf->node_type == N_BLK) && lf->dev_known && lf->rdev_known;
}

// What print_name_body gives, instead of pieces, for a file whose NAME
// needs more than its record when it is asked for the record's texts alone.
constexpr int NEEDS_CACHES = -1;

// The body of NAME of `lf` before the addition: the stored name, the socket
// ends, the device name, or the mount point with the file's path. Returns
// the number of pieces written. The ends, the device name and the path
// from the name cache read Lf and the caches: a file that shows them is
// only named as Lf, and with `stored_only` such a file gets NEEDS_CACHES
// before anything is written.
int print_name_body(NameOut& out, const lfile* lf, bool stored_only = false) {
    int pieces = 0;
    const bool ends = has_ends(lf);
    if (stored_only && ends) return NEEDS_CACHES;
    if (lf->name && *lf->name) {
        out.text(lf->name);
        pieces = 1;
        if (!ends) return pieces;
    }
    if (ends) {
        if (pieces) out.own(' ');
        if (const char* ends = inaddr_text()) {
            out.text(ends);
            ++pieces;
        }
        return pieces;
    }
    if (names_device(lf)) {
        if (stored_only) return NEEDS_CACHES;
        if (const char* device = devname_text(&lf->dev, &lf->rdev, lf->node_type)) {
            out.text(device);
            return pieces + 1;
        }
    }
    if (!lf->mount_dir && !lf->mount_dev) return pieces;
    if (stored_only && lf->node_addr) return NEEDS_CACHES;  // the path is the name cache's
    if (lf->mount_dir) {
        out.text(lf->mount_dir);
        ++pieces;
    }
    return pieces + print_mount_path(out, lf);
}

// The NAME text of `lf` without the TCP information: the body, then the
// addition. Returns the number of pieces written (or NEEDS_CACHES, see
// print_name_body).
int put_name(NameOut& out, const lfile* lf, bool stored_only = false) {
    int pieces = print_name_body(out, lf, stored_only);
    if (pieces == NEEDS_CACHES) return pieces;
    if (lf->name_addition) {
        if (pieces) out.own(' ');
        out.text(lf->name_addition);
        ++pieces;
    }
    return pieces;
}

// Appends to `out` the names of `value`'s bits from `table`, the first piece
// after `first_sep` and every later one after ","; bits that no entry names
// follow as one hexadecimal number.
// "0x%lx" of `value`, written directly: the field output gives one or two
// per file.
void append_hex(std::string& out, uint32_t value) {
    char number[16] = {'0', 'x'};
    char* end = std::to_chars(number + 2, number + sizeof number, value, 16).ptr;
    out.append(number, static_cast<size_t>(end - number));
}

void append_flags(std::string& out, uint32_t value, const pff_tab* table, const char* first_sep) {
    const char* sep = first_sep;
    if (FsvFlagX) {
        out += sep;
        append_hex(out, value);
        return;
    }
    for (const pff_tab* tp = table; tp->name; ++tp) {
        if (!(tp->mask & value)) continue;
        out += sep;
        out += tp->name;
        value &= ~tp->mask;
        sep = ",";
    }
    if (value) {
        out += sep;
        append_hex(out, value);
    }
}

}  // namespace

int name_append(std::string* out) {
    NameOut escaped{out, true};
    return put_name(escaped, Lf);
}

bool name_append_stored(std::string* out, const lfile* lf) {
    if (name_has_tcptpi(lf)) return false;
    NameOut escaped{out, true};
    return put_name(escaped, lf, true) != NEEDS_CACHES;
}

bool name_has_tcptpi(const lfile* lf) {
    return !Ffield && Ftcptpi &&
           (lf->tcp_kind >= 0 || ((Ftcptpi & 1) && (lf->recv_queue_known || lf->send_queue_known)));
}

bool name_has_tcptpi() { return name_has_tcptpi(Lf); }

void printname(int nl) {
    static std::string text;  // reused: a listing prints one per file
    text.clear();
    int pieces = name_append(&text);
    if (name_has_tcptpi()) {
        if (pieces) text.push_back(' ');
        fwrite_unlocked(text.data(), 1, text.size(), stdout);
        print_tcptpi(1);
        return;
    }
    if (nl) text.push_back('\n');
    fwrite_unlocked(text.data(), 1, text.size(), stdout);
}

void name_text(std::string* out) {
    NameOut raw{out, false};
    put_name(raw, Lf);
}

char* endnm(int* remaining) {
    size_t len = strlen(Namech);
    *remaining = Namechl - static_cast<int>(len);
    return Namech + len;
}

namespace {

// The buffer of print_fflags' text, released when its thread ends (the
// lines of a listing may be rendered on threads that end with the pass).
struct FlagText {
    char* text = nullptr;
    int size = 0;
    ~FlagText() { free(text); }
};

}  // namespace

char* print_fflags(uint32_t file_flags, uint32_t fd_flags) {
    // Each thread's own: the columns may be measured and rendered on
    // threads of their own.
    thread_local FlagText buffer;
    thread_local std::string text;  // reused, so formatting allocates only to grow
    text.clear();
    append_flags(text, file_flags, Pff_tab, "");
    append_flags(text, fd_flags, Pof_tab, ";");
    alloc_fflbuf(&buffer.text, &buffer.size, static_cast<int>(text.size()));
    memcpy(buffer.text, text.c_str(), text.size() + 1);
    return buffer.text;
}

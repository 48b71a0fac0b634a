// Process and open-file records and their operations.
#include "records/records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/driver.h"
#include "app/settings.h"
#include "select/fd.h"
#include "select/netaddr.h"
#include "sys/safestr.h"

lproc* Lproc = nullptr;
int Nlproc = 0;
lproc* Lp = nullptr;
lfile* Lf = nullptr;
lfile* Plf = nullptr;
char* Namech = nullptr;
int Namechl = 0;
int Ntype = 0;

namespace {

// The process record array grows by this many records.
constexpr int LPROCINCR = 128;
int Lproc_capacity = 0;

// File records come from blocks of LFILE_BLOCK: a listing holds one per
// open file, and a block costs one allocation where each record would cost
// its own. Released records wait on a free list for the next ones.
constexpr size_t LFILE_BLOCK = 1024;
lfile* Lfile_free = nullptr;

// The texts of file records (device text, name, name addition) come from
// chunks of memory handed out in order, since every open file of a listing
// has one or two of them and the walk keeps them only until it packs the
// records of its process. A text is released by its record; once no text
// is held, the chunks are used again from their start. Chunks double in
// size, so that a huge process takes few of them, and all but the first go
// back to the system when the texts are used again.
class TextArena {
public:
    // A copy of the pieces joined, NUL-terminated; null when memory runs out.
    char* join(const char* a, size_t la, const char* b = nullptr, size_t lb = 0,
               const char* c = nullptr, size_t lc = 0) {
        char* text = take(la + lb + lc + 1);
        if (!text) return nullptr;
        char* out = text;
        for (auto [p, n] : {std::pair{a, la}, std::pair{b, lb}, std::pair{c, lc}}) {
            if (!n) continue;
            memcpy(out, p, n);
            out += n;
        }
        *out = '\0';
        ++held_;
        return text;
    }
    // Releases a text of a record: one of this arena's, or one of the heap.
    void release(char* text) {
        if (!text) return;
        if (!owns(text)) {
            free(text);
            return;
        }
        if (--held_ == 0) restart();
    }

private:
    struct Chunk {
        Chunk* older;
        size_t size;  // of the bytes after the header
        char* bytes() { return reinterpret_cast<char*>(this + 1); }
    };
    static constexpr size_t FIRST_CHUNK = 64 * 1024 - sizeof(Chunk);

    bool owns(const char* text) const {
        const auto at = reinterpret_cast<uintptr_t>(text);
        for (Chunk* c = newest_; c; c = c->older) {
            const auto base = reinterpret_cast<uintptr_t>(c->bytes());
            if (at >= base && at - base < c->size) return true;
        }
        return false;
    }
    char* take(size_t n) {
        if (!newest_ || newest_->size - used_ < n) {
            size_t size = newest_ ? newest_->size * 2 : FIRST_CHUNK;
            if (size < n) size = n;
            auto* chunk = static_cast<Chunk*>(malloc(sizeof(Chunk) + size));
            if (!chunk) return nullptr;
            chunk->older = newest_;
            chunk->size = size;
            newest_ = chunk;
            used_ = 0;
        }
        char* text = newest_->bytes() + used_;
        used_ += n;
        return text;
    }
    // Every text is released: only the first chunk is kept.
    void restart() {
        while (newest_ && (newest_->older || newest_->size != FIRST_CHUNK)) {
            Chunk* older = newest_->older;
            free(newest_);
            newest_ = older;
        }
        used_ = 0;
    }

public:
    size_t held() const { return held_; }
    size_t chunk_bytes() const {
        size_t bytes = 0;
        for (Chunk* c = newest_; c; c = c->older) bytes += sizeof(Chunk) + c->size;
        return bytes;
    }

private:
    Chunk* newest_ = nullptr;
    size_t used_ = 0;  // bytes taken from the newest chunk
    size_t held_ = 0;  // texts handed out and not released
};
TextArena Texts;

}  // namespace

void release_file_texts(lfile* lf) {
    Texts.release(lf->dev_text);
    Texts.release(lf->name);
    Texts.release(lf->name_addition);
    lf->dev_text = lf->name = lf->name_addition = nullptr;
}

size_t held_file_texts() { return Texts.held(); }
size_t file_text_bytes() { return Texts.chunk_bytes(); }

lfile* new_lfile() {
    if (!Lfile_free) {
        auto* block = static_cast<lfile*>(malloc(sizeof(lfile) * LFILE_BLOCK));
        if (!block) return nullptr;
        for (size_t i = 0; i < LFILE_BLOCK; ++i) {
            block[i].next = Lfile_free;
            Lfile_free = &block[i];
        }
    }
    lfile* lf = Lfile_free;
    Lfile_free = lf->next;
    return lf;
}

void init_lfile(lfile* lf) {
    memset(lf, 0, sizeof *lf);
    lf->access = lf->lock = ' ';
    lf->tcp_kind = -1;
}

namespace {

// The FD column text of an entry with name `fdname` or number `fdnum`.
void set_fd_text(lfile* lf, const char* fdname, int fdnum) {
    if (fdname) {
        snprintf(lf->fd_text, sizeof lf->fd_text, "%.7s", fdname);
    } else if (fdnum > 9999) {
        snprintf(lf->fd_text, sizeof lf->fd_text, "*%03d", fdnum % 1000);
        unsigned thousands = static_cast<unsigned>(fdnum / 1000);  // below 2^22
        for (int i = 0; i < 3; ++i)
            lf->fd_thousands[i] = static_cast<uint8_t>(thousands >> (8 * i));
    } else if (fdnum >= 0) {
        // "%4d", written directly: every descriptor of every process has one.
        char* t = lf->fd_text;
        int digits = fdnum >= 1000 ? 4 : fdnum >= 100 ? 3 : fdnum >= 10 ? 2 : 1;
        memset(t, ' ', static_cast<size_t>(4 - digits));
        for (int i = 3, v = fdnum; i >= 4 - digits; --i, v /= 10)
            t[i] = static_cast<char>('0' + v % 10);
        t[4] = '\0';
    } else {
        lf->fd_text[0] = '\0';
    }
}

// 1 when the -d list selects the entry; the first matching item decides,
// and an excluding list selects what no item matches.
bool fd_list_selects(const char* fdname, int fdnum) {
    if (fdname)
        while (*fdname == ' ') ++fdname;
    bool matched = false;
    for (const fd_lst* fp = Fdl; fp; fp = fp->next) {
        if (fdname ? (fp->fd_name && strcmp(fp->fd_name, fdname) == 0)
                   : (fdnum >= fp->fd_low && fdnum <= fp->fd_high)) {
            matched = true;
            break;
        }
    }
    return FdlTy == 1 ? !matched : matched;
}

// Stores a heap copy of a non-empty `text` in *slot, releasing the old one;
// `failure` is the message format (program name, PID) when memory runs out.
void store_text(char** slot, const char* text, const char* failure) {
    if (!text || !*text) return;
    char* copy = Texts.join(text, strlen(text));
    if (!copy) {
        fprintf(stderr, failure, Pn, Lp ? Lp->pid : 0);
        safestrprt(text, stderr, 1);
        Exit(1);
    }
    Texts.release(*slot);
    *slot = copy;
}

void set_end(inaddr* end, const uint8_t* addr, int port, int family) {
    if (!addr) {
        end->family = 0;
        return;
    }
    end->family = family;
    memset(end->addr, 0, sizeof end->addr);
    memcpy(end->addr, addr, family == AF_INET6_KERNEL ? 16 : 4);
    end->port = port;
}

}  // namespace

long long fd_number(const lfile* lf) {
    const char* p = lf->fd_text;
    while (*p == ' ') ++p;
    long long thousands = -1;
    if (*p == '*') {
        thousands = lf->fd_thousands[0] | lf->fd_thousands[1] << 8 | lf->fd_thousands[2] << 16;
        ++p;
    }
    if (!*p) return -1;
    long long number = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        number = number * 10 + (*p - '0');
    }
    return thousands >= 0 ? thousands * 1000 + number : number;
}

void alloc_lproc(int pid, int pgid, int ppid, uint32_t uid, const char* command, int state,
                 int sel_kinds) {
    if (!Lproc) {
        Lproc = static_cast<lproc*>(malloc(sizeof(lproc) * LPROCINCR));
        if (!Lproc) {
            fprintf(stderr, "%s: no malloc space for %d local proc structures\n", Pn, LPROCINCR);
            Exit(1);
        }
        Lproc_capacity = LPROCINCR;
    } else if (Nlproc + 1 > Lproc_capacity) {
        int capacity = Lproc_capacity + LPROCINCR;
        auto* grown = static_cast<lproc*>(realloc(Lproc, sizeof(lproc) * capacity));
        if (!grown) {
            fprintf(stderr, "%s: no realloc space for %d local proc structures\n", Pn, capacity);
            Exit(1);
        }
        Lproc = grown;
        Lproc_capacity = capacity;
    }
    Lp = &Lproc[Nlproc++];
    Lp->command = nullptr;
    Lp->sel_kinds = static_cast<uint16_t>(sel_kinds);
    Lp->state = static_cast<uint16_t>(state);
    Lp->pid = pid;
    Lp->pgid = pgid;
    Lp->ppid = ppid;
    Lp->uid = uid;
    Lp->listed_files = 0;
    Lp->files = nullptr;
    Lp->packed = nullptr;
    if (!(Lp->command = mkstrcpy(command, nullptr))) {
        fprintf(stderr, "%s: PID %d, no space for command name: ", Pn, pid);
        safestrprt(command, stderr, 1);
        Exit(1);
    }
}

void alloc_lfile(const char* fdname, int fdnum) {
    if (Lf) {
        release_file_texts(Lf);
    } else if (!(Lf = new_lfile())) {
        fprintf(stderr, "%s: no local file space at PID %d\n", Pn, Lp ? Lp->pid : 0);
        Exit(1);
    }
    init_lfile(Lf);
    set_fd_text(Lf, fdname, fdnum);
    Ntype = N_REGLR;
    if (Namech && Namechl > 0) Namech[0] = '\0';
    Lf->sel_kinds = (Lp && (Lp->state & LP_SELECTED)) ? Lp->sel_kinds : 0;
    if (Fdl && (fdname || fdnum >= 0) && fd_list_selects(fdname, fdnum)) Lf->sel_kinds |= SEL_BY_FD;
}

void link_lfile() {
    Lp->state |= LP_HAS_FILES;
    if (Plf)
        Plf->next = Lf;
    else
        Lp->files = Lf;
    Lf->next = nullptr;
    Plf = Lf;
    if (Fnet && (Lf->sel_kinds & SEL_BY_INET)) Fnet = 2;
    if (Fnfs && (Lf->sel_kinds & SEL_BY_NFS)) Fnfs = 2;
    Lf = nullptr;
}

void free_lfiles(lproc* lp) {
    // Unpacked records borrow their texts from the packed block.
    const bool borrowed = lp->packed != nullptr;
    for (lfile* lf = lp->files; lf;) {
        lfile* next = lf->next;
        if (borrowed) lf->dev_text = lf->name = lf->name_addition = nullptr;
        free_lfile(lf);
        lf = next;
    }
    lp->files = nullptr;
}

void free_lfile_chain(lfile* first, lfile* last) {
    last->next = Lfile_free;
    Lfile_free = first;
}

void free_lproc(lproc* lp) {
    free_lfiles(lp);
    free(lp->packed);
    lp->packed = nullptr;
    free(lp->command);
    lp->command = nullptr;
}

void free_lfile(lfile* lf) {
    if (!lf) return;
    release_file_texts(lf);
    lf->next = Lfile_free;
    Lfile_free = lf;
}

int comppid(const void* a, const void* b) {
    const lproc* pa = *static_cast<const lproc* const*>(a);
    const lproc* pb = *static_cast<const lproc* const*>(b);
    return pa->pid < pb->pid ? -1 : pa->pid > pb->pid ? 1 : 0;
}

void enter_dev_ch(const char* text) {
    store_text(&Lf->dev_text, text, "%s: no more dev_ch space at PID %d: \n");
}

void enter_nm(const char* text) {
    store_text(&Lf->name, text, "%s: no more nm space at PID %d for: ");
}

void add_nma(const char* text, int len) {
    if (!text || len <= 0) return;
    len = static_cast<int>(strnlen(text, static_cast<size_t>(len)));
    const auto n = static_cast<size_t>(len);
    char* joined = Lf->name_addition
                       ? Texts.join(Lf->name_addition, strlen(Lf->name_addition), " ", 1, text, n)
                       : Texts.join(text, n);
    if (!joined) {
        fprintf(stderr, "%s: no name addition space: PID %ld, FD %s", Pn,
                static_cast<long>(Lp ? Lp->pid : 0), Lf->fd_text);
        Exit(1);
    }
    Texts.release(Lf->name_addition);
    Lf->name_addition = joined;
}

void ent_inaddr(const uint8_t* la, int lport, const uint8_t* fa, int fport, int family) {
    set_end(&Lf->local, la, lport, family);
    set_end(&Lf->foreign, fa, fport, family);
    if (!(Selflags & SEL_BY_NETADDR) || !Nwad) return;
    // Both ends are tested: each test marks the entries it matches as found.
    int matched = 0;
    if (fa) matched |= is_nw_addr(Lf->foreign.addr, fport, family);
    if (la) matched |= is_nw_addr(Lf->local.addr, lport, family);
    if (matched) Lf->sel_kinds |= SEL_BY_NETADDR;
}

void alloc_fflbuf(char** buf, int* size, int len) {
    int need = len + 1;
    if (*buf && *size >= need) return;
    auto* grown = static_cast<char*>(realloc(*buf, static_cast<size_t>(need)));
    if (!grown) {
        fprintf(stderr, "%s: no space (%d) for print flags\n", Pn, need);
        Exit(1);
    }
    *buf = grown;
    *size = need;
}

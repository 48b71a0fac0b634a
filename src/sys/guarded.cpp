// Guarded stat, lstat, readlink and directory reads: the calls run in a
// child process that answers requests over two pipes, so that a call that
// blocks in a hung file system costs the parent at most the time limit. The
// child is created by the first call, reused, and stopped after a time-out,
// a pipe failure, between repeat cycles and at exit. A directory is read
// whole by the child, which answers with the lstat results of all its
// entries in a few large replies.
#include "sys/guarded.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/driver.h"
#include "app/settings.h"
#include "platform/worker_threads.h"
#include "records/records.h"
#include "sys/safestr.h"
#include "sys/user_rights.h"

pid_t Cpid = 0;
int Pipes[4] = {-1, -1, -1, -1};
int CtSigs[3] = {0, SIGINT, SIGKILL};
sigjmp_buf Jmp_buf;

namespace {

constexpr int MAX_XFER = 1024;       // largest path and largest result of one exchange
constexpr int MAX_DIR_PATH = 4096;   // largest directory path of a directory read (PATH_MAX)
constexpr size_t BATCH = 64 * 1024;  // largest reply of a directory read, entries only
constexpr size_t NAME_ROOM = 1024;   // longest entry name (FUSE allows 1024 bytes)
constexpr size_t BATCH_REQUEST = 64 * 1024;  // largest request of calls made ahead

enum { REQ_RD = 0, REQ_WR = 1, RSP_RD = 2, RSP_WR = 3 };

// The operations the child makes, by the code sent in a request; the
// directory read, whose reply differs, comes after them.
const guarded_op Ops[] = {dostat, dolstat, doreadlink};
constexpr int NOPS = sizeof(Ops) / sizeof(Ops[0]);
constexpr int OP_READDIR = NOPS;
constexpr int OP_AHEAD = NOPS + 1;  // several calls, answered one after another

// What the child is doing, kept in a page it shares with the parent, so
// that after a time-out the parent can tell which call did not return: the
// directory's own read, or the lstat of the entry named.
struct Progress {
    std::atomic<int32_t> what;  // 0 idle, PR_DIR or PR_ENTRY
    char name[NAME_ROOM + 1];
    std::atomic<int32_t> call;  // the call of a request of calls ahead being made
};
enum { PR_DIR = 1, PR_ENTRY = 2 };
Progress* Shared = nullptr;  // the current child's page, null when there is none
Progress* Note = nullptr;    // where this process notes its progress: the child's page, -O's own
Progress Here;               // the progress of a directory read made in-process (-O)

// The entry whose lstat did not return, as `p` noted it, or "".
std::string stuck_entry(const Progress* p) {
    if (!p || p->what.load(std::memory_order_acquire) != PR_ENTRY) return {};
    return std::string(p->name, strnlen(p->name, NAME_ROOM));
}

// The paths whose readlink timed out in this listing cycle: a later call
// on one of them or below it would wait for the same server, and fails at
// once. Time-outs are rare, and so is more than a few entries here.
std::vector<std::string> Unanswered;

bool unanswered(const char* path) {
    for (const std::string& u : Unanswered) {
        size_t n = u.size();
        if (std::strncmp(path, u.c_str(), n) == 0 &&
            (path[n] == '\0' || path[n] == '/' || u[n - 1] == '/'))
            return true;
    }
    return false;
}

// Whether a call on `path` is made in this process: "/" itself is reached
// with no lookup in any file system (it is the process's root, where the
// walk starts), a readlink of it reads nothing, and a status of it takes
// the root's cached attributes (AT_STATX_DONT_SYNC), as the live source
// takes those of every open file. No file server is asked, so none can hang
// the call.
bool answered_here(const char* path) { return path[0] == '/' && path[1] == '\0'; }

int op_code(guarded_op f) {
    for (int i = 0; i < NOPS; i++)
        if (Ops[i] == f) return i;
    return -1;
}

// Catches SIGALRM with handleint, without restarting interrupted calls, and
// arms the alarm.
void arm(int seconds) {
    struct sigaction sa {};
    sa.sa_handler = handleint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, nullptr);
    alarm(static_cast<unsigned>(seconds));
}

void disarm() {
    alarm(0);
    signal(SIGALRM, SIG_DFL);
}

// Full transfers; false on a short transfer or an error other than EINTR.
template <class Buf, class Op>
bool transfer_full(int fd, Buf* buf, size_t n, Op op) {
    while (n) {
        ssize_t r = op(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool read_full(int fd, void* buf, size_t n) {
    return transfer_full(fd, static_cast<char*>(buf), n, read);
}

bool write_full(int fd, const void* buf, size_t n) {
    return transfer_full(fd, static_cast<const char*>(buf), n, write);
}

// stat or lstat (`flags` AT_SYMLINK_NOFOLLOW) of `path`, relative to the
// directory `dirfd` (or AT_FDCWD), that takes the attributes a
// file system has cached instead of asking its server again: a FUSE or
// network file system whose server stopped answering still gives the
// device, inode and mode of what it has seen. Only a lookup of a name it
// has not seen has to wait (and is bounded by the time limit). Like stat
// and lstat, it does not trigger an automount of the last component.
int stat_cached(int dirfd, const char* path, int flags, struct stat* sb) {
    struct statx sx {};
    if (statx(dirfd, path, flags | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) !=
        0)
        return errno == ENOSYS ? fstatat(dirfd, path, sb, flags) : -1;
    *sb = {};
    sb->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    sb->st_ino = sx.stx_ino;
    sb->st_mode = sx.stx_mode;
    sb->st_nlink = sx.stx_nlink;
    sb->st_uid = sx.stx_uid;
    sb->st_gid = sx.stx_gid;
    sb->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    sb->st_size = static_cast<off_t>(sx.stx_size);
    sb->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    sb->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    sb->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    sb->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    sb->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    return 0;
}

// ---- directory reads ----------------------------------------------------------

// One entry as it travels in a reply: the lstat's device, inode, mode and
// error number, the name's length, then the name (no NUL).
struct Packed {
    uint64_t dev;
    uint64_t ino;
    uint32_t mode;
    int32_t err;
    uint32_t namelen;
};

// Reads one directory: open without following a symbolic link, getdents,
// and the lstat of every entry relative to the directory. Its calls are
// only system calls into buffers it owns, so that -O may leave it by a jump
// from the alarm handler (see close_reader).
struct DirReader {
    int fd = -1;
    alignas(8) char buf[32 * 1024];  // getdents64 records are 8-byte aligned
    long len = 0, pos = 0;
    bool end = false;  // no more entries
    int err = 0;       // why the reading ended early, 0 when it did not
};

void close_reader(DirReader* r) {
    if (r->fd >= 0) close(r->fd);
    r->fd = -1;
}

void note(int what, const char* name) {
    if (!Note) return;
    if (name) {
        size_t n = std::min(std::strlen(name), NAME_ROOM);
        std::memcpy(Note->name, name, n);
        Note->name[n] = '\0';
    }
    Note->what.store(what, std::memory_order_release);
}

// Opens `path`: 0, or -1 with errno.
int open_reader(DirReader* r, const char* path) {
    note(PR_DIR, nullptr);
    r->len = r->pos = 0;
    r->end = false;
    r->err = 0;
    r->fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return r->fd < 0 ? -1 : 0;
}

// Packs the directory's next entries into `out` (room `cap`) until it is
// full or the directory ends, and returns the bytes packed. A directory
// that could not be read further ends with its error in r->err.
long fill_batch(DirReader* r, char* out, size_t cap) {
    size_t used = 0;
    while (!r->end) {
        if (r->pos >= r->len) {
            note(PR_DIR, nullptr);
            long n = syscall(SYS_getdents64, r->fd, r->buf, sizeof r->buf);
            if (n <= 0) {
                r->err = n < 0 ? errno : 0;
                r->end = true;
                break;
            }
            r->len = n;
            r->pos = 0;
        }
        struct linux_dirent64 {
            uint64_t d_ino;
            int64_t d_off;
            unsigned short d_reclen;
            unsigned char d_type;
            char d_name[];
        };
        auto* de = reinterpret_cast<linux_dirent64*>(r->buf + r->pos);
        const char* name = de->d_name;
        size_t nl =
            strnlen(name, static_cast<size_t>(de->d_reclen) - offsetof(linux_dirent64, d_name));
        if (de->d_ino == 0 || nl == 0 || nl > NAME_ROOM || std::strcmp(name, ".") == 0 ||
            std::strcmp(name, "..") == 0) {
            r->pos += de->d_reclen;
            continue;
        }
        if (used + sizeof(Packed) + nl > cap) break;
        Packed p{};
        note(PR_ENTRY, name);
        struct stat sb;
        if (stat_cached(r->fd, name, AT_SYMLINK_NOFOLLOW, &sb) == 0) {
            p.dev = sb.st_dev;
            p.ino = sb.st_ino;
            p.mode = sb.st_mode;
        } else {
            p.err = errno;
        }
        p.namelen = static_cast<uint32_t>(nl);
        std::memcpy(out + used, &p, sizeof p);
        std::memcpy(out + used + sizeof p, name, nl);
        used += sizeof p + nl;
        r->pos += de->d_reclen;
    }
    note(0, nullptr);
    return static_cast<long>(used);
}

// A reply of a directory read: its header, then `bytes` of packed entries.
struct BatchHead {
    int32_t result;  // 0, or -1 when the directory could not be opened or read
    int32_t err;
    int32_t bytes;
    int32_t more;  // 1 when further replies follow
};

// The child's side of a directory read: replies until the directory ends
// or fails. False when a reply could not be written.
bool serve_readdir(int wr, const char* path) {
    static DirReader r;
    static char out[sizeof(BatchHead) + BATCH];
    BatchHead h{};
    if (open_reader(&r, path) < 0) {
        h = {-1, errno, 0, 0};
        note(0, nullptr);
        return write_full(wr, &h, sizeof h);
    }
    for (;;) {
        long n = fill_batch(&r, out + sizeof h, BATCH);
        h = {r.err ? -1 : 0, r.err, static_cast<int32_t>(n), r.end ? 0 : 1};
        std::memcpy(out, &h, sizeof h);
        if (!write_full(wr, out, sizeof h + static_cast<size_t>(h.bytes))) {
            close_reader(&r);
            return false;
        }
        if (!h.more) break;
    }
    close_reader(&r);
    return true;
}

// Hands the entries of one reply to `each`. False when the reply is not
// well formed.
bool deliver(const char* p, size_t n, const dirent_fn& each) {
    char name[NAME_ROOM + 1];
    while (n) {
        Packed e;
        if (n < sizeof e) return false;
        std::memcpy(&e, p, sizeof e);
        if (e.namelen == 0 || e.namelen > NAME_ROOM || e.namelen > n - sizeof e) return false;
        std::memcpy(name, p + sizeof e, e.namelen);
        name[e.namelen] = '\0';
        if (std::memchr(name, '/', e.namelen) || std::memchr(name, '\0', e.namelen)) return false;
        struct stat sb {};
        sb.st_dev = static_cast<dev_t>(e.dev);
        sb.st_ino = static_cast<ino_t>(e.ino);
        sb.st_mode = static_cast<mode_t>(e.mode);
        each(name, e.err, sb);
        p += sizeof e + e.namelen;
        n -= sizeof e + e.namelen;
    }
    return true;
}

// ---- calls made ahead ---------------------------------------------------------------

// A call of a request of calls made ahead: its operation code, the size of
// its result and its path's length with the NUL, then the path.
struct AheadCall {
    int32_t code;
    int32_t size;
    int32_t plen;
};
// An answer to one: the call's index in the request (-1 ends the answers),
// its result and error number, and `bytes` of its result buffer.
struct AheadAnswer {
    int32_t index;
    int32_t result;
    int32_t err;
    int32_t bytes;
};

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The child's side: makes the calls of `req` (`len` bytes) in turn and
// writes their answers. Answers are held back while they come quickly, and
// written before a call starts once a millisecond has passed since the last
// write, so that the parent's time limit for a call that does not return
// counts from no earlier than that call's start; the call being made is
// noted in the shared page, where the parent finds it after a time-out
// (without the page, each answer is written at once). False when the
// request is not well formed or an answer could not be written.
bool serve_ahead(int wr, const char* req, size_t len) {
    static char out[BATCH + sizeof(AheadAnswer) + MAX_XFER];
    size_t used = 0;
    double written = now_ms();
    auto flush = [&] {
        bool ok = write_full(wr, out, used);
        used = 0;
        written = now_ms();
        return ok;
    };
    size_t at = 0;
    for (int32_t index = 0; at < len; index++) {
        AheadCall c;
        if (len - at < sizeof c) return false;
        std::memcpy(&c, req + at, sizeof c);
        at += sizeof c;
        if (c.code < 0 || c.code >= NOPS || c.size < 1 || c.size > MAX_XFER || c.plen < 1 ||
            c.plen > MAX_XFER || static_cast<size_t>(c.plen) > len - at || req[at + c.plen - 1])
            return false;
        const char* path = req + at;
        at += static_cast<size_t>(c.plen);
        if (used &&
            (!Note || used + sizeof(AheadAnswer) + MAX_XFER > sizeof out ||
             now_ms() - written > 1) &&
            !flush())
            return false;
        if (Note) Note->call.store(index, std::memory_order_release);
        char* buf = out + used + sizeof(AheadAnswer);
        std::memset(buf, 0, static_cast<size_t>(c.size));
        errno = 0;
        AheadAnswer a{index, Ops[c.code](path, buf, c.size), 0, 0};
        a.err = errno;
        if (a.result >= 0)
            a.bytes = Ops[c.code] == doreadlink ? std::min(a.result, c.size) : c.size;
        std::memcpy(out + used, &a, sizeof a);
        used += sizeof a + static_cast<size_t>(a.bytes);
    }
    AheadAnswer end{-1, 0, 0, 0};
    if (used + sizeof end > sizeof out && !flush()) return false;
    std::memcpy(out + used, &end, sizeof end);
    used += sizeof end;
    return flush();
}

// The answers kept by guarded_calls_ahead, by operation code, result size
// and path.
struct Kept {
    int32_t result;
    int32_t err;
    std::string bytes;
};
using AheadKey = std::tuple<int, int, std::string>;
std::map<AheadKey, Kept> Ahead;
// The next call of the current request whose answer is awaited: after a
// time-out, the one that did not return.
size_t AheadNext;

AheadKey key_of(const GuardedCall& c) { return {op_code(c.op), c.size, c.path}; }

// ---- the child -------------------------------------------------------------------

// Makes this new process the guarded-call child: it keeps only its two pipe
// ends and the default signal actions, and gives up every privilege, so
// that what it does from here on for the parent is checked against the
// user's own rights.
void become_child(int rd, int wr) {
    signal(SIGALRM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    close_all_but(rd, wr);
    drop_privileges_for_good();
}

// The child: answers requests until its input ends or a request is bad.
[[noreturn]] void child_loop(int rd, int wr) {
    become_child(rd, wr);
    Note = Shared;
    for (;;) {
        int32_t code, len, size;
        static char path[std::max<size_t>(MAX_DIR_PATH, BATCH_REQUEST)];
        if (!read_full(rd, &code, 4) || !read_full(rd, &len, 4) || len < 1 ||
            len > (code == OP_READDIR ? MAX_DIR_PATH
                   : code == OP_AHEAD ? static_cast<int32_t>(BATCH_REQUEST)
                                      : MAX_XFER) ||
            !read_full(rd, path, static_cast<size_t>(len)) || !read_full(rd, &size, 4) ||
            size < 1 || size > MAX_XFER || code < 0 || code > OP_AHEAD)
            _exit(0);
        if (code == OP_AHEAD) {
            if (!serve_ahead(wr, path, static_cast<size_t>(len))) _exit(0);
            continue;
        }
        path[len - 1] = '\0';
        if (code == OP_READDIR) {
            if (!serve_readdir(wr, path)) _exit(0);
            continue;
        }
        char rsp[8 + MAX_XFER];
        std::memset(rsp, 0, sizeof rsp);
        errno = 0;
        int32_t result = Ops[code](path, rsp + 8, size);
        int32_t err = errno;
        std::memcpy(rsp, &result, 4);
        std::memcpy(rsp + 4, &err, 4);
        if (!write_full(wr, rsp, 8 + static_cast<size_t>(size))) _exit(0);
    }
}

// Creates the pipes and the child. Fatal on failure.
void start_child() {
    int req[2], rsp[2];
    if (pipe(req) < 0) {
        std::fprintf(stderr, "%s: can't open pipes: %s\n", Pn, std::strerror(errno));
        Exit(1);
    }
    if (pipe(rsp) < 0) {
        int e = errno;
        close(req[0]);
        close(req[1]);
        std::fprintf(stderr, "%s: can't open pipes: %s\n", Pn, std::strerror(e));
        Exit(1);
    }
    Pipes[REQ_RD] = req[0];
    Pipes[REQ_WR] = req[1];
    Pipes[RSP_RD] = rsp[0];
    Pipes[RSP_WR] = rsp[1];
    // Room for several directory replies, so that the child reads ahead
    // while the parent takes in what it sent (best effort).
    fcntl(rsp[0], F_SETPIPE_SZ, 1024 * 1024);
    // A page of its own for each child: one left behind in a hung call
    // may write to its page long after the parent has moved on.
    void* page =
        mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    Shared = page == MAP_FAILED ? nullptr : new (page) Progress{};
    std::fflush(nullptr);   // nothing buffered may be written twice
    stop_worker_threads();  // the child must not inherit a half-held lock
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "%s: can't fork: %s\n", Pn, std::strerror(errno));
        Exit(1);
    }
    if (pid == 0) child_loop(req[0], rsp[1]);
    Cpid = pid;
    close(Pipes[REQ_RD]);
    close(Pipes[RSP_WR]);
    Pipes[REQ_RD] = Pipes[RSP_WR] = -1;
}

bool send_request(int code, const char* path, int size) {
    size_t plen = std::strlen(path) + 1;
    static char req[12 + MAX_DIR_PATH];
    int32_t c = code, l = static_cast<int32_t>(plen), s = size;
    std::memcpy(req, &c, 4);
    std::memcpy(req + 4, &l, 4);
    std::memcpy(req + 8, path, plen);
    std::memcpy(req + 8 + plen, &s, 4);
    return write_full(Pipes[REQ_WR], req, 12 + plen);
}

// One request and its response. False on any short transfer.
bool exchange(int code, const char* path, char* buf, int size, int32_t* result, int32_t* err) {
    if (!send_request(code, path, size)) return false;
    return read_full(Pipes[RSP_RD], result, 4) && read_full(Pipes[RSP_RD], err, 4) &&
           read_full(Pipes[RSP_RD], buf, static_cast<size_t>(size));
}

}  // namespace

int dostat(const char* path, char* buf, int) {
    return stat_cached(AT_FDCWD, path, 0, reinterpret_cast<struct stat*>(buf));
}

int dolstat(const char* path, char* buf, int) {
    return stat_cached(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, reinterpret_cast<struct stat*>(buf));
}

int doreadlink(const char* path, char* buf, int size) {
    return static_cast<int>(readlink(path, buf, static_cast<size_t>(size)));
}

int doinchild(guarded_op func, const char* path, char* buf, int size) {
    if (unanswered(path)) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (!Ahead.empty() && size > 0) {
        auto kept = Ahead.find(AheadKey{op_code(func), size, path});
        if (kept != Ahead.end()) {
            std::memset(buf, 0, static_cast<size_t>(size));
            std::memcpy(buf, kept->second.bytes.data(),
                        std::min(kept->second.bytes.size(), static_cast<size_t>(size)));
            errno = kept->second.err;
            return kept->second.result;
        }
    }
    if (answered_here(path) && op_code(func) >= 0) {
        // With the user's rights, and the buffer cleared as the child's is.
        if (size > 0) std::memset(buf, 0, static_cast<size_t>(size));
        user_fs_rights(true);
        int r = func(path, buf, size);
        int e = errno;
        user_fs_rights(false);
        errno = e;
        return r;
    }
    if (Fovhd) {
        if (sigsetjmp(Jmp_buf, 1)) {
            user_fs_rights(false);
            disarm();
            errno = ETIMEDOUT;
            return -1;
        }
        arm(TmLimit);
        user_fs_rights(true);
        int r = func(path, buf, size);
        int e = errno;
        user_fs_rights(false);
        disarm();
        errno = e;
        return r;
    }
    if (size > MAX_XFER) {
        std::fprintf(stderr, "%s: doinchild error; response buffer too large: %d\n", Pn, size);
        Exit(1);
    }
    volatile int code = op_code(func);
    size_t plen = std::strlen(path) + 1;
    if (code < 0 || size < 1 || plen > static_cast<size_t>(MAX_XFER)) {
        errno = code < 0 || size < 1 ? EINVAL : ENAMETOOLONG;
        return -1;
    }
    // A child that died makes the next write raise SIGPIPE: take it as the
    // short transfer it is.
    struct sigaction ign {
    }, old_pipe{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, &old_pipe);
    if (sigsetjmp(Jmp_buf, 1)) {
        disarm();
        sigaction(SIGPIPE, &old_pipe, nullptr);
        childx();
        errno = ETIMEDOUT;
        return -1;
    }
    if (!Cpid) start_child();
    arm(TmLimit);
    int32_t result = -1, err = 0;
    bool ok = exchange(code, path, buf, size, &result, &err);
    disarm();
    sigaction(SIGPIPE, &old_pipe, nullptr);
    if (!ok) {
        childx();
        errno = ECHILD;
        return -1;
    }
    errno = err;
    return result;
}

namespace {

// A directory read in this process (-O), under the time limit for the
// opening and for each batch of entries.
int readdir_here(const char* path, const dirent_fn& each, std::string* stuck) {
    static DirReader r;
    static char out[BATCH];
    auto finish = [](int err) {
        close_reader(&r);
        Note = nullptr;
        errno = err;
        return err ? -1 : 0;
    };
    Note = &Here;
    note(0, nullptr);
    volatile bool opened = false;
    for (;;) {
        if (sigsetjmp(Jmp_buf, 1)) {
            user_fs_rights(false);
            disarm();
            if (stuck) *stuck = stuck_entry(&Here);
            return finish(ETIMEDOUT);
        }
        arm(TmLimit);
        user_fs_rights(true);
        long n = opened ? fill_batch(&r, out, BATCH) : open_reader(&r, path);
        int e = errno;
        user_fs_rights(false);
        disarm();
        if (n < 0) return finish(e);
        if (opened) {
            deliver(out, static_cast<size_t>(n), each);
            if (r.end) return finish(r.err);
        }
        opened = true;
    }
}

}  // namespace

int readdirsafely(const char* path, const dirent_fn& each, std::string* stuck) {
    if (stuck) stuck->clear();
    if (Fblock || unanswered(path)) {
        errno = Fblock ? EAGAIN : ETIMEDOUT;
        return -1;
    }
    if (std::strlen(path) >= static_cast<size_t>(MAX_DIR_PATH)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (Fovhd) return readdir_here(path, each, stuck);
    static char in[BATCH];
    struct sigaction ign {
    }, old_pipe{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, &old_pipe);
    if (!Cpid) start_child();
    volatile bool sent = false;
    for (;;) {
        // Each reply has the whole time limit; the entries are taken in
        // with the alarm off.
        if (sigsetjmp(Jmp_buf, 1)) {
            disarm();
            sigaction(SIGPIPE, &old_pipe, nullptr);
            if (stuck) *stuck = stuck_entry(Shared);
            childx();
            errno = ETIMEDOUT;
            return -1;
        }
        arm(TmLimit);
        BatchHead h{};
        bool ok = (sent || send_request(OP_READDIR, path, 1)) &&
                  read_full(Pipes[RSP_RD], &h, sizeof h) && h.bytes >= 0 &&
                  static_cast<size_t>(h.bytes) <= BATCH &&
                  read_full(Pipes[RSP_RD], in, static_cast<size_t>(h.bytes));
        disarm();
        sent = true;
        if (!ok || !deliver(in, static_cast<size_t>(h.bytes), each)) break;
        if (h.result != 0 || !h.more) {
            sigaction(SIGPIPE, &old_pipe, nullptr);
            errno = h.result != 0 ? (h.err > 0 ? h.err : EIO) : 0;
            return h.result != 0 ? -1 : 0;
        }
    }
    sigaction(SIGPIPE, &old_pipe, nullptr);
    childx();
    errno = ECHILD;
    return -1;
}

namespace {

// Sends the calls todo[from..to) in one request and keeps their answers.
// False when the exchange did not end well: after a time-out (the call
// that did not return is kept as having timed out) or a failure of the
// child or a pipe; the child is then stopped.
bool exchange_ahead(const std::vector<const GuardedCall*>& todo, size_t from, size_t to) {
    // The request: its code, the length of the calls, the calls, and a
    // result size that the calls carry each for themselves.
    std::string req(8, '\0');
    for (size_t i = from; i < to; i++) {
        AheadCall c{op_code(todo[i]->op), todo[i]->size,
                    static_cast<int32_t>(todo[i]->path.size() + 1)};
        req.append(reinterpret_cast<const char*>(&c), sizeof c);
        req.append(todo[i]->path.c_str(), todo[i]->path.size() + 1);
    }
    int32_t head[2] = {OP_AHEAD, static_cast<int32_t>(req.size() - 8)}, size = 1;
    std::memcpy(&req[0], head, sizeof head);
    req.append(reinterpret_cast<const char*>(&size), sizeof size);

    struct sigaction ign {
    }, old_pipe{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, &old_pipe);
    AheadNext = from;
    if (sigsetjmp(Jmp_buf, 1)) {
        disarm();
        sigaction(SIGPIPE, &old_pipe, nullptr);
        // The call that did not return: the one the child noted, or the
        // first not answered.
        size_t stuck = AheadNext;
        int32_t noted = Shared ? Shared->call.load(std::memory_order_acquire) : 0;
        if (noted > 0) stuck = std::max(stuck, from + static_cast<size_t>(noted));
        if (stuck < to) Ahead[key_of(*todo[stuck])] = Kept{-1, ETIMEDOUT, {}};
        childx();
        return false;
    }
    if (!Cpid) start_child();
    if (Shared) Shared->call.store(0, std::memory_order_release);
    arm(TmLimit);
    static char in[2 * (BATCH + sizeof(AheadAnswer) + MAX_XFER)];
    size_t have = 0;
    bool ok = write_full(Pipes[REQ_WR], req.data(), req.size()), ended = false;
    while (ok && !ended) {
        ssize_t n = read(Pipes[RSP_RD], in + have, sizeof in - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        // An answer that came resets the time limit for the next one.
        alarm(static_cast<unsigned>(TmLimit));
        have += static_cast<size_t>(n);
        size_t at = 0;
        while (ok && !ended && have - at >= sizeof(AheadAnswer)) {
            AheadAnswer a;
            std::memcpy(&a, in + at, sizeof a);
            if (a.index == -1) {
                ended = true;
                ok = AheadNext == to;
                at += sizeof a;
                break;
            }
            if (AheadNext >= to || a.index < 0 ||
                static_cast<size_t>(a.index) != AheadNext - from || a.bytes < 0 ||
                a.bytes > todo[AheadNext]->size || a.result > todo[AheadNext]->size) {
                ok = false;
                break;
            }
            if (have - at < sizeof a + static_cast<size_t>(a.bytes)) break;
            Ahead[key_of(*todo[AheadNext])] = Kept{
                a.result, a.err, std::string(in + at + sizeof a, static_cast<size_t>(a.bytes))};
            AheadNext++;
            at += sizeof a + static_cast<size_t>(a.bytes);
        }
        std::memmove(in, in + at, have - at);
        have -= at;
    }
    disarm();
    sigaction(SIGPIPE, &old_pipe, nullptr);
    if (!ok) childx();
    return ok;
}

}  // namespace

GuardedCall stat_call(const char* path) { return GuardedCall{dostat, path, sizeof(struct stat)}; }

void guarded_calls_ahead(const std::vector<GuardedCall>& calls) {
    Ahead.clear();
    if (Fblock || Fovhd) return;
    // Each call once, and none that would fail at once or is made here.
    std::vector<const GuardedCall*> todo;
    std::set<AheadKey> seen;
    for (const GuardedCall& c : calls) {
        if (op_code(c.op) < 0 || c.size < 1 || c.size > MAX_XFER ||
            c.path.size() + 1 > static_cast<size_t>(MAX_XFER) || unanswered(c.path.c_str()) ||
            answered_here(c.path.c_str()) || !seen.insert(key_of(c)).second)
            continue;
        todo.push_back(&c);
    }
    // As many calls a request as fit in one.
    size_t from = 0;
    while (from < todo.size()) {
        size_t to = from, bytes = 0;
        while (to < todo.size() &&
               bytes + sizeof(AheadCall) + todo[to]->path.size() + 1 <= BATCH_REQUEST)
            bytes += sizeof(AheadCall) + todo[to++]->path.size() + 1;
        if (!exchange_ahead(todo, from, to)) return;
        from = to;
    }
}

void guarded_calls_done() { Ahead.clear(); }

namespace {

int guarded_status(guarded_op op, const char* path, struct stat* statbuf) {
    if (Fblock) {
        if (!Fwarn) {
            std::fprintf(stderr, "%s: avoiding stat(", Pn);
            safestrprt(path, stderr, 0);
            std::fputs("): -b was specified.\n", stderr);
        }
        errno = EAGAIN;
        return 1;
    }
    int r = doinchild(op, path, reinterpret_cast<char*>(statbuf), sizeof(struct stat));
    return r == 0 ? 0 : 1;
}

}  // namespace

int statsafely(const char* path, struct stat* statbuf) {
    return guarded_status(dostat, path, statbuf);
}

int lstatsafely(const char* path, struct stat* statbuf) {
    return guarded_status(dolstat, path, statbuf);
}

int is_readable(const char* path, int warn) {
    if (access(path, R_OK) == 0) return 1;
    if (warn == 1 && !Fwarn) {
        int e = errno;
        std::fprintf(stderr, "%s: WARNING: access ", Pn);
        safestrprt(path, stderr, 0);
        std::fprintf(stderr, ": %s\n", std::strerror(e));
    }
    return 0;
}

void forget_unanswered() { Unanswered.clear(); }

void closePipes() {
    for (int& fd : Pipes) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

namespace {

// A child let go by childx_release(), ending on its own; 0 none.
pid_t Released = 0;

// Waits for child `pid` to end, signalling it when it does not.
void end_child(pid_t pid) {
    int allowance = std::max(TmLimit / 3, 2);
    // Static storage keeps its value across the jump back to the recovery point.
    static int attempt;
    for (attempt = 0; attempt < 3; attempt++) {
        if (sigsetjmp(Jmp_buf, 1)) {
            disarm();
            if (attempt == 2 && !Fwarn)
                std::fprintf(stderr, "%s: WARNING -- child process %d may be hung.\n", Pn,
                             static_cast<int>(pid));
            continue;
        }
        if (CtSigs[attempt]) kill(pid, CtSigs[attempt]);
        arm(allowance);
        pid_t w = waitpid(pid, nullptr, 0);
        int e = errno;
        disarm();
        // Our child ended, or is no longer ours to wait for (and so must not
        // be signalled again: its ID may belong to another process now).
        if (w == pid || (w < 0 && e == ECHILD)) break;
    }
}

// Closes the pipes to the child, which ends it once it has answered every
// request, and forgets its page.
void let_child_go() {
    closePipes();
    if (Shared) munmap(Shared, sizeof(Progress));
    Shared = nullptr;
}

}  // namespace

void start_guarded_child() {
    if (!Cpid && !Fblock && !Fovhd) start_child();
}

void childx() {
    if (Released > 1) end_child(Released);
    Released = 0;
    if (Cpid <= 1) return;
    let_child_go();
    end_child(Cpid);
    Cpid = 0;
}

void childx_release() {
    if (Cpid <= 1) return;
    // One let go before is waited for first: at most one is left ending.
    if (Released > 1) end_child(Released);
    let_child_go();
    Released = Cpid;
    Cpid = 0;
}

// ---- symbolic-link resolution --------------------------------------------------

namespace {

constexpr int MAX_PASSES = 32;
constexpr int LINK_BUF = 1023;

const char* op = nullptr;  // outermost path being resolved, for messages
char** stk = nullptr;      // owned intermediate paths, one per pass
int sx = 0;                // passes made
int ss = 0;                // allocated size of stk

void release_stack(const char* keep) {
    for (int i = 0; i < sx; i++)
        if (stk[i] != keep) std::free(stk[i]);
    std::free(stk);
    stk = nullptr;
    sx = ss = 0;
}

char* fail_resolution() {
    release_stack(nullptr);
    op = nullptr;
    return nullptr;
}

void too_long(const char* path) {
    if (!Fwarn) {
        std::fprintf(stderr, "%s: readlink() path too long: ", Pn);
        safestrprt(op ? op : path, stderr, SAFE_NEWLINE);
    }
}

[[noreturn]] void no_space(const char* s) {
    std::fprintf(stderr, "%s: no Readlink string space for ", Pn);
    safestrprt(s, stderr, SAFE_NEWLINE);
    Exit(1);
}

}  // namespace

namespace {

// The end of the path component that begins at `p` (with its leading slash).
const char* component_end(const char* p) {
    const char* end = std::strchr(*p == '/' ? p + 1 : p, '/');
    return end ? end : p + std::strlen(p);
}

}  // namespace

void readlink_calls(const char* path, std::vector<GuardedCall>* calls) {
    for (const char* p = path; *p;) {
        const char* end = component_end(p);
        size_t plen = static_cast<size_t>(end - path);
        if (plen > LINK_BUF) return;
        calls->push_back(GuardedCall{doreadlink, std::string(path, plen), LINK_BUF});
        p = end;
    }
}

char* Readlink(char* path) {
    if (Fblock) {
        if (!Fwarn) {
            std::fprintf(stderr, "%s: avoiding readlink(", Pn);
            safestrprt(path, stderr, 0);
            std::fputs("): -b was specified.\n", stderr);
        }
        return path;
    }
    if (!op) op = path;
    char res[KMAXPATHLEN + 1];
    size_t rl = 0;
    res[0] = '\0';
    const char* p = path;
    while (*p) {
        const char* end = component_end(p);
        size_t plen = static_cast<size_t>(end - path);
        if (plen > LINK_BUF) {
            too_long(path);
            return fail_resolution();
        }
        char prefix[LINK_BUF + 1];
        std::memcpy(prefix, path, plen);
        prefix[plen] = '\0';
        char target[LINK_BUF + 1];
        bool known = unanswered(prefix);
        int tl = doinchild(doreadlink, prefix, target, LINK_BUF);
        if (tl < 0 && errno == ETIMEDOUT && !known) Unanswered.emplace_back(prefix);
        bool is_link = tl > 0;
        if (is_link) target[tl] = '\0';
        if (is_link && target[0] == '/') {
            std::memcpy(res, target, static_cast<size_t>(tl) + 1);
            rl = static_cast<size_t>(tl);
        } else {
            const char* text = is_link ? target : p;
            size_t tlen = is_link ? static_cast<size_t>(tl) : static_cast<size_t>(end - p);
            bool slash = false;
            if (text[0] != '/') {
                if (rl > 0)
                    slash = res[rl - 1] != '/';
                else
                    slash = is_link && path[0] == '/';
            }
            if (rl + (slash ? 1 : 0) + tlen > KMAXPATHLEN - 2) {
                too_long(path);
                return fail_resolution();
            }
            if (slash) res[rl++] = '/';
            std::memcpy(res + rl, text, tlen);
            rl += tlen;
            res[rl] = '\0';
        }
        p = end;
    }
    if (std::strcmp(res, path) == 0) {
        release_stack(path);
        op = nullptr;
        return path;
    }
    char* copy = mkstrcpy(res, nullptr);
    if (!copy) no_space(res);
    if (sx >= MAX_PASSES) {
        if (!Fwarn) {
            std::fprintf(stderr, "%s: too many (> %d) symbolic links in readlink() path: ", Pn,
                         MAX_PASSES);
            safestrprt(op ? op : path, stderr, SAFE_NEWLINE);
        }
        std::free(copy);
        return fail_resolution();
    }
    if (sx >= ss) {
        int n = ss + MAX_PASSES;
        auto* grown = static_cast<char**>(std::realloc(stk, n * sizeof(char*)));
        if (!grown) no_space(res);
        stk = grown;
        ss = n;
    }
    stk[sx++] = copy;
    return Readlink(copy);
}

// Guarded stat, lstat and readlink: the calls run in a child process that
// answers requests over two pipes, so that a call that blocks in a hung file
// system costs the parent at most the time limit. The child is created by
// the first call, reused, and stopped after a time-out, a pipe failure,
// between repeat cycles and at exit.
#include "sys/guarded.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

constexpr int MAX_XFER = 1024;  // largest path and largest result of one exchange

enum { REQ_RD = 0, REQ_WR = 1, RSP_RD = 2, RSP_WR = 3 };

// The operations the child makes, by the code sent in a request.
const guarded_op Ops[] = {dostat, dolstat, doreadlink};
constexpr int NOPS = sizeof(Ops) / sizeof(Ops[0]);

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

// Closes every descriptor except `keep_a` and `keep_b`.
void close_all_but(int keep_a, int keep_b) {
    int lo = std::min(keep_a, keep_b), hi = std::max(keep_a, keep_b);
    auto close_range_or_loop = [](unsigned first, unsigned last) {
        if (first > last) return;
        if (syscall(SYS_close_range, first, last, 0) == 0) return;
        long top = std::min<long>(static_cast<long>(last), getdtablesize() - 1L);
        for (long fd = first; fd <= top; fd++) close(static_cast<int>(fd));
    };
    if (lo > 0) close_range_or_loop(0, static_cast<unsigned>(lo - 1));
    close_range_or_loop(static_cast<unsigned>(lo + 1), static_cast<unsigned>(hi - 1));
    close_range_or_loop(static_cast<unsigned>(hi + 1), ~0u);
}

// The child: answers requests until its input ends or a request is bad.
[[noreturn]] void child_loop(int rd, int wr) {
    signal(SIGALRM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    close_all_but(rd, wr);
    drop_privileges_for_good();
    for (;;) {
        int32_t code, len, size;
        char path[MAX_XFER];
        if (!read_full(rd, &code, 4) || !read_full(rd, &len, 4) || len < 1 || len > MAX_XFER ||
            !read_full(rd, path, static_cast<size_t>(len)) || !read_full(rd, &size, 4) ||
            size < 1 || size > MAX_XFER || code < 0 || code >= NOPS)
            _exit(0);
        path[len - 1] = '\0';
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
    std::fflush(nullptr);  // nothing buffered may be written twice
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

// One request and its response. False on any short transfer.
bool exchange(int code, const char* path, char* buf, int size, int32_t* result, int32_t* err) {
    size_t plen = std::strlen(path) + 1;
    char req[12 + MAX_XFER];
    int32_t c = code, l = static_cast<int32_t>(plen), s = size;
    std::memcpy(req, &c, 4);
    std::memcpy(req + 4, &l, 4);
    std::memcpy(req + 8, path, plen);
    std::memcpy(req + 8 + plen, &s, 4);
    if (!write_full(Pipes[REQ_WR], req, 12 + plen)) return false;
    return read_full(Pipes[RSP_RD], result, 4) && read_full(Pipes[RSP_RD], err, 4) &&
           read_full(Pipes[RSP_RD], buf, static_cast<size_t>(size));
}

}  // namespace

namespace {

// stat or lstat (`flags` AT_SYMLINK_NOFOLLOW) that takes the attributes a
// file system has cached instead of asking its server again: a FUSE or
// network file system whose server stopped answering still gives the
// device, inode and mode of what it has seen. Only a lookup of a name it
// has not seen has to wait (and is bounded by the time limit).
int stat_cached(const char* path, int flags, struct stat* sb) {
    struct statx sx {};
    if (statx(AT_FDCWD, path, flags | AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &sx) != 0)
        return errno == ENOSYS ? (flags ? lstat(path, sb) : stat(path, sb)) : -1;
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

}  // namespace

int dostat(const char* path, char* buf, int) {
    return stat_cached(path, 0, reinterpret_cast<struct stat*>(buf));
}

int dolstat(const char* path, char* buf, int) {
    return stat_cached(path, AT_SYMLINK_NOFOLLOW, reinterpret_cast<struct stat*>(buf));
}

int doreadlink(const char* path, char* buf, int size) {
    return static_cast<int>(readlink(path, buf, static_cast<size_t>(size)));
}

int doinchild(guarded_op func, const char* path, char* buf, int size) {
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

void closePipes() {
    for (int& fd : Pipes) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void childx() {
    if (Cpid <= 1) return;
    closePipes();
    int allowance = std::max(TmLimit / 3, 2);
    // Static storage keeps its value across the jump back to the recovery point.
    static int attempt;
    for (attempt = 0; attempt < 3; attempt++) {
        if (sigsetjmp(Jmp_buf, 1)) {
            disarm();
            if (attempt == 2 && !Fwarn)
                std::fprintf(stderr, "%s: WARNING -- child process %d may be hung.\n", Pn,
                             static_cast<int>(Cpid));
            continue;
        }
        if (CtSigs[attempt]) kill(Cpid, CtSigs[attempt]);
        arm(allowance);
        pid_t w = waitpid(Cpid, nullptr, 0);
        int e = errno;
        disarm();
        // Our child ended, or is no longer ours to wait for (and so must not
        // be signalled again: its ID may belong to another process now).
        if (w == Cpid || (w < 0 && e == ECHILD)) break;
    }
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
        const char* end = std::strchr(*p == '/' ? p + 1 : p, '/');
        if (!end) end = p + std::strlen(p);
        size_t plen = static_cast<size_t>(end - path);
        if (plen > LINK_BUF) {
            too_long(path);
            return fail_resolution();
        }
        char prefix[LINK_BUF + 1];
        std::memcpy(prefix, path, plen);
        prefix[plen] = '\0';
        char target[LINK_BUF + 1];
        int tl = doinchild(doreadlink, prefix, target, LINK_BUF);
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

// Acting with the real user's rights: giving up privilege in a child for
// good, opening and removing files in such a child, and switching the
// file-system IDs of the calling thread.
#include "sys/user_rights.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/driver.h"
#include "app/settings.h"

bool holds_privilege() {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0) return true;
    return eu != ru || su != ru || eg != rg || sg != rg;
}

void drop_privileges_for_good() {
    // The group first: once the user IDs are given up, the group IDs could
    // no longer be changed.
    gid_t g = getgid();
    uid_t u = getuid();
    if (syscall(SYS_setresgid, g, g, g) != 0 || syscall(SYS_setresuid, u, u, u) != 0) _exit(127);
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0 || eu != u || su != u ||
        eg != g || sg != g)
        _exit(127);
}

// Closes every descriptor except `keep_a` and `keep_b` (which may be the
// same), without allocating: the caller may be a child forked from a
// process with other threads.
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

namespace {

enum class Op : int32_t { OPEN, UNLINK };

// The child's reply: the call's error number (0 on success) and, for an
// open that succeeded, the descriptor.
bool send_reply(int sock, int32_t err, int fd) {
    struct iovec iov {
        &err, sizeof err
    };
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    do n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof err);
}

// The child: nothing of the parent's stays open, every privilege goes,
// then the one call and its reply. Only system calls from here on.
[[noreturn]] void child_call(int sock, Op op, const char* path, int flags, mode_t mode) {
    signal(SIGPIPE, SIG_DFL);
    close_all_but(sock, sock);
    drop_privileges_for_good();
    int fd = -1;
    int32_t err = 0;
    if (op == Op::OPEN) {
        fd = open(path, flags | O_CLOEXEC, mode);
        if (fd < 0) err = errno;
    } else if (unlink(path) != 0) {
        err = errno;
    }
    _exit(send_reply(sock, err, fd) ? 0 : 1);
}

// Waits up to `ms` milliseconds for `fd` to be readable; false on a
// time-out (or a poll that fails).
bool wait_readable(int fd, long ms) {
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(ms));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (spent >= ms) return false;
        ms -= spent;
        start = now;
    }
}

// The reply: the error number and any descriptor passed with it. False
// when the child ended without a whole reply.
bool receive_reply(int sock, int32_t* err, int* fd) {
    struct iovec iov {
        err, sizeof *err
    };
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    *fd = -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            if (*fd < 0)
                *fd = got;
            else
                close(got);  // only one is ever sent
        }
    }
    return n == static_cast<ssize_t>(sizeof *err) && !(msg.msg_flags & MSG_CTRUNC);
}

// Runs one call in an unprivileged child. Returns the descriptor for an
// open, 0 for an unlink, or -1 with errno set.
int call_in_child(Op op, const char* path, int flags, mode_t mode) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(sv[0]);
        close(sv[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        close(sv[0]);
        child_call(sv[1], op, path, flags, mode);
    }
    close(sv[1]);
    int32_t err = 0;
    int fd = -1;
    bool answered = wait_readable(sv[0], TmLimit * 1000L);
    bool whole = answered && receive_reply(sv[0], &err, &fd);
    close(sv[0]);
    if (!answered) {
        // Stuck in a file system that does not answer: abandoned. It is
        // reaped here if it ends at once, or becomes a zombie until exit.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, WNOHANG);
        errno = ETIMEDOUT;
        return -1;
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!whole || (op == Op::OPEN && err == 0 && fd < 0)) {
        if (fd >= 0) close(fd);
        errno = ECHILD;
        return -1;
    }
    if (err != 0) {
        if (fd >= 0) close(fd);
        errno = err;
        return -1;
    }
    return op == Op::OPEN ? fd : 0;
}

}  // namespace

int open_as_user(const char* path, int flags, mode_t mode) {
    if (!holds_privilege()) return open(path, flags | O_CLOEXEC, mode);
    return call_in_child(Op::OPEN, path, flags, mode);
}

int unlink_as_user(const char* path) {
    if (!holds_privilege()) return unlink(path);
    return call_in_child(Op::UNLINK, path, 0, 0);
}

int lstat_as_user(const char* path, struct stat* sb) {
    user_fs_rights(true);
    int r = lstat(path, sb);
    int e = errno;
    user_fs_rights(false);
    errno = e;
    return r;
}

void user_fs_rights(bool on) {
    // setfsuid and setfsgid return the previous ID; asking to change to -1
    // changes nothing and tells the current one.
    if (!on) {
        syscall(SYS_setfsuid, geteuid());
        syscall(SYS_setfsgid, getegid());
        return;
    }
    uid_t u = getuid();
    gid_t g = getgid();
    syscall(SYS_setfsgid, g);
    syscall(SYS_setfsuid, u);
    if (static_cast<uid_t>(syscall(SYS_setfsuid, -1)) != u ||
        static_cast<gid_t>(syscall(SYS_setfsgid, -1)) != g) {
        user_fs_rights(false);
        std::fprintf(stderr, "%s: can't take the real user's file-system rights\n", Pn);
        Exit(1);
    }
}

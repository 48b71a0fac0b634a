#include "platform/live/socket_lookup.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/live/parallel.h"
#include "platform/live/procfs_files.h"

namespace {

// Sockets a thread should have at least, and takes at a time.
constexpr size_t SOCKETS_PER_THREAD = 16;
constexpr size_t SOCKET_CHUNK = 4;

}  // namespace

namespace {

// The queue lengths Linux tells of UNIX-domain socket `dup` (what the
// socket diagnostics tell: the same functions count them); a listening
// socket has none to tell, and its are 0.
bool queues_of(int dup, uint32_t* rqueue, uint32_t* wqueue) {
    int in = 0, out = 0;
    // Both outputs are written only after both calls succeed, so a false return leaves the
    // caller's values as they were.
    if (ioctl(dup, SIOCOUTQ, &out) != 0) return false;
    if (ioctl(dup, SIOCINQ, &in) != 0) {
        if (errno != EINVAL) return false;
        in = 0;  // listening
    }
    *rqueue = (uint32_t)in;
    *wqueue = (uint32_t)out;
    return true;
}

}  // namespace

bool unix_queues(int pidfd, int fd, uint64_t ino, uint32_t* rqueue, uint32_t* wqueue) {
    int dup = pidfd >= 0 && fd >= 0 ? (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0) : -1;
    if (dup < 0) return false;
    int type = 0, domain = 0, protocol = 0;
    bool ok = sock_identity(dup, ino, &type, &domain, &protocol) && domain == AF_UNIX &&
              queues_of(dup, rqueue, wqueue);
    close(dup);
    return ok;
}

// Stops at whichever limit comes first: with `scan` 64 and `enough` 9, a process with 100
// descriptors sets `*more`, and the loop ends at the ninth match or after 64 entries.
int unix_sockets_among_first(int pid, size_t scan, int enough, bool* more) {
    *more = false;
    char dir[64];
    snprintf(dir, sizeof(dir), "/proc/%d/fd", pid);
    std::vector<int> fds;
    if (!list_numeric_entries(AT_FDCWD, dir, &fds)) return 0;
    int pidfd = open_pidfd(pid);
    if (pidfd < 0) return 0;
    *more = fds.size() > scan;
    int found = 0;
    for (size_t i = 0; i < fds.size() && i < scan && found < enough; ++i) {
        char path[96];
        snprintf(path, sizeof(path), "%s/%d", dir, fds[i]);
        std::string target;
        uint64_t ino = 0;
        // The link is read first, so descriptors that are not sockets cost no duplicate, and it
        // supplies the inode the duplicate must match.
        if (!read_proc_link(AT_FDCWD, path, &target) || !bracket_number(target, "socket", &ino))
            continue;
        int dup = (int)syscall(SYS_pidfd_getfd, pidfd, fds[i], 0);
        if (dup < 0) continue;
        int type = 0, domain = 0, protocol = 0;
        if (sock_identity(dup, ino, &type, &domain, &protocol) && domain == AF_UNIX) found++;
        close(dup);
    }
    close(pidfd);
    return found;
}

namespace {

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

// The network namespaces met, by their cookie (which Linux tells of any
// socket without opening the namespace), as their inode: a process's
// sockets are mostly of its own namespace, whose inode the first of them
// tells.
std::mutex cookies_mu;
std::unordered_map<uint64_t, uint64_t> netns_by_cookie;

uint64_t netns_cookie(int dup) {
    uint64_t cookie = 0;
    socklen_t len = sizeof(cookie);
    return getsockopt(dup, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) == 0 ? cookie : 0;
}

uint64_t netns_of_cookie(uint64_t cookie) {
    std::lock_guard<std::mutex> lock(cookies_mu);
    auto known = netns_by_cookie.find(cookie);
    return known == netns_by_cookie.end() ? 0 : known->second;
}

}  // namespace

void identify_socket(int pidfd, uint64_t process_netns, SocketQuery* q) {
    int dup = (int)syscall(SYS_pidfd_getfd, pidfd, q->fd, 0);
    if (dup < 0) return;
    bool ok = sock_identity(dup, q->ino, &q->type, &q->domain, &q->protocol);
    if (ok && q->domain == AF_UNIX && q->queues_wanted)
        q->queues = queues_of(dup, &q->rqueue, &q->wqueue);
    uint64_t cookie = ok ? netns_cookie(dup) : 0;
    if (cookie && process_netns && netns_of_cookie(cookie) == process_netns) {
        q->netns = process_netns;  // the process's own: no descriptor of it is kept
    } else if (ok) {
        int nsfd = -1;
        q->netns = sock_netns(dup, &nsfd);
        if (nsfd >= 0 && q->netns == process_netns)
            close(nsfd);
        else
            q->nsfd = nsfd;
        if (cookie && q->netns) {
            std::lock_guard<std::mutex> lock(cookies_mu);
            netns_by_cookie.emplace(cookie, q->netns);
        }
    }
    if (ok && asked_by_address(*q)) {
        socklen_t slen = sizeof(q->local);
        ok = getsockname(dup, (sockaddr*)&q->local, &slen) == 0 && q->local.ss_family == q->domain;
        slen = sizeof(q->remote);
        if (getpeername(dup, (sockaddr*)&q->remote, &slen) != 0) {
            q->remote = sockaddr_storage{};  // not connected: the remote end is all zero
            q->remote.ss_family = (sa_family_t)q->domain;
        }
    }
    close(dup);
    q->identified = ok;
}

namespace {

void look_up(int nlfd, SocketQuery* q, SockMap* out) {
    if (q->domain == AF_UNIX) {
        q->found = diag_unix_one(nlfd, q->ino, out);
    } else {
        // The scope id names the interface of a link-local IPv6 address, which alone may be
        // ambiguous between interfaces.
        uint32_t ifindex = q->domain == AF_INET6 ? ((sockaddr_in6*)&q->local)->sin6_scope_id : 0;
        q->found = diag_inet_one(nlfd, q->protocol, q->local, q->remote, ifindex, q->ino, out);
    }
}

}  // namespace

int timed_diag_socket() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    timeval tv = {2, 0};
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

bool asked_by_address(const SocketQuery& q) {
    bool inet = q.domain == AF_INET || q.domain == AF_INET6;
    return inet && (q.protocol == IPPROTO_TCP || q.protocol == IPPROTO_UDP ||
                    q.protocol == IPPROTO_UDPLITE);
}

namespace {

// A socket diagnostics socket and a map of the sockets found for each
// worker of a run of lookups; the caller's thread (worker 0) has the
// socket it was given. The workers' own are made at once, or, `lazily`,
// when each first asks.
struct WorkerLookups {
    static constexpr int NOT_MADE = -2;
    std::vector<int> sockets;
    std::vector<SockMap> found;
    WorkerLookups(unsigned extra, int given, bool lazily)
        : sockets(extra + 1, NOT_MADE), found(extra + 1) {
        sockets[0] = given;
        if (!lazily)
            for (unsigned w = 1; w <= extra; ++w) sockets[w] = timed_diag_socket();
    }
    // Worker `w`'s socket; negative when it has none.
    int socket(unsigned w) {
        if (sockets[w] == NOT_MADE) sockets[w] = timed_diag_socket();
        return sockets[w];
    }
    // Closes the workers' sockets and enters what they found into *out
    // (when given).
    void finish(SockMap* out) {
        for (size_t w = 1; w < sockets.size(); ++w)
            if (sockets[w] >= 0) close(sockets[w]);
        if (!out) return;
        for (SockMap& m : found)
            for (auto& [ino, s] : m) out->insert_or_assign(ino, std::move(s));
    }
};

}  // namespace

void identify_sockets(int pidfd, uint64_t process_netns, std::vector<SocketQuery>* queries,
                      const EarlyLookups* asking) {
    unsigned extra = extra_threads_for(queries->size(), SOCKETS_PER_THREAD);
    // A worker's socket is made when it first asks.
    WorkerLookups lookups(extra, asking ? asking->nlfd : -1, true);
    ClaimCounter claims(queries->size(), SOCKET_CHUNK);
    run_workers(extra, [&](unsigned w) {
        size_t b, e;
        while (claims.claim(&b, &e)) {
            for (size_t i = b; i < e; ++i) {
                SocketQuery& q = (*queries)[i];
                identify_socket(pidfd, process_netns, &q);
                if (!asking || !q.identified || q.nsfd >= 0 || !asked_by_address(q)) continue;
                int nl = lookups.socket(w);
                if (nl < 0) continue;  // left to lookup_sockets()
                look_up(nl, &q, &lookups.found[w]);
                q.asked = true;
            }
        }
    });
    lookups.finish(asking ? asking->out : nullptr);
}

void lookup_sockets(int nlfd, bool in_threads, std::vector<SocketQuery>* queries,
                    const std::vector<size_t>& which, SockMap* out,
                    const std::function<void()>& beside) {
    unsigned extra = in_threads ? extra_threads_for(which.size(), SOCKETS_PER_THREAD) : 0;
    if (in_threads && beside && extra == 0 && !which.empty()) extra = 1;
    WorkerLookups lookups(extra, nlfd, false);
    ClaimCounter claims(which.size(), SOCKET_CHUNK);
    run_workers(extra, [&](unsigned w) {
        if (w == 0 && beside) beside();
        // A worker without a socket leaves the requests to the others.
        int nl = lookups.socket(w);
        if (nl < 0) return;
        size_t b, e;
        while (claims.claim(&b, &e))
            for (size_t i = b; i < e; ++i) look_up(nl, &(*queries)[which[i]], &lookups.found[w]);
    });
    lookups.finish(out);
}

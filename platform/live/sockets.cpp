// The live sockets: for each socket inode that a process holds, the kernel
// objects the socket decoder reads, built from what Linux tells about the
// sockets of the process's network namespace (docs/live-mapping.md).
#include "platform/live/sockets.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>

#include "platform/live/arena.h"
#include "platform/live/procfs_files.h"
#include "platform/live/sock_info.h"

using kern::KAddr;

namespace {

// Linux states of a UNIX-domain socket that listens.
constexpr int LINUX_UNIX_LISTEN = 10;
// Linux families without a number of their own in the listing are shown as
// this base plus the Linux number.
constexpr int LINUX_FAMILY_BASE = 256;

// What was built for one socket inode.
struct Built {
    KAddr sock = 0;
    KAddr pcb = 0;
};

// The sockets of one network namespace in the current snapshot.
struct Namespace {
    SockMap socks;
    std::unordered_map<uint64_t, Built> built;
};

// Everything that belongs to one snapshot of the live arena.
struct SocketSnapshot {
    const LiveArena* arena = nullptr;
    KAddr marker = 0;    // a word in the arena's snapshot range...
    uint64_t token = 0;  // ...holding this value while the snapshot lives
    std::unordered_map<std::string, Namespace> spaces;
    std::map<std::tuple<int, int, int>, KAddr> protosws;  // (family, type, protocol)
    std::map<int, KAddr> domains;                         // family
    // The namespace of the process asked about last: a process's sockets
    // are asked for one after another, and its namespace link is read once.
    int last_pid = 0;
    Namespace* last_space = nullptr;
};

SocketSnapshot& current_snapshot(LiveArena& arena) {
    static SocketSnapshot snap;
    static std::mt19937_64 rng{std::random_device{}()};
    uint64_t seen = 0;
    if (snap.arena == &arena && snap.marker &&
        arena.read(snap.marker, &seen, sizeof(seen)) == sizeof(seen) && seen == snap.token)
        return snap;
    // The arena's snapshot objects were dropped (or this is the first call):
    // nothing built before is valid any more.
    snap = SocketSnapshot();
    snap.arena = &arena;
    do snap.token = rng();
    while (!snap.token);
    snap.marker = arena.put(snap.token);
    return snap;
}

std::string own_netns() {
    static std::string own = [] {
        std::string link;
        if (!read_proc_link(AT_FDCWD, "/proc/self/ns/net", &link)) link.clear();
        return link;
    }();
    return own;
}

int diag_socket() { return socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

// A diagnostics socket inside the network namespace of `pid`: the namespace
// is entered only to create the socket, which keeps answering for it after
// this process has gone back to its own. -1 when that is not permitted.
int diag_socket_in(int pid) {
    static bool setns_broken = false;
    static int self_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (setns_broken || self_ns < 0) return -1;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/ns/net", pid);
    int ns = open(path, O_RDONLY | O_CLOEXEC);
    if (ns < 0) return -1;
    int fd = -1;
    if (setns(ns, CLONE_NEWNET) == 0) {
        fd = diag_socket();
        if (setns(self_ns, CLONE_NEWNET) != 0) {
            // Could not return: stop entering namespaces; the socket made
            // there is still right for that namespace.
            setns_broken = true;
        }
    }
    close(ns);
    return fd;
}

Namespace& namespace_by_link(SocketSnapshot& snap, int pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/ns/net", pid);
    std::string key;
    bool known = read_proc_link(AT_FDCWD, path, &key);
    if (!known) key = "pid:" + std::to_string(pid);  // namespace not visible: per process
    auto found = snap.spaces.find(key);
    if (found != snap.spaces.end()) return found->second;
    Namespace& ns = snap.spaces[key];
    int fd = -1;
    if (known) fd = key == own_netns() ? diag_socket() : diag_socket_in(pid);
    int parts = 0;
    if (fd >= 0) {
        parts = diag_collect(fd, &ns.socks);
        close(fd);
    }
    proc_collect(pid, SOCKS_OTHER | (~parts & (SOCKS_INET | SOCKS_UNIX)), &ns.socks);
    return ns;
}

Namespace& namespace_of(SocketSnapshot& snap, int pid) {
    if (snap.last_space && snap.last_pid == pid) return *snap.last_space;
    Namespace& ns = namespace_by_link(snap, pid);
    snap.last_pid = pid;
    snap.last_space = &ns;  // elements of an unordered_map stay where they are
    return ns;
}

int listing_tcp_state(int linux_state) {
    switch (linux_state) {
        case LTCP_CLOSE:
            return 0;
        case LTCP_LISTEN:
            return 1;
        case LTCP_SYN_SENT:
            return 2;
        case LTCP_SYN_RECV:
        case LTCP_NEW_SYN_RECV:
            return 3;
        case LTCP_ESTABLISHED:
            return 4;
        case LTCP_CLOSE_WAIT:
            return 5;
        case LTCP_FIN_WAIT1:
            return 6;
        case LTCP_CLOSING:
            return 7;
        case LTCP_LAST_ACK:
            return 8;
        case LTCP_FIN_WAIT2:
            return 9;
        case LTCP_TIME_WAIT:
            return 10;
        default:
            return 100 + linux_state;  // shown as an unknown state
    }
}

int listing_family(const LiveSock& s) {
    switch (s.linux_family) {
        case AF_UNSPEC:
            return kern::KAF_UNSPEC;
        case AF_UNIX:
            return kern::KAF_UNIX;
        case AF_INET:
            return kern::KAF_INET;
        case AF_INET6:
            return kern::KAF_INET6;
        case AF_IPX:
            return 23;
        case AF_APPLETALK:
            return 16;
        case AF_DECnet:
            return 12;
        case AF_SNA:
            return 11;
        case AF_KEY:
            return 27;  // pseudo_AF_KEY
        case AF_NETLINK:
            if (s.protocol == NETLINK_ROUTE) return kern::KAF_ROUTE;
            break;
    }
    return LINUX_FAMILY_BASE + s.linux_family;
}

KAddr domain_object(LiveArena& arena, SocketSnapshot& snap, int family) {
    auto found = snap.domains.find(family);
    if (found != snap.domains.end()) return found->second;
    kern::domain d{};
    d.dom_family = family;
    return snap.domains[family] = arena.put(d);
}

KAddr protosw_object(LiveArena& arena, SocketSnapshot& snap, int family, int type, int protocol) {
    auto key = std::make_tuple(family, type, protocol);
    auto found = snap.protosws.find(key);
    if (found != snap.protosws.end()) return found->second;
    kern::protosw p{};
    p.pr_type = (int16_t)type;
    p.pr_domain = domain_object(arena, snap, family);
    p.pr_protocol = (int16_t)protocol;
    if (!p.pr_domain) return 0;
    return snap.protosws[key] = arena.put(p);
}

// The bound address of a UNIX-domain socket; an abstract name (which starts
// with a NUL byte) is written with "@" in place of each NUL, as ss does.
kern::sockaddr_un unix_address(const LiveSock& s) {
    kern::sockaddr_un un{};
    std::string path = s.path;
    bool abstract = !path.empty() && path[0] == '\0';
    if (abstract) {
        for (char& c : path)
            if (!c) c = '@';
    } else {
        path = path.c_str();  // a path name ends at its NUL
    }
    size_t len = std::min(path.size(), sizeof(un.sun_path));
    memcpy(un.sun_path, path.data(), len);
    un.sun_len = (uint8_t)(2 + len);
    un.sun_family = kern::KAF_UNIX;
    return un;
}

Built build(LiveArena& arena, SocketSnapshot& snap, Namespace& ns, uint64_t ino);

void build_inet(LiveArena& arena, const LiveSock& s, const Built& b, kern::socket* so) {
    kern::inpcb pcb{};
    pcb.inp_lport = htons((uint16_t)s.lport);
    pcb.inp_fport = htons((uint16_t)s.fport);
    if (s.linux_family == AF_INET6) {
        memcpy(pcb.inp_laddr, s.laddr, 16);
        memcpy(pcb.inp_faddr, s.faddr, 16);
        pcb.inp_vflag = kern::INP_IPV6;
    } else {
        memcpy(pcb.inp_laddr + 12, s.laddr, 4);
        memcpy(pcb.inp_faddr + 12, s.faddr, 4);
        pcb.inp_vflag = kern::INP_IPV4;
    }
    pcb.inp_socket = b.sock;
    if (s.protocol == IPPROTO_TCP) {
        kern::tcpcb tp{};
        tp.t_state = listing_tcp_state(s.state);
        pcb.inp_ppcb = arena.put(tp);
        if (s.state == LTCP_ESTABLISHED || s.state == LTCP_CLOSE_WAIT)
            so->so_state |= kern::SS_ISCONNECTED;
    }
    arena.write(b.pcb, &pcb, sizeof(pcb));
}

void build_unix(LiveArena& arena, SocketSnapshot& snap, Namespace& ns, const LiveSock& s,
                const Built& b, kern::socket* so) {
    kern::unpcb unp{};
    unp.unp_socket = b.sock;
    if (s.has_path) unp.unp_addr = arena.put(unix_address(s));
    if (s.peer && ns.socks.count(s.peer)) {
        unp.unp_conn = build(arena, snap, ns, s.peer).pcb;
        if (unp.unp_conn) so->so_state |= kern::SS_ISCONNECTED;
    }
    arena.write(b.pcb, &unp, sizeof(unp));
}

Built build(LiveArena& arena, SocketSnapshot& snap, Namespace& ns, uint64_t ino) {
    auto done = ns.built.find(ino);
    if (done != ns.built.end()) return done->second;
    const LiveSock& s = ns.socks[ino];
    int family = listing_family(s);

    Built b;
    b.sock = arena.alloc(sizeof(kern::socket));
    if (!b.sock) return b;
    if (s.kind == LiveSock::Inet) b.pcb = arena.alloc(sizeof(kern::inpcb));
    if (s.kind == LiveSock::Unix) b.pcb = arena.alloc(sizeof(kern::unpcb));
    if (family == kern::KAF_ROUTE) b.pcb = arena.alloc(16);  // raw control block, not read
    ns.built[ino] = b;  // before the peer is built, which refers back to it

    kern::socket so{};
    so.so_type = (int16_t)s.type;
    so.so_pcb = b.pcb;
    so.so_proto = protosw_object(arena, snap, family, s.type, s.protocol);
    bool listening =
        (s.kind == LiveSock::Inet && s.protocol == IPPROTO_TCP && s.state == LTCP_LISTEN) ||
        (s.kind == LiveSock::Unix && s.state == LINUX_UNIX_LISTEN);
    // A listener's Linux queue figures count connections, not bytes. Once
    // the peer's FIN has arrived, Linux counts it as one more byte to read.
    uint32_t rqueue = s.rqueue;
    bool fin_received = s.kind == LiveSock::Inet && s.protocol == IPPROTO_TCP &&
                        (s.state == LTCP_CLOSE_WAIT || s.state == LTCP_LAST_ACK ||
                         s.state == LTCP_CLOSING || s.state == LTCP_TIME_WAIT);
    if (fin_received && rqueue > 0) rqueue--;
    so.so_rcv_cc = listening ? 0 : rqueue;
    so.so_snd_cc = listening ? 0 : s.wqueue;
    if (s.shutdown & 1) so.so_state |= kern::SS_CANTRCVMORE;
    if (s.shutdown & 2) so.so_state |= kern::SS_CANTSENDMORE;
    if (b.pcb && s.kind == LiveSock::Inet) build_inet(arena, s, b, &so);
    if (b.pcb && s.kind == LiveSock::Unix) build_unix(arena, snap, ns, s, b, &so);
    arena.write(b.sock, &so, sizeof(so));
    return b;
}

}  // namespace

KAddr live_socket_object(LiveArena& arena, int pid, uint64_t sock_ino) {
    SocketSnapshot& snap = current_snapshot(arena);
    Namespace& ns = namespace_of(snap, pid);
    if (!ns.socks.count(sock_ino)) {
        // No table lists it: an unbound socket, or a family without a table.
        LiveSock s;
        if (!sock_from_protoname(pid, sock_ino, &s)) s = LiveSock();
        ns.socks[sock_ino] = s;
    }
    return build(arena, snap, ns, sock_ino).sock;
}

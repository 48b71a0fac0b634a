// The socket tables of /proc/PID/net, for what the diagnostics interface
// does not cover (raw, ping, netlink and packet sockets) and as the fallback
// when it cannot be asked. They describe the namespace of that process.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/live/procfs_files.h"
#include "platform/live/sock_info.h"

namespace {

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
        if (i > start) w.push_back(line.substr(start, i - start));
    }
    return w;
}

bool hex_number(std::string_view s, unsigned long long* v) {
    std::string t(s);
    if (t.empty()) return false;
    char* end;
    *v = strtoull(t.c_str(), &end, 16);
    return *end == '\0';
}

bool dec_number(std::string_view s, unsigned long long* v) {
    std::string t(s);
    if (t.empty()) return false;
    char* end;
    *v = strtoull(t.c_str(), &end, 10);
    return *end == '\0';
}

// "0100007F:0016": the address words as the kernel printed them (in its own
// byte order, which is this machine's), then the port.
bool inet_endpoint(std::string_view s, size_t alen, uint8_t* addr, uint16_t* port) {
    size_t colon = s.find(':');
    if (colon != alen * 2) return false;
    for (size_t w = 0; w < alen / 4; w++) {
        unsigned long long v;
        if (!hex_number(s.substr(w * 8, 8), &v)) return false;
        uint32_t word = (uint32_t)v;
        memcpy(addr + w * 4, &word, 4);
    }
    unsigned long long p;
    if (!hex_number(s.substr(colon + 1), &p) || p > 0xffff) return false;
    *port = (uint16_t)p;
    return true;
}

void read_table(const std::string& netdir, const char* name, std::string* text) {
    std::string path = netdir + "/" + name;
    if (!read_proc_file(AT_FDCWD, path.c_str(), text)) text->clear();
}

}  // namespace

void parse_proc_inet(std::string_view text, int family, int protocol, int type, SockMap* out) {
    size_t alen = family == AF_INET6 ? 16 : 4;
    for (std::string_view line : text_lines(text)) {
        auto w = words(line);
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (w.size() < 10 || w[0].back() != ':') continue;
        LiveSock s;
        s.kind = LiveSock::Inet;
        s.linux_family = family;
        s.type = type;
        unsigned long long st, inode, q;
        if (!inet_endpoint(w[1], alen, s.laddr, &s.lport) ||
            !inet_endpoint(w[2], alen, s.faddr, &s.fport) || !hex_number(w[3], &st) ||
            !dec_number(w[9], &inode) || !inode)
            continue;
        s.state = (int)st;
        size_t colon = w[4].find(':');
        if (colon != std::string_view::npos) {
            if (hex_number(w[4].substr(0, colon), &q)) s.wqueue = (uint32_t)q;
            if (hex_number(w[4].substr(colon + 1), &q)) s.rqueue = (uint32_t)q;
        }
        // A raw socket's local port field is its protocol number.
        s.protocol = protocol ? protocol : s.lport;
        if (!protocol) s.lport = 0;
        out->emplace(inode, s);
    }
}

void parse_proc_unix(std::string_view text, SockMap* out) {
    for (std::string_view line : text_lines(text)) {
        auto w = words(line);
        // Num RefCount Protocol Flags Type St Inode [Path]
        if (w.size() < 7 || w[0].back() != ':') continue;
        unsigned long long type, st, inode;
        if (!hex_number(w[4], &type) || !hex_number(w[5], &st) || !dec_number(w[6], &inode))
            continue;
        LiveSock s;
        s.kind = LiveSock::Unix;
        s.linux_family = AF_UNIX;
        s.type = (int)type;
        s.state = (int)st;
        if (w.size() > 7) {
            // The path is the rest of the line; an abstract name shows as "@".
            size_t at = line.find(w[7], (size_t)(w[6].data() - line.data()) + w[6].size());
            std::string path(line.substr(at));
            if (!path.empty() && path[0] == '@') path[0] = '\0';
            s.has_path = true;
            s.path = path;
        }
        out->emplace(inode, s);
    }
}

void parse_proc_netlink(std::string_view text, SockMap* out) {
    for (std::string_view line : text_lines(text)) {
        auto w = words(line);
        // sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
        unsigned long long proto, rmem, wmem, inode;
        if (w.size() < 10 || !dec_number(w[1], &proto) || !dec_number(w[4], &rmem) ||
            !dec_number(w[5], &wmem) || !dec_number(w[9], &inode))
            continue;
        LiveSock s;
        s.kind = LiveSock::Netlink;
        s.linux_family = AF_NETLINK;
        s.type = SOCK_RAW;
        s.protocol = (int)proto;
        s.rqueue = (uint32_t)rmem;
        s.wqueue = (uint32_t)wmem;
        out->emplace(inode, s);
    }
}

void parse_proc_packet(std::string_view text, SockMap* out) {
    for (std::string_view line : text_lines(text)) {
        auto w = words(line);
        // sk RefCnt Type Proto Iface R Rmem User Inode
        unsigned long long type, proto, rmem, inode;
        if (w.size() < 9 || !dec_number(w[2], &type) || !hex_number(w[3], &proto) ||
            !dec_number(w[6], &rmem) || !dec_number(w[8], &inode))
            continue;
        LiveSock s;
        s.kind = LiveSock::Packet;
        s.linux_family = AF_PACKET;
        s.type = (int)type;
        s.protocol = (int)proto;
        s.rqueue = (uint32_t)rmem;
        out->emplace(inode, s);
    }
}

void proc_collect(const std::string& netdir, int parts, SockMap* out) {
    std::string text;
    struct InetTable {
        const char* name;
        int part, family, protocol, type;
    };
    static const InetTable tables[] = {
        {"tcp", SOCKS_INET, AF_INET, IPPROTO_TCP, SOCK_STREAM},
        {"tcp6", SOCKS_INET, AF_INET6, IPPROTO_TCP, SOCK_STREAM},
        {"udp", SOCKS_INET, AF_INET, IPPROTO_UDP, SOCK_DGRAM},
        {"udp6", SOCKS_INET, AF_INET6, IPPROTO_UDP, SOCK_DGRAM},
        {"udplite", SOCKS_INET, AF_INET, IPPROTO_UDPLITE, SOCK_DGRAM},
        {"udplite6", SOCKS_INET, AF_INET6, IPPROTO_UDPLITE, SOCK_DGRAM},
        {"raw", SOCKS_OTHER, AF_INET, 0, SOCK_RAW},
        {"raw6", SOCKS_OTHER, AF_INET6, 0, SOCK_RAW},
        {"icmp", SOCKS_OTHER, AF_INET, IPPROTO_ICMP, SOCK_DGRAM},
        {"icmp6", SOCKS_OTHER, AF_INET6, IPPROTO_ICMPV6, SOCK_DGRAM},
    };
    for (const InetTable& t : tables) {
        if (!(parts & t.part)) continue;
        read_table(netdir, t.name, &text);
        parse_proc_inet(text, t.family, t.protocol, t.type, out);
    }
    if (parts & SOCKS_UNIX) {
        read_table(netdir, "unix", &text);
        parse_proc_unix(text, out);
    }
    if (parts & SOCKS_OTHER) {
        read_table(netdir, "netlink", &text);
        parse_proc_netlink(text, out);
        read_table(netdir, "packet", &text);
        parse_proc_packet(text, out);
    }
}

void sock_kind_of_protoname(std::string_view name, LiveSock* out) {
    struct Known {
        const char* name;
        LiveSock::Kind kind;
        int family, type, protocol;
    };
    static const Known known[] = {
        {"TCP", LiveSock::Inet, AF_INET, SOCK_STREAM, IPPROTO_TCP},
        {"TCPv6", LiveSock::Inet, AF_INET6, SOCK_STREAM, IPPROTO_TCP},
        {"UDP", LiveSock::Inet, AF_INET, SOCK_DGRAM, IPPROTO_UDP},
        {"UDPv6", LiveSock::Inet, AF_INET6, SOCK_DGRAM, IPPROTO_UDP},
        {"UDP-Lite", LiveSock::Inet, AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE},
        {"UDPLITEv6", LiveSock::Inet, AF_INET6, SOCK_DGRAM, IPPROTO_UDPLITE},
        {"PING", LiveSock::Inet, AF_INET, SOCK_DGRAM, IPPROTO_ICMP},
        {"PINGv6", LiveSock::Inet, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6},
        {"MPTCP", LiveSock::Inet, AF_INET, SOCK_STREAM, IPPROTO_MPTCP},
        {"MPTCPv6", LiveSock::Inet, AF_INET6, SOCK_STREAM, IPPROTO_MPTCP},
        {"SCTP", LiveSock::Inet, AF_INET, SOCK_STREAM, IPPROTO_SCTP},
        {"SCTPv6", LiveSock::Inet, AF_INET6, SOCK_STREAM, IPPROTO_SCTP},
        {"UNIX", LiveSock::Unix, AF_UNIX, SOCK_STREAM, 0},
        {"UNIX-STREAM", LiveSock::Unix, AF_UNIX, SOCK_STREAM, 0},
        // A netlink socket that is not in the table is unbound, and nothing
        // tells its protocol.
        {"NETLINK", LiveSock::Netlink, AF_NETLINK, SOCK_RAW, -1},
        {"PACKET", LiveSock::Packet, AF_PACKET, SOCK_RAW, 0},
        {"KEY", LiveSock::Other, AF_KEY, SOCK_RAW, 0},
        {"VSOCK", LiveSock::Other, AF_VSOCK, SOCK_STREAM, 0},
        {"XDP", LiveSock::Other, AF_XDP, SOCK_RAW, 0},
        {"ALG", LiveSock::Other, AF_ALG, SOCK_SEQPACKET, 0},
    };
    for (const Known& k : known) {
        if (name != k.name) continue;
        out->kind = k.kind;
        out->linux_family = k.family;
        out->type = k.type;
        out->protocol = k.protocol;
        if (k.protocol == IPPROTO_TCP) out->state = LTCP_CLOSE;
        return;
    }
    out->kind = LiveSock::Other;
    out->linux_family = AF_UNSPEC;
}

bool sock_identity(int dup, uint64_t ino, int* type, int* domain, int* protocol) {
    socklen_t len = sizeof(int);
    bool ok = getsockopt(dup, SOL_SOCKET, SO_TYPE, type, &len) == 0;
    struct stat st;
    ok = ok && fstat(dup, &st) == 0 && st.st_ino == ino;  // a socket's fstat is sockfs's
    len = sizeof(int);
    ok = ok && getsockopt(dup, SOL_SOCKET, SO_DOMAIN, domain, &len) == 0;
    len = sizeof(int);
    return ok && getsockopt(dup, SOL_SOCKET, SO_PROTOCOL, protocol, &len) == 0;
}

uint64_t sock_netns(int dup, int* nsfd) {
    *nsfd = ioctl(dup, SIOCGSKNS);
    struct stat st;
    if (*nsfd >= 0 && fstat(*nsfd, &st) == 0) return st.st_ino;
    if (*nsfd >= 0) close(*nsfd);
    *nsfd = -1;
    return 0;
}

namespace {

// The address and port of `ss` (AF_INET or AF_INET6) into a record's form.
void take_endpoint(const sockaddr_storage& ss, uint8_t* addr, uint16_t* port) {
    if (ss.ss_family == AF_INET) {
        auto* a = (const sockaddr_in*)&ss;
        memcpy(addr, &a->sin_addr, 4);
        *port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* a = (const sockaddr_in6*)&ss;
        memcpy(addr, &a->sin6_addr, 16);
        *port = ntohs(a->sin6_port);
    }
}

// The state and queues of a TCP (or MPTCP) socket, as the diagnostics
// count them: the bytes not yet read (with a FIN that arrived and was not
// read counted as one more, which SIOCINQ leaves out) and not yet
// acknowledged.
void tcp_of_duplicate(int dup, LiveSock* out) {
    tcp_info ti{};
    socklen_t tlen = sizeof(ti);
    out->state =
        getsockopt(dup, IPPROTO_TCP, TCP_INFO, &ti, &tlen) == 0 ? (int)ti.tcpi_state : LTCP_CLOSE;
    int inq = 0, outq = 0;
    if (out->state != LTCP_LISTEN && ioctl(dup, SIOCINQ, &inq) == 0 && inq > 0) {
        bool fin = out->state == LTCP_CLOSE_WAIT || out->state == LTCP_LAST_ACK ||
                   out->state == LTCP_CLOSING || out->state == LTCP_TIME_WAIT;
        out->rqueue = (uint32_t)inq + (fin ? 1 : 0);
    }
    if (out->state != LTCP_LISTEN && ioctl(dup, SIOCOUTQ, &outq) == 0 && outq > 0)
        out->wqueue = (uint32_t)outq;
}

// What a duplicate of the process's descriptor tells about its socket:
// family, type, protocol, bound and peer addresses, and for TCP its state
// and queues. Only socket calls are made on the duplicate (a descriptor
// replaced meanwhile by a file is refused by the first of them), so no file
// system is ever asked. False when the descriptor cannot be had or is not
// socket `ino`.
bool sock_from_duplicate(int pid, int fd, uint64_t ino, LiveSock* out) {
    int pidfd = open_pidfd(pid);
    if (pidfd < 0) return false;
    int dup = (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0);
    close(pidfd);
    if (dup < 0) return false;
    int type = 0, domain = 0, protocol = 0;
    bool ok = sock_identity(dup, ino, &type, &domain, &protocol);
    if (ok) {
        *out = LiveSock();
        out->linux_family = domain;
        out->type = type;
        out->protocol = protocol;
        sockaddr_storage ss{};
        socklen_t slen = sizeof(ss);
        bool named = getsockname(dup, (sockaddr*)&ss, &slen) == 0;
        switch (domain) {
            case AF_INET:
            case AF_INET6: {
                out->kind = LiveSock::Inet;
                if (named) take_endpoint(ss, out->laddr, &out->lport);
                sockaddr_storage peer{};
                socklen_t plen = sizeof(peer);
                if (getpeername(dup, (sockaddr*)&peer, &plen) == 0)
                    take_endpoint(peer, out->faddr, &out->fport);
                if (type == SOCK_STREAM && (protocol == IPPROTO_TCP || protocol == IPPROTO_MPTCP))
                    tcp_of_duplicate(dup, out);
                break;
            }
            case AF_UNIX: {
                out->kind = LiveSock::Unix;
                auto* a = (sockaddr_un*)&ss;
                size_t plen = named && slen > offsetof(sockaddr_un, sun_path)
                                  ? slen - offsetof(sockaddr_un, sun_path)
                                  : 0;
                if (plen) {
                    out->has_path = true;
                    out->path.assign(a->sun_path, plen);
                }
                break;
            }
            case AF_NETLINK:
                out->kind = LiveSock::Netlink;
                break;
            case AF_PACKET:
                out->kind = LiveSock::Packet;
                break;
            default:
                out->kind = LiveSock::Other;
                break;
        }
    }
    close(dup);
    return ok;
}

}  // namespace

bool sock_from_protoname(int pid, int fd_known, uint64_t ino, LiveSock* out) {
    char dir[64];
    snprintf(dir, sizeof(dir), "/proc/%d/fd", pid);
    std::vector<int> fds;
    if (fd_known >= 0)
        fds.push_back(fd_known);
    else if (!list_numeric_entries(AT_FDCWD, dir, &fds))
        return false;
    std::string want = "socket:[" + std::to_string(ino) + "]";
    for (int fd : fds) {
        char path[96];
        snprintf(path, sizeof(path), "/proc/%d/fd/%d", pid, fd);
        std::string target;
        if (!read_proc_link(AT_FDCWD, path, &target) || target != want) continue;
        if (sock_from_duplicate(pid, fd, ino, out)) return true;
        // No duplicate to be had (no permission to trace the process): the
        // socket's protocol name attribute, answered by the socket layer.
        char name[64];
        ssize_t n = getxattr(path, "system.sockprotoname", name, sizeof(name) - 1);
        *out = LiveSock();
        if (n > 0) {
            name[n] = '\0';
            sock_kind_of_protoname(std::string_view(name, strnlen(name, (size_t)n)), out);
        }
        return true;
    }
    return false;
}

// The socket diagnostics netlink interface: one dump per (family, protocol)
// for Internet sockets and one for UNIX-domain sockets.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/live/sock_info.h"

namespace {

// Sends `req`, a dump request when `all`, and reads the answer: a dump to
// its end, or the single message that answers an exact request. Each socket
// message is handed to `each`. A receive timeout on the socket bounds every
// wait.
// A dump is given up between two of its replies once `stop` is set.
template <class Request, class Each>
bool ask(int fd, Request& req, bool all, Each each, const std::atomic<bool>* stop = nullptr) {
    static std::atomic<uint32_t> seq{0};  // requests are sent from several threads
    req.nlh.nlmsg_len = sizeof(req);
    req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.nlh.nlmsg_flags = NLM_F_REQUEST | (all ? NLM_F_DUMP : 0);
    req.nlh.nlmsg_seq = ++seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, sizeof(req), 0, (sockaddr*)&kernel, sizeof(kernel)) < 0) return false;
    std::vector<char> buf(all ? 64 * 1024 : 8 * 1024);
    for (;;) {
        if (stop && stop->load(std::memory_order_relaxed)) return false;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return false;
        int len = (int)n;
        for (nlmsghdr* h = (nlmsghdr*)buf.data(); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != req.nlh.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            each(h);
            if (!all) return true;
        }
    }
}

// Walks the attributes that follow a message body of `body_len` bytes.
template <class Each>
void attributes(nlmsghdr* h, size_t body_len, Each each) {
    int len = (int)h->nlmsg_len - (int)NLMSG_LENGTH(body_len);
    if (len <= 0) return;
    rtattr* a = (rtattr*)((char*)NLMSG_DATA(h) + NLMSG_ALIGN(body_len));
    for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) each(a);
}

// One Internet socket message as a record; 0 for a message that is not
// one socket's (time-wait and request sockets belong to no process).
uint64_t inet_record(nlmsghdr* h, int protocol, LiveSock* s) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return 0;
    const inet_diag_msg* m = (const inet_diag_msg*)NLMSG_DATA(h);
    if (!m->idiag_inode) return 0;
    *s = LiveSock();
    s->kind = LiveSock::Inet;
    s->linux_family = m->idiag_family;
    s->protocol = protocol;
    s->type = protocol == IPPROTO_TCP || protocol == IPPROTO_MPTCP ? SOCK_STREAM : SOCK_DGRAM;
    s->state = m->idiag_state;
    size_t alen = m->idiag_family == AF_INET6 ? 16 : 4;
    memcpy(s->laddr, m->id.idiag_src, alen);
    memcpy(s->faddr, m->id.idiag_dst, alen);
    s->lport = ntohs(m->id.idiag_sport);
    s->fport = ntohs(m->id.idiag_dport);
    s->rqueue = m->idiag_rqueue;
    s->wqueue = m->idiag_wqueue;
    attributes(h, sizeof(inet_diag_msg), [&](rtattr* a) {
        if (a->rta_type == INET_DIAG_SHUTDOWN && RTA_PAYLOAD(a) >= 1)
            s->shutdown = *(uint8_t*)RTA_DATA(a);
    });
    return m->idiag_inode;
}

// One UNIX-domain socket message as a record, with its inode (0 when the
// message is too short).
uint64_t unix_record(nlmsghdr* h, LiveSock* s) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return 0;
    const unix_diag_msg* m = (const unix_diag_msg*)NLMSG_DATA(h);
    *s = LiveSock();
    s->kind = LiveSock::Unix;
    s->linux_family = AF_UNIX;
    s->type = m->udiag_type;
    s->state = m->udiag_state;
    s->peer_known = true;
    attributes(h, sizeof(unix_diag_msg), [&](rtattr* a) {
        size_t n = RTA_PAYLOAD(a);
        switch (a->rta_type) {
            case UNIX_DIAG_NAME:
                s->has_path = n > 0;
                s->path.assign((const char*)RTA_DATA(a), n);
                break;
            case UNIX_DIAG_PEER:
                if (n >= 4) s->peer = *(uint32_t*)RTA_DATA(a);
                break;
            case UNIX_DIAG_RQLEN:
                if (n >= sizeof(unix_diag_rqlen)) {
                    const unix_diag_rqlen* q = (const unix_diag_rqlen*)RTA_DATA(a);
                    s->rqueue = q->udiag_rqueue;
                    s->wqueue = q->udiag_wqueue;
                }
                break;
            case UNIX_DIAG_SHUTDOWN:
                if (n >= 1) s->shutdown = *(uint8_t*)RTA_DATA(a);
                break;
        }
    });
    return m->udiag_ino;
}

// Where the records of a dump go, one by one in the order they come.
using RecordSink = std::function<void(uint64_t ino, LiveSock&& s)>;
RecordSink into(SockMap* out) {
    return [out](uint64_t ino, LiveSock&& s) { out->insert_or_assign(ino, std::move(s)); };
}

bool inet_dump(int fd, int family, int protocol, const RecordSink& put,
               const std::atomic<bool>* stop = nullptr) {
    auto each = [&](nlmsghdr* h) {
        LiveSock s;
        if (uint64_t ino = inet_record(h, protocol, &s)) put(ino, std::move(s));
    };
    if (protocol <= UINT8_MAX) {
        struct {
            nlmsghdr nlh;
            inet_diag_req_v2 r;
        } req{};
        req.r.sdiag_family = (uint8_t)family;
        req.r.sdiag_protocol = (uint8_t)protocol;
        req.r.idiag_states = ~0u;
        return ask(fd, req, true, each, stop);
    }
    // A protocol number past the request's byte (MPTCP) goes in an attribute.
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 r;
        rtattr attr;
        uint32_t protocol;
    } req{};
    req.r.sdiag_family = (uint8_t)family;
    req.r.idiag_states = ~0u;
    req.attr.rta_len = (unsigned short)RTA_LENGTH(sizeof(req.protocol));
    req.attr.rta_type = INET_DIAG_REQ_PROTOCOL;
    req.protocol = (uint32_t)protocol;
    return ask(fd, req, true, each, stop);
}

struct UnixRequest {
    nlmsghdr nlh;
    unix_diag_req r;
};

// A request for every UNIX-domain socket (`ino` 0) or for the one of `ino`.
UnixRequest unix_request(uint32_t ino, bool queues = true) {
    UnixRequest req{};
    req.r.sdiag_family = AF_UNIX;
    req.r.udiag_states = ~0u;
    req.r.udiag_ino = ino;
    req.r.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | (queues ? UDIAG_SHOW_RQLEN : 0);
    req.r.udiag_cookie[0] = req.r.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return req;
}

bool unix_dump_raw(int nlfd, std::string* raw, const std::atomic<bool>* stop, bool queues) {
    raw->clear();
    UnixRequest req = unix_request(0, queues);
    return ask(
        nlfd, req, true,
        [&](nlmsghdr* h) {
            // Each message padded to the alignment the walk in
            // unix_records() expects.
            raw->append((const char*)h, h->nlmsg_len);
            raw->resize(NLMSG_ALIGN(raw->size()));
        },
        stop);
}

// Hands each record of a UNIX-domain dump kept as it came (of the inodes
// in `only`, when given) to `put`.
void each_unix_record(const std::string& raw, const std::unordered_set<uint64_t>* only,
                      const RecordSink& put) {
    int len = (int)std::min<size_t>(raw.size(), INT32_MAX);
    for (nlmsghdr* h = (nlmsghdr*)raw.data(); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (only) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
            if (!only->count(((const unix_diag_msg*)NLMSG_DATA(h))->udiag_ino)) continue;
        }
        LiveSock s;
        if (uint64_t ino = unix_record(h, &s)) put(ino, std::move(s));
    }
}

bool unix_dump(int fd, const RecordSink& put, const std::atomic<bool>* stop = nullptr) {
    UnixRequest req = unix_request(0);
    return ask(
        fd, req, true,
        [&](nlmsghdr* h) {
            LiveSock s;
            if (uint64_t ino = unix_record(h, &s)) put(ino, std::move(s));
        },
        stop);
}

bool dump_to(int nlfd, const DiagDump& d, const RecordSink& put, const std::atomic<bool>* stop) {
    return d.family == AF_UNIX ? unix_dump(nlfd, put, stop)
                               : inet_dump(nlfd, d.family, d.protocol, put, stop);
}

// The address and port of an AF_INET or AF_INET6 socket address in the
// request's form.
void endpoint(const sockaddr_storage& ss, __be32* addr, __be16* port) {
    if (ss.ss_family == AF_INET6) {
        const sockaddr_in6* a = (const sockaddr_in6*)&ss;
        memcpy(addr, &a->sin6_addr, 16);
        *port = a->sin6_port;
    } else {
        const sockaddr_in* a = (const sockaddr_in*)&ss;
        memcpy(addr, &a->sin_addr, 4);
        *port = a->sin_port;
    }
}

}  // namespace

bool diag_unix_one(int nlfd, uint64_t ino, SockMap* out) {
    if (!ino || ino > UINT32_MAX) return false;
    UnixRequest req = unix_request((uint32_t)ino);
    bool found = false;
    ask(nlfd, req, false, [&](nlmsghdr* h) {
        LiveSock s;
        if (unix_record(h, &s) != ino) return;
        (*out)[ino] = s;
        found = true;
    });
    return found;
}

bool diag_inet_one(int nlfd, int protocol, const sockaddr_storage& local,
                   const sockaddr_storage& remote, uint32_t ifindex, uint64_t ino, SockMap* out) {
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 r;
    } req{};
    req.r.sdiag_family = (uint8_t)local.ss_family;
    req.r.sdiag_protocol = (uint8_t)protocol;
    req.r.idiag_states = ~0u;
    req.r.id.idiag_if = ifindex;
    req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    bool found = false;
    auto take = [&](nlmsghdr* h) {
        LiveSock s;
        if (inet_record(h, protocol, &s) != ino) return;
        (*out)[ino] = s;
        found = true;
    };
    // TCP looks the source up as the local end. The UDP lookup takes the
    // source as the remote end (the kernel keeps that order for old
    // callers), so it is asked that way first; a socket of another inode
    // answering is not taken.
    bool swapped = protocol != IPPROTO_TCP;
    for (int attempt = 0; attempt < 2 && !found; attempt++, swapped = !swapped) {
        endpoint(swapped ? remote : local, req.r.id.idiag_src, &req.r.id.idiag_sport);
        endpoint(swapped ? local : remote, req.r.id.idiag_dst, &req.r.id.idiag_dport);
        ask(nlfd, req, false, take);
    }
    return found;
}

bool diag_unix_dump_raw(int nlfd, std::string* raw, const std::atomic<bool>* stop, bool queues) {
    return unix_dump_raw(nlfd, raw, stop, queues);
}

void unix_records(const std::string& raw, const std::unordered_set<uint64_t>* only, SockMap* out) {
    if (!only) {
        size_t count = 0;
        int len = (int)std::min<size_t>(raw.size(), INT32_MAX);
        for (nlmsghdr* h = (nlmsghdr*)raw.data(); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) count++;
        out->reserve(out->size() + count);
    }
    each_unix_record(raw, only, into(out));
}

bool diag_mptcp_dump(int nlfd, SockMap* out) {
    bool v4 = inet_dump(nlfd, AF_INET, IPPROTO_MPTCP, into(out));
    bool v6 = inet_dump(nlfd, AF_INET6, IPPROTO_MPTCP, into(out));
    return v4 && v6;
}

std::vector<DiagDump> diag_dumps(int parts) {
    std::vector<DiagDump> dumps;
    if (parts & SOCKS_INET) {
        // TCP and UDP must answer for the Internet part to count; UDP-Lite
        // is often not available and then simply has no sockets.
        for (int family : {AF_INET, AF_INET6}) {
            dumps.push_back({family, IPPROTO_TCP, true});
            dumps.push_back({family, IPPROTO_UDP, true});
            dumps.push_back({family, IPPROTO_UDPLITE, false});
        }
        // Last: Linux lists each MPTCP socket's first TCP subflow under the
        // MPTCP socket's inode, and the MPTCP socket's own record is kept.
        dumps.push_back({AF_INET, IPPROTO_MPTCP, false});
        dumps.push_back({AF_INET6, IPPROTO_MPTCP, false});
    }
    if (parts & SOCKS_UNIX) dumps.push_back({AF_UNIX, 0, true});
    return dumps;
}

bool diag_dump(int nlfd, const DiagDump& d, SockRecords* out, const std::atomic<bool>* stop) {
    return dump_to(
        nlfd, d, [out](uint64_t ino, LiveSock&& s) { out->emplace_back(ino, std::move(s)); }, stop);
}

int diag_answered(const std::vector<DiagDump>& dumps, const std::vector<bool>& ok) {
    int asked = 0, failed = 0;
    for (size_t i = 0; i < dumps.size(); ++i) {
        int part = dumps[i].family == AF_UNIX ? SOCKS_UNIX : SOCKS_INET;
        asked |= part;
        if (dumps[i].required && !ok[i]) failed |= part;
    }
    return asked & ~failed;
}

int diag_collect(int nlfd, int parts, SockMap* out) {
    timeval tv = {2, 0};
    setsockopt(nlfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<DiagDump> dumps = diag_dumps(parts);
    std::vector<bool> ok;
    for (const DiagDump& d : dumps) ok.push_back(dump_to(nlfd, d, into(out), nullptr));
    return diag_answered(dumps, ok);
}

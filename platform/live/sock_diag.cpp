// The socket diagnostics netlink interface: one dump per (family, protocol)
// for Internet sockets and one for UNIX-domain sockets.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "platform/live/sock_info.h"

namespace {

// Sends `req` and reads the dump until its end. Each socket message is
// handed to `each`. A receive timeout on the socket bounds every wait.
template <class Request, class Each>
bool dump(int fd, Request& req, Each each) {
    static uint32_t seq = 0;
    req.nlh.nlmsg_len = sizeof(req);
    req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nlh.nlmsg_seq = ++seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, sizeof(req), 0, (sockaddr*)&kernel, sizeof(kernel)) < 0) return false;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return false;
        int len = (int)n;
        for (nlmsghdr* h = (nlmsghdr*)buf.data(); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != req.nlh.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            each(h);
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

bool inet_dump(int fd, int family, int protocol, SockMap* out) {
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 r;
    } req{};
    req.r.sdiag_family = (uint8_t)family;
    req.r.sdiag_protocol = (uint8_t)protocol;
    req.r.idiag_states = ~0u;
    return dump(fd, req, [&](nlmsghdr* h) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return;
        const inet_diag_msg* m = (const inet_diag_msg*)NLMSG_DATA(h);
        if (!m->idiag_inode) return;  // time-wait and request sockets belong to no process
        LiveSock s;
        s.kind = LiveSock::Inet;
        s.linux_family = m->idiag_family;
        s.protocol = protocol;
        s.type = protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM;
        s.state = m->idiag_state;
        size_t alen = m->idiag_family == AF_INET6 ? 16 : 4;
        memcpy(s.laddr, m->id.idiag_src, alen);
        memcpy(s.faddr, m->id.idiag_dst, alen);
        s.lport = ntohs(m->id.idiag_sport);
        s.fport = ntohs(m->id.idiag_dport);
        s.rqueue = m->idiag_rqueue;
        s.wqueue = m->idiag_wqueue;
        attributes(h, sizeof(inet_diag_msg), [&](rtattr* a) {
            if (a->rta_type == INET_DIAG_SHUTDOWN && RTA_PAYLOAD(a) >= 1)
                s.shutdown = *(uint8_t*)RTA_DATA(a);
        });
        (*out)[m->idiag_inode] = s;
    });
}

bool unix_dump(int fd, SockMap* out) {
    struct {
        nlmsghdr nlh;
        unix_diag_req r;
    } req{};
    req.r.sdiag_family = AF_UNIX;
    req.r.udiag_states = ~0u;
    req.r.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN;
    return dump(fd, req, [&](nlmsghdr* h) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return;
        const unix_diag_msg* m = (const unix_diag_msg*)NLMSG_DATA(h);
        LiveSock s;
        s.kind = LiveSock::Unix;
        s.linux_family = AF_UNIX;
        s.type = m->udiag_type;
        s.state = m->udiag_state;
        s.peer_known = true;
        attributes(h, sizeof(unix_diag_msg), [&](rtattr* a) {
            size_t n = RTA_PAYLOAD(a);
            switch (a->rta_type) {
                case UNIX_DIAG_NAME:
                    s.has_path = n > 0;
                    s.path.assign((const char*)RTA_DATA(a), n);
                    break;
                case UNIX_DIAG_PEER:
                    if (n >= 4) s.peer = *(uint32_t*)RTA_DATA(a);
                    break;
                case UNIX_DIAG_RQLEN:
                    if (n >= sizeof(unix_diag_rqlen)) {
                        const unix_diag_rqlen* q = (const unix_diag_rqlen*)RTA_DATA(a);
                        s.rqueue = q->udiag_rqueue;
                        s.wqueue = q->udiag_wqueue;
                    }
                    break;
                case UNIX_DIAG_SHUTDOWN:
                    if (n >= 1) s.shutdown = *(uint8_t*)RTA_DATA(a);
                    break;
            }
        });
        (*out)[m->udiag_ino] = s;
    });
}

}  // namespace

int diag_collect(int nlfd, SockMap* out) {
    timeval tv = {2, 0};
    setsockopt(nlfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int answered = 0;
    // TCP and UDP must answer for the Internet part to count; UDP-Lite is
    // often not available and then simply has no sockets.
    bool inet = true;
    for (int family : {AF_INET, AF_INET6}) {
        inet &= inet_dump(nlfd, family, IPPROTO_TCP, out);
        inet &= inet_dump(nlfd, family, IPPROTO_UDP, out);
        inet_dump(nlfd, family, IPPROTO_UDPLITE, out);
    }
    if (inet) answered |= SOCKS_INET;
    if (unix_dump(nlfd, out)) answered |= SOCKS_UNIX;
    return answered;
}

// Socket decoding: follows a socket to its protocol switch and domain, then
// decodes the control block of its address family into Lf.
#include "kernel/socket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/settings.h"
#include "kernel/access.h"
#include "kernel/file.h"
#include "net/protonames.h"
#include "records/records.h"
#include "select/names.h"
#include "select/tcpstate.h"
#include "sys/safestr.h"

namespace {

constexpr int IPPROTO_TCP_NUMBER = 6;
// The path taken from a UNIX-domain address whose length byte tells nothing.
constexpr size_t UNIX_PATH_UNTOLD = 103;
constexpr size_t SUN_PATH_IN = sizeof(kern::sockaddr_un::sun_path);

bool any_nonzero(const uint8_t* a, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i]) return true;
    return false;
}

bool is_v4_mapped(const uint8_t* a) {
    return !any_nonzero(a, 10) && a[10] == 0xff && a[11] == 0xff;
}

// Puts `before`, the kernel address and `after` into Namech.
void name_with_kptr(const char* before, kern::KAddr addr, const char* after = "") {
    char kp[32];
    print_kptr(addr, kp, sizeof(kp));
    size_t n = copy_cut(Namech, (size_t)Namechl, before);
    n += copy_cut(Namech + n, (size_t)Namechl - n, kp);
    copy_cut(Namech + n, (size_t)Namechl - n, after);
}

void device_kptr(kern::KAddr addr) {
    char kp[32];
    enter_dev_ch(print_kptr(addr, kp, sizeof(kp)));
}

// An Internet socket (family 2 or 28). Returns false when decoding stopped
// with a text already entered as NAME.
bool decode_inet(const kern::socket& so, int family, int protocol) {
    if (Fnet && (FnetTy == 0 || (FnetTy == 4 && family == kern::KAF_INET) ||
                 (FnetTy == 6 && family == kern::KAF_INET6)))
        Lf->sel_kinds |= SEL_BY_INET;
    printiproto(protocol);
    copy_cut(Lf->type_text, sizeof(Lf->type_text), family == kern::KAF_INET ? "IPv4" : "IPv6");

    kern::inpcb pcb;
    if (family == kern::KAF_INET6) {
        if (!so.so_pcb || kread(so.so_pcb, &pcb, sizeof(pcb))) {
            name_with_kptr("can't read in6pcb at ", so.so_pcb);
            enter_nm(Namech);
            return false;
        }
    } else if (!so.so_pcb) {
        snprintf(Namech, (size_t)Namechl, "no PCB%s%s",
                 (so.so_state & kern::SS_CANTSENDMORE) ? ", CANTSENDMORE" : "",
                 (so.so_state & kern::SS_CANTRCVMORE) ? ", CANTRCVMORE" : "");
        enter_nm(Namech);
        return false;
    } else if (kread(so.so_pcb, &pcb, sizeof(pcb))) {
        name_with_kptr("can't read inpcb at ", so.so_pcb);
        enter_nm(Namech);
        return false;
    }
    device_kptr(pcb.inp_ppcb ? pcb.inp_ppcb : so.so_pcb);
    Lf->other_stack = pcb.inp_vnet != 0;

    int lport = (pcb.inp_lport >> 8) | ((pcb.inp_lport & 0xff) << 8);
    int fport = (pcb.inp_fport >> 8) | ((pcb.inp_fport & 0xff) << 8);
    const uint8_t* la;
    const uint8_t* fa = nullptr;
    int pass_family = family;
    if (family == kern::KAF_INET6) {
        la = pcb.inp_laddr;
        if (any_nonzero(pcb.inp_faddr, 16) || pcb.inp_fport) fa = pcb.inp_faddr;
        if (is_v4_mapped(la) || (fa && is_v4_mapped(fa))) {
            la += 12;
            if (fa) fa += 12;
            pass_family = kern::KAF_INET;
        }
    } else {
        la = pcb.inp_laddr + 12;
        if (any_nonzero(pcb.inp_faddr + 12, 4) || pcb.inp_fport) fa = pcb.inp_faddr + 12;
    }
    kern::tcpcb tp;
    if (protocol == IPPROTO_TCP_NUMBER && pcb.inp_ppcb && !kread(pcb.inp_ppcb, &tp, sizeof(tp))) {
        Lf->tcp_kind = 0;
        Lf->tcp_state = tp.t_state;
    }
    // A TCP socket in a state that -s leaves out is not listed, and its ends
    // match no -i address.
    if (protocol == IPPROTO_TCP_NUMBER && (TcpStIn || TcpStEx) &&
        !tcp_state_listed(Lf->tcp_kind == 0 ? Lf->tcp_state : -1)) {
        Lf->sel_kinds = 0;
        return false;
    }
    ent_inaddr(la, lport, fa, fa ? fport : -1, pass_family);
    return true;
}

// A UNIX-domain socket: NAME is its bound path or its peer.
void decode_unix(kern::KAddr sa, const kern::socket& so) {
    if (Funix) Lf->sel_kinds |= SEL_BY_UNIX;
    copy_cut(Lf->type_text, sizeof(Lf->type_text), "unix");
    device_kptr(sa);

    kern::unpcb unp;
    if (!so.so_pcb || kread(so.so_pcb, &unp, sizeof(unp))) {
        name_with_kptr("can't read unpcb at ", so.so_pcb);
        return;
    }
    if (unp.unp_socket != sa) {
        name_with_kptr("unp_socket (", unp.unp_socket, ") mismatch");
        return;
    }
    kern::sockaddr_un un;
    memset(&un, 0, sizeof(un));
    if (unp.unp_addr && kread(unp.unp_addr, &un, sizeof(un))) {
        name_with_kptr("can't read unp_addr at ", unp.unp_addr);
        return;
    }
    if (un.sun_family == kern::KAF_UNIX) {
        if (!un.sun_path[0]) {
            copy_cut(Namech, (size_t)Namechl, "no address");
            return;
        }
        // A path longer than sun_path continues right after the address;
        // when those bytes cannot be read, the path is cut as a length byte
        // that tells nothing would cut it.
        size_t len = un.sun_len < 2 ? UNIX_PATH_UNTOLD : (size_t)un.sun_len - 2;
        len = std::min(len, SUN_PATH_IN + kern::SUN_PATH_MORE);
        char path[SUN_PATH_IN + kern::SUN_PATH_MORE + 1];
        memcpy(path, un.sun_path, std::min(len, SUN_PATH_IN));
        if (len > SUN_PATH_IN &&
            kread(unp.unp_addr + (kern::KAddr)sizeof(un), path + SUN_PATH_IN, len - SUN_PATH_IN))
            len = UNIX_PATH_UNTOLD;
        path[len] = '\0';
        if (!path[0]) return;
        if (Sfile && is_file_named(path)) Lf->sel_kinds |= SEL_BY_NAME;
        if (!Namech[0]) copy_cut(Namech, (size_t)Namechl, path);
    } else if (un.sun_family == kern::KAF_UNSPEC) {
        if (!unp.unp_conn) {
            copy_cut(Namech, (size_t)Namechl, "->(none)");
            return;
        }
        kern::unpcb peer;
        if (kread(unp.unp_conn, &peer, sizeof(peer))) {
            name_with_kptr("can't read unp_conn at ", unp.unp_conn);
            return;
        }
        name_with_kptr("->", peer.unp_socket);
    } else {
        snprintf(Namech, (size_t)Namechl, "unknown sun_family (%d)", un.sun_family);
    }
}

// The protocol switches of one walk, each with its domain: the sockets of a
// protocol share them, so a walk reads each pair once rather than once a
// socket. Kernel memory holds still within a walk (each walk starts a fresh
// process table); a new walk forgets them.
struct KnownProtocol {
    kern::KAddr address;
    kern::protosw proto;
    kern::domain dom;
};
constexpr size_t KNOWN_PROTOCOLS = 8;
KnownProtocol Known_protocols[KNOWN_PROTOCOLS];
size_t Known_protocol_count = 0;

const KnownProtocol* known_protocol(kern::KAddr address) {
    for (size_t i = 0; i < std::min(Known_protocol_count, KNOWN_PROTOCOLS); ++i)
        if (Known_protocols[i].address == address) return &Known_protocols[i];
    return nullptr;
}

}  // namespace

void forget_socket_protocols() { Known_protocol_count = 0; }

void process_socket(kern::KAddr sa) {
    copy_cut(Lf->type_text, sizeof(Lf->type_text), "sock");
    Lf->node_kind = NODE_PROTO;
    if (!sa) {
        enter_nm("no socket address");
        return;
    }
    kern::socket so;
    if (kread(sa, &so, sizeof(so))) {
        name_with_kptr("can't read socket struct from ", sa);
        enter_nm(Namech);
        return;
    }
    if (!so.so_type) {
        enter_nm("no socket type");
        return;
    }
    kern::protosw proto;
    kern::domain dom;
    if (const KnownProtocol* known = so.so_proto ? known_protocol(so.so_proto) : nullptr) {
        proto = known->proto;
        dom = known->dom;
    } else {
        if (!so.so_proto || kread(so.so_proto, &proto, sizeof(proto))) {
            name_with_kptr("can't read protocol switch from ", so.so_proto);
            enter_nm(Namech);
            return;
        }
        if (!proto.pr_domain || kread(proto.pr_domain, &dom, sizeof(dom))) {
            name_with_kptr("can't read domain struct from ", proto.pr_domain);
            enter_nm(Namech);
            return;
        }
        Known_protocols[Known_protocol_count++ % KNOWN_PROTOCOLS] = {so.so_proto, proto, dom};
    }

    if (Fsize) {
        if (Lf->access == 'r')
            Lf->size = so.so_rcv_cc;
        else if (Lf->access == 'w')
            Lf->size = so.so_snd_cc;
        else
            Lf->size = (uint32_t)(so.so_rcv_cc + so.so_snd_cc);
        Lf->size_known = 1;
    } else {
        Lf->offset_known = 1;
    }
    Lf->recv_queue = so.so_rcv_cc;
    Lf->send_queue = so.so_snd_cc;
    Lf->recv_queue_known = 1;
    Lf->send_queue_known = 1;

    Namech[0] = '\0';
    switch (dom.dom_family) {
        case kern::KAF_INET:
        case kern::KAF_INET6:
            if (!decode_inet(so, dom.dom_family, proto.pr_protocol)) return;
            break;
        case kern::KAF_UNIX:
            decode_unix(sa, so);
            break;
        case kern::KAF_ROUTE:
            copy_cut(Lf->type_text, sizeof(Lf->type_text), "rte");
            if (so.so_pcb)
                device_kptr(so.so_pcb);
            else
                copy_cut(Namech, (size_t)Namechl, "no protocol control block");
            if (!Fsize) Lf->offset_known = 1;
            break;
        default:
            printunkaf(dom.dom_family, 1);
            break;
    }
    if (Namech[0]) enter_nm(Namech);
}

/* What the BPF programs write of a socket: the facts of each end that the
 * socket diagnostics tell (family, type, protocol, state, shutdown,
 * addresses and ports, queues; a UNIX-domain socket's bound name and peer),
 * read from the kernel's socket objects. Included by each program, after
 * vmlinux.h, the CO-RE helpers and records.h. */
#ifndef VRIX_SOCKET_ENDS_BPF_H
#define VRIX_SOCKET_ENDS_BPF_H

#define TCP_LISTEN_STATE 10
#define AF_UNIX_ 1
#define AF_INET_ 2
#define AF_INET6_ 10
#define AF_PACKET_ 17

static __always_inline __u64 socket_inode(struct socket* so) {
    if (!so) return 0;
    struct socket_alloc* sa =
        (void*)((char*)so - bpf_core_field_offset(struct socket_alloc, socket));
    return BPF_CORE_READ(sa, vfs_inode.i_ino);
}

/* A field of socket `sk` (or of a buffer of its queue): read with a plain
 * load where the kernel handed the pointer over typed, with the read helper
 * where it was reached through memory. `typed` is a constant of each
 * caller, so only one of the two is made. */
#define SK_READ(p, f) (typed ? (p)->f : BPF_CORE_READ(p, f))

static __always_inline __u32 wmem_alloc(struct sock* sk, const bool typed) {
    int n = SK_READ(sk, sk_wmem_alloc.refs.counter);
    return n > 0 ? (__u32)(n - 1) : 0;
}

static __always_inline __u32 rmem_alloc(struct sock* sk, const bool typed) {
    int n = SK_READ(sk, sk_backlog.rmem_alloc.counter);
    return n > 0 ? (__u32)n : 0;
}

/* What the socket diagnostics tell of a UNIX-domain socket's queue. The
 * UNIX socket's own fields lie past the struct sock the kernel types the
 * pointer as: they are read with the helper. */
static __always_inline __u32 unix_inq(struct sock* sk, int type, int state, const bool typed) {
    if (state == TCP_LISTEN_STATE) return SK_READ(sk, sk_receive_queue.qlen);
    if (type == 1 /* SOCK_STREAM */ || type == 5 /* SOCK_SEQPACKET */) {
        if (bpf_core_field_exists(struct unix_sock, inq_len)) {
            int n = BPF_CORE_READ((struct unix_sock*)sk, inq_len);
            return n > 0 ? (__u32)n : 0;
        }
        return 0;
    }
    struct sk_buff* skb = SK_READ(sk, sk_receive_queue.next);
    if (!skb || (void*)skb == (void*)&sk->sk_receive_queue) return 0;
    return SK_READ(skb, len);
}

/* The facts of socket end `sk`, whose inode is `ino`; a UNIX socket's peer
 * (or null). With `unix_only` (a constant of each caller), the end is known
 * to be a UNIX-domain socket's, and the program is made without the other
 * families' reads, which the kernel then need not verify. */
static __always_inline struct sock* fill_end(struct vr_sock_end* e, struct sock* sk, __u64 ino,
                                             const bool typed, const bool unix_only) {
    struct sock* peer = 0;
    if (!e || !sk) return 0;
    int family = SK_READ(sk, __sk_common.skc_family);
    e->ino = ino;
    e->family = family;
    e->type = SK_READ(sk, sk_type);
    e->protocol = SK_READ(sk, sk_protocol);
    e->state = SK_READ(sk, __sk_common.skc_state);
    e->shutdown = SK_READ(sk, sk_shutdown);
    if (unix_only && family != AF_UNIX_) return 0;
    if (family == AF_INET_ || family == AF_INET6_) {
        /* A raw socket's number is its protocol, not a port. */
        e->lport = e->type == 3 /* SOCK_RAW */ ? 0 : SK_READ(sk, __sk_common.skc_num);
        e->fport = __builtin_bswap16(SK_READ(sk, __sk_common.skc_dport));
        if (family == AF_INET_) {
            __u32 l = SK_READ(sk, __sk_common.skc_rcv_saddr);
            __u32 f = SK_READ(sk, __sk_common.skc_daddr);
            __builtin_memcpy(e->laddr, &l, 4);
            __builtin_memcpy(e->faddr, &f, 4);
        } else {
            BPF_CORE_READ_INTO(&e->laddr, sk, __sk_common.skc_v6_rcv_saddr);
            BPF_CORE_READ_INTO(&e->faddr, sk, __sk_common.skc_v6_daddr);
        }
        if (e->protocol == 6 /* TCP */ && e->type == 1) {
            struct tcp_sock* tp = (void*)sk;
            if (e->state == TCP_LISTEN_STATE) {
                e->rqueue = SK_READ(sk, sk_ack_backlog);
                e->wqueue = SK_READ(sk, sk_max_ack_backlog);
            } else {
                /* The TCP socket's own fields, past the struct sock. */
                int r = (int)(BPF_CORE_READ(tp, rcv_nxt) - BPF_CORE_READ(tp, copied_seq));
                e->rqueue = r > 0 ? (__u32)r : 0;
                e->wqueue = BPF_CORE_READ(tp, write_seq) - BPF_CORE_READ(tp, snd_una);
            }
        } else {
            e->rqueue = rmem_alloc(sk, typed);
            e->wqueue = wmem_alloc(sk, typed);
        }
    } else if (family == AF_UNIX_) {
        struct unix_sock* u = (void*)sk;
        e->rqueue = unix_inq(sk, e->type, e->state, typed);
        e->wqueue =
            e->state == TCP_LISTEN_STATE ? SK_READ(sk, sk_max_ack_backlog) : wmem_alloc(sk, typed);
        peer = BPF_CORE_READ(u, peer);
        if (peer) e->peer_ino = socket_inode(BPF_CORE_READ(peer, sk_socket));
        struct unix_address* addr = BPF_CORE_READ(u, addr);
        if (addr) {
            int len = BPF_CORE_READ(addr, len) - 2; /* without sun_family */
            if (len > 0) {
                if (len > VR_UNIX_PATH) len = VR_UNIX_PATH;
                e->path_len = len;
                bpf_probe_read_kernel(
                    e->path, len & 127,
                    (char*)addr + bpf_core_field_offset(struct unix_address, name) + 2);
            }
        }
    } else if (family == AF_PACKET_) {
        e->protocol = __builtin_bswap16(BPF_CORE_READ((struct packet_sock*)sk, num));
        e->rqueue = rmem_alloc(sk, typed);
    } else {
        e->rqueue = rmem_alloc(sk, typed);
        e->wqueue = wmem_alloc(sk, typed);
    }
    return peer;
}

/* A UNIX socket's peer, reached through memory. A function of its own,
 * verified once. */
__noinline int fill_peer_end(struct vr_sock_end* e, __u64 sk, __u64 ino) {
    fill_end(e, (struct sock*)sk, ino, false, true);
    return 0;
}

/* Writes the record of socket `so` (inode `ino`) held by process `tgid`,
 * built in `r`, room the caller has (a record is too big for the stack);
 * with `unix_only`, of a UNIX-domain socket alone (fill_end()). */
static __always_inline void write_sock(struct seq_file* seq, int tgid, struct socket* so, __u64 ino,
                                       struct vr_sock* r, const bool unix_only) {
    struct sock* sk = so->sk;
    if (!r || !sk) return;
    __builtin_memset(r, 0, sizeof(*r));
    r->h.kind = VR_SOCK;
    r->h.tgid = tgid;
    r->netns = sk->__sk_common.skc_net.net->ns.inum;
    struct sock* peer = fill_end(&r->self, sk, ino, true, unix_only);
    if (peer && r->self.family == AF_UNIX_) {
        r->has_peer = 1;
        r->peer_netns = BPF_CORE_READ(peer, __sk_common.skc_net.net, ns.inum);
        fill_peer_end(&r->peer, (__u64)peer, r->self.peer_ino);
    }
    /* Without a peer the record ends before the peer's end. */
    if (r->has_peer) {
        r->h.len = sizeof(*r);
        bpf_seq_write(seq, r, sizeof(*r));
    } else {
        r->h.len = __builtin_offsetof(struct vr_sock, peer);
        bpf_seq_write(seq, r, __builtin_offsetof(struct vr_sock, peer));
    }
}

#endif

// The live sockets against sockets this test opens itself: the objects
// built for them must say what the kernel says about those sockets.
#include "platform/live/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bpf/process_sockets.h"
#include "platform/live/arena.h"
#include "platform/worker_threads.h"
#include "support/run.h"

using kern::KAddr;

namespace {

uint64_t inode_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

int local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, (sockaddr*)&ss, &len);
    return ss.ss_family == AF_INET6 ? ntohs(((sockaddr_in6*)&ss)->sin6_port)
                                    : ntohs(((sockaddr_in*)&ss)->sin_port);
}

// A listener on the loopback address of `family`, on a free port.
int listener(int family) {
    int fd = socket(family, SOCK_STREAM, 0);
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        bind(fd, (sockaddr*)&a, sizeof(a));
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr*)&a, sizeof(a));
    }
    listen(fd, 4);
    return fd;
}

int connect_to(int family, const char* addr, int port) {
    int fd = socket(family, SOCK_STREAM, 0);
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, addr, &a.sin6_addr);
        a.sin6_port = htons((uint16_t)port);
        if (connect(fd, (sockaddr*)&a, sizeof(a))) return -1;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a.sin_addr);
        a.sin_port = htons((uint16_t)port);
        if (connect(fd, (sockaddr*)&a, sizeof(a))) return -1;
    }
    return fd;
}

// The objects built for one socket descriptor of this process.
struct Objects {
    KAddr sock_addr = 0;
    kern::socket so{};
    kern::protosw pr{};
    kern::domain dom{};
    kern::inpcb inp{};
    kern::tcpcb tp{};
    kern::unpcb unp{};
    kern::sockaddr_un un{};
    bool has_inp = false, has_tp = false, has_unp = false, has_un = false;
};

Objects objects(LiveArena& arena, int fd, int pid = getpid(), uint64_t ino = 0) {
    Objects o;
    o.sock_addr = live_socket_object(arena, pid, fd, ino ? ino : inode_of(fd));
    EXPECT_NE(o.sock_addr, 0u);
    if (!arena.get(o.sock_addr, &o.so)) return o;
    EXPECT_TRUE(arena.get(o.so.so_proto, &o.pr));
    EXPECT_TRUE(arena.get(o.pr.pr_domain, &o.dom));
    if (o.dom.dom_family == kern::KAF_INET || o.dom.dom_family == kern::KAF_INET6) {
        o.has_inp = arena.get(o.so.so_pcb, &o.inp);
        o.has_tp = o.inp.inp_ppcb && arena.get(o.inp.inp_ppcb, &o.tp);
    }
    if (o.dom.dom_family == kern::KAF_UNIX) {
        o.has_unp = arena.get(o.so.so_pcb, &o.unp);
        o.has_un = o.unp.unp_addr && arena.get(o.unp.unp_addr, &o.un);
    }
    return o;
}

// The index among `all` of the objects whose control block `o`'s
// UNIX-domain peer is; -1 none.
int peer_index(const std::vector<Objects>& all, const Objects& o) {
    for (size_t i = 0; i < all.size(); i++)
        if (o.has_unp && o.unp.unp_conn && all[i].so.so_pcb == o.unp.unp_conn) return int(i);
    return -1;
}

std::string v4_text(const uint8_t* field16) {
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, field16 + 12, b, sizeof(b));
    return b;
}
std::string v6_text(const uint8_t* field16) {
    char b[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, field16, b, sizeof(b));
    return b;
}

// What a socket holds once the kernel has taken in what was sent to it:
// its TCP state (-1 for a datagram socket) and the bytes it has to read.
struct Settled {
    int fd;
    int tcp_state;
    int unread;
};

// Waits (at most 10 seconds) until every socket holds what it is to hold,
// a TCP socket with all it sent acknowledged. On loopback what one call
// sends is taken in by the kernel's receive processing, which on a busy
// machine may run after the call has returned; the sockets are compared
// once they stay as they are.
void settle(const std::vector<Settled>& want) {
    auto settled = [](const Settled& w) {
        int in = -1, out = 0;
        if (ioctl(w.fd, SIOCINQ, &in) != 0 || in != w.unread) return false;
        if (w.tcp_state < 0) return true;
        tcp_info info{};
        socklen_t len = sizeof info;
        return getsockopt(w.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
               info.tcpi_state == w.tcp_state && ioctl(w.fd, SIOCOUTQ, &out) == 0 && out == 0;
    };
    for (const Settled& w : want) {
        for (int i = 0; i < 1000 && !settled(w); i++) usleep(10 * 1000);
        EXPECT_TRUE(settled(w)) << "descriptor " << w.fd << " did not settle";
    }
}

}  // namespace

TEST(LiveSockets, TcpOverIPv4AndIPv6) {
    LiveArena arena;
    int l4 = listener(AF_INET), l6 = listener(AF_INET6);
    int c4 = connect_to(AF_INET, "127.0.0.1", local_port(l4));
    int a4 = accept(l4, nullptr, nullptr);
    int c6 = connect_to(AF_INET6, "::1", local_port(l6));
    int a6 = accept(l6, nullptr, nullptr);
    ASSERT_GE(a4, 0);
    ASSERT_GE(a6, 0);
    ASSERT_EQ(write(c4, "hello", 5), 5);  // waits unread in a4
    settle({{a4, TCP_ESTABLISHED, 5}, {c4, TCP_ESTABLISHED, 0}});

    Objects ol4 = objects(arena, l4);
    EXPECT_EQ(ol4.so.so_type, kern::SOCK_STREAM);
    EXPECT_EQ(ol4.dom.dom_family, kern::KAF_INET);
    EXPECT_EQ(ol4.pr.pr_protocol, IPPROTO_TCP);
    ASSERT_TRUE(ol4.has_inp);
    EXPECT_EQ(ntohs(ol4.inp.inp_lport), local_port(l4));
    EXPECT_EQ(v4_text(ol4.inp.inp_laddr), "127.0.0.1");
    EXPECT_EQ(v4_text(ol4.inp.inp_faddr), "0.0.0.0");
    EXPECT_EQ(ol4.inp.inp_socket, ol4.sock_addr);
    ASSERT_TRUE(ol4.has_tp);
    EXPECT_EQ(ol4.tp.t_state, 1);  // LISTEN

    Objects oc4 = objects(arena, c4), oa4 = objects(arena, a4);
    EXPECT_EQ(oc4.tp.t_state, 4);  // ESTABLISHED
    EXPECT_EQ(ntohs(oc4.inp.inp_fport), local_port(l4));
    EXPECT_EQ(ntohs(oa4.inp.inp_fport), local_port(c4));
    EXPECT_EQ(oa4.so.so_rcv_cc, 5u);
    EXPECT_EQ(oc4.so.so_rcv_cc, 0u);

    Objects ol6 = objects(arena, l6), oc6 = objects(arena, c6);
    EXPECT_EQ(ol6.dom.dom_family, kern::KAF_INET6);
    EXPECT_EQ(v6_text(ol6.inp.inp_laddr), "::1");
    EXPECT_EQ(ol6.tp.t_state, 1);
    EXPECT_EQ(oc6.tp.t_state, 4);
    EXPECT_EQ(v6_text(oc6.inp.inp_faddr), "::1");
    EXPECT_EQ(ntohs(oc6.inp.inp_fport), local_port(l6));

    // The same inode asked again, within one snapshot: the same object.
    EXPECT_EQ(live_socket_object(arena, getpid(), l4, inode_of(l4)), ol4.sock_addr);

    // The peer closes (after reading, or the close would reset the
    // connection): the client is in CLOSE_WAIT and can receive no more.
    char buf[5];
    ASSERT_EQ(read(a4, buf, sizeof(buf)), 5);
    close(a4);
    settle({{c4, TCP_CLOSE_WAIT, 0}});
    Objects closing = objects(arena, c4);
    arena.reset_snapshot();
    Objects fresh = objects(arena, c4);
    EXPECT_EQ(closing.tp.t_state, 4) << "the snapshot taken before the close stays as it was";
    EXPECT_EQ(fresh.tp.t_state, 5);  // CLOSE_WAIT
    EXPECT_TRUE(fresh.so.so_state & kern::SS_CANTRCVMORE);
    for (int fd : {l4, l6, c4, c6, a6}) close(fd);
}

TEST(LiveSockets, IPv4MappedAndUdp) {
    LiveArena arena;
    int l4 = listener(AF_INET);
    int c = connect_to(AF_INET6, "::ffff:127.0.0.1", local_port(l4));
    ASSERT_GE(c, 0);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(u, (sockaddr*)&a, sizeof(a));
    a.sin_port = htons(9);
    connect(u, (sockaddr*)&a, sizeof(a));

    Objects oc = objects(arena, c);
    EXPECT_EQ(oc.dom.dom_family, kern::KAF_INET6);
    EXPECT_EQ(v6_text(oc.inp.inp_laddr), "::ffff:127.0.0.1");
    EXPECT_EQ(v6_text(oc.inp.inp_faddr), "::ffff:127.0.0.1");
    Objects ou = objects(arena, u);
    EXPECT_EQ(ou.so.so_type, kern::SOCK_DGRAM);
    EXPECT_EQ(ou.pr.pr_protocol, IPPROTO_UDP);
    EXPECT_EQ(ou.inp.inp_ppcb, 0u);  // no TCP control block
    EXPECT_EQ(ntohs(ou.inp.inp_lport), local_port(u));
    EXPECT_EQ(ntohs(ou.inp.inp_fport), 9);
    accept(l4, nullptr, nullptr);
    for (int fd : {l4, c, u}) close(fd);
}

TEST(LiveSockets, UnixDomainPathsAndPeers) {
    LiveArena arena;
    char dir[] = "/tmp/vrix-sockets-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/listen.sock";
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(l, (sockaddr*)&a, sizeof(a)), 0);
    listen(l, 2);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, (sockaddr*)&a, sizeof(a)), 0);
    int s = accept(l, nullptr, nullptr);
    int pair[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, pair);
    int alone = socket(AF_UNIX, SOCK_STREAM, 0);
    int abstract = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un ab{};
    ab.sun_family = AF_UNIX;
    memcpy(ab.sun_path, "\0vrix-test", 10);
    ASSERT_EQ(bind(abstract, (sockaddr*)&ab, offsetof(sockaddr_un, sun_path) + 10), 0);

    Objects ol = objects(arena, l);
    EXPECT_EQ(ol.dom.dom_family, kern::KAF_UNIX);
    ASSERT_TRUE(ol.has_unp);
    EXPECT_EQ(ol.unp.unp_socket, ol.sock_addr);
    ASSERT_TRUE(ol.has_un);
    EXPECT_EQ(ol.un.sun_family, kern::KAF_UNIX);
    EXPECT_EQ(ol.un.sun_len, 2 + path.size());
    EXPECT_EQ(std::string(ol.un.sun_path), path);
    EXPECT_EQ(ol.unp.unp_conn, 0u);

    Objects oc = objects(arena, c), os = objects(arena, s);
    EXPECT_FALSE(oc.has_un);                   // the client is not bound
    EXPECT_EQ(oc.unp.unp_conn, os.so.so_pcb);  // each end points at the other
    EXPECT_EQ(os.unp.unp_conn, oc.so.so_pcb);
    EXPECT_TRUE(oc.so.so_state & kern::SS_ISCONNECTED);

    Objects p0 = objects(arena, pair[0]), p1 = objects(arena, pair[1]);
    EXPECT_EQ(p0.so.so_type, kern::SOCK_DGRAM);
    EXPECT_EQ(p0.unp.unp_conn, p1.so.so_pcb);
    kern::unpcb peer{};
    ASSERT_TRUE(arena.get(p0.unp.unp_conn, &peer));
    EXPECT_EQ(peer.unp_socket, p1.sock_addr);

    Objects oa = objects(arena, alone);
    EXPECT_TRUE(oa.has_unp);
    EXPECT_EQ(oa.unp.unp_addr, 0u);
    EXPECT_EQ(oa.unp.unp_conn, 0u);

    Objects oab = objects(arena, abstract);
    ASSERT_TRUE(oab.has_un);
    EXPECT_EQ(std::string(oab.un.sun_path), "@vrix-test");
    for (int fd : {l, c, s, pair[0], pair[1], alone, abstract}) close(fd);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(LiveSockets, NetlinkUnboundAndOtherFamilies) {
    LiveArena arena;
    // Netlink sockets are in the netlink table once bound (the kernel then
    // gives them a port id).
    int route = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    int uevent = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    int unbound_nl = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    ASSERT_EQ(bind(route, (sockaddr*)&nl, sizeof(nl)), 0);
    ASSERT_EQ(bind(uevent, (sockaddr*)&nl, sizeof(nl)), 0);
    int unbound = socket(AF_INET6, SOCK_STREAM, 0);
    int bound_only = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(bound_only, (sockaddr*)&b, sizeof(b)), 0);
    Objects r = objects(arena, route);
    EXPECT_EQ(r.dom.dom_family, kern::KAF_ROUTE);
    EXPECT_NE(r.so.so_pcb, 0u);
    Objects ue = objects(arena, uevent);
    EXPECT_EQ(ue.dom.dom_family, 256 + AF_NETLINK);
    EXPECT_EQ(ue.pr.pr_protocol, NETLINK_KOBJECT_UEVENT);
    // An unbound one is in no table; its own descriptor tells its protocol.
    Objects un = objects(arena, unbound_nl);
    EXPECT_EQ(un.dom.dom_family, kern::KAF_ROUTE);
    // A socket no table lists still gets its family and protocol.
    Objects ub = objects(arena, unbound);
    EXPECT_EQ(ub.dom.dom_family, kern::KAF_INET6);
    EXPECT_EQ(ub.pr.pr_protocol, IPPROTO_TCP);
    EXPECT_EQ(ub.tp.t_state, 0);  // CLOSED
    EXPECT_EQ(ntohs(ub.inp.inp_lport), 0);
    // Bound but neither listening nor connected: in no table either.
    Objects bo = objects(arena, bound_only);
    EXPECT_EQ(bo.dom.dom_family, kern::KAF_INET);
    EXPECT_EQ(v4_text(bo.inp.inp_laddr), "127.0.0.1");
    EXPECT_EQ(ntohs(bo.inp.inp_lport), local_port(bound_only));
    EXPECT_EQ(bo.tp.t_state, 0);
    // Raw and packet sockets (root only) come from their /proc tables.
    int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    int packet = socket(AF_PACKET, SOCK_DGRAM, htons(0x0806));
    arena.reset_snapshot();  // a new snapshot: the tables are read again
    if (raw >= 0) {
        Objects o = objects(arena, raw);
        EXPECT_EQ(o.so.so_type, kern::SOCK_RAW);
        EXPECT_EQ(o.dom.dom_family, kern::KAF_INET6);
        EXPECT_EQ(o.pr.pr_protocol, IPPROTO_ICMPV6);
        EXPECT_EQ(o.inp.inp_ppcb, 0u);
        close(raw);
    }
    if (packet >= 0) {
        Objects o = objects(arena, packet);
        EXPECT_EQ(o.dom.dom_family, 256 + AF_PACKET);
        EXPECT_EQ(o.pr.pr_protocol, 0x0806);
        close(packet);
    }
    for (int fd : {route, uevent, unbound, unbound_nl, bound_only}) close(fd);
}

TEST(LiveSockets, SocketInAnotherNetworkNamespace) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        close(done[1]);  // so that the parent's close ends the wait below
        uint64_t ino = 0;
        int port = 0;
        if (unshare(CLONE_NEWNET) == 0) {
            int l = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(4711);
            bind(l, (sockaddr*)&a, sizeof(a));
            listen(l, 1);
            ino = inode_of(l);
            port = local_port(l);
        }
        if (write(ready[1], &ino, sizeof(ino)) != sizeof(ino)) _exit(1);
        if (write(ready[1], &port, sizeof(port)) != sizeof(port)) _exit(1);
        char c;
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    close(done[0]);
    uint64_t ino = 0;
    int port = 0;
    ASSERT_EQ(read(ready[0], &ino, sizeof(ino)), (ssize_t)sizeof(ino));
    ASSERT_EQ(read(ready[0], &port, sizeof(port)), (ssize_t)sizeof(port));
    auto finish = [&] {
        close(done[1]);
        waitpid(child, nullptr, 0);
    };
    if (!ino) {
        finish();
        GTEST_SKIP() << "no permission to create a network namespace";
    }
    LiveArena arena;
    Objects o = objects(arena, -1, child, ino);
    EXPECT_EQ(o.dom.dom_family, kern::KAF_INET);
    EXPECT_EQ(ntohs(o.inp.inp_lport), 4711);
    EXPECT_EQ(o.tp.t_state, 1);
    finish();
}

// The sockets of another network namespace, dumped there (its dumps made
// side by side, each through a diagnostics socket made in it) rather than
// looked up one by one, are described the same, and the dumps' threads end.
TEST(LiveSockets, SocketsOfAnotherNamespaceDumpedAsLookedUp) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        close(done[1]);
        // A listener, both ends of a connection to it and a UNIX-domain
        // pair, all made in a namespace of the child's own.
        uint64_t inos[5] = {};
        if (unshare(CLONE_NEWNET) == 0) {
            int lo = socket(AF_INET, SOCK_DGRAM, 0);  // the loopback device up
            ifreq up{};
            strcpy(up.ifr_name, "lo");
            ioctl(lo, SIOCGIFFLAGS, &up);
            up.ifr_flags |= IFF_UP;
            ioctl(lo, SIOCSIFFLAGS, &up);
            int l = listener(AF_INET);
            int c = connect_to(AF_INET, "127.0.0.1", local_port(l));
            int a = accept(l, nullptr, nullptr);
            int pair[2] = {-1, -1};
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || c < 0 || a < 0) _exit(1);
            int fds[5] = {l, c, a, pair[0], pair[1]};
            for (int i = 0; i < 5; i++) inos[i] = inode_of(fds[i]);
        }
        if (write(ready[1], inos, sizeof(inos)) != sizeof(inos)) _exit(1);
        char ch;
        (void)!read(done[0], &ch, 1);
        _exit(0);
    }
    close(done[0]);
    uint64_t inos[5] = {};
    ASSERT_EQ(read(ready[0], inos, sizeof(inos)), (ssize_t)sizeof(inos));
    auto finish = [&] {
        close(done[1]);
        waitpid(child, nullptr, 0);
    };
    if (!inos[0]) {
        finish();
        GTEST_SKIP() << "no permission to create a network namespace";
    }
    auto describe = [&](bool lookups) {
        live_socket_lookups = lookups;
        int threads = threads_of_this_process();
        LiveArena arena;
        std::vector<Objects> all;
        for (uint64_t ino : inos) all.push_back(objects(arena, -1, child, ino));
        live_socket_lookups = true;
        stop_worker_threads();
        EXPECT_EQ(threads_after_joins(threads), threads) << "every dump thread has ended";
        std::vector<std::string> text;
        for (const Objects& o : all) {
            const int peer = peer_index(all, o);
            text.push_back("fam " + std::to_string(o.dom.dom_family) + " ports " +
                           std::to_string(ntohs(o.inp.inp_lport)) + "/" +
                           std::to_string(ntohs(o.inp.inp_fport)) + " tcp " +
                           std::to_string(o.has_tp ? o.tp.t_state : -1) + " peer " +
                           std::to_string(peer));
        }
        return text;
    };
    std::vector<std::string> dumped = describe(false), looked_up = describe(true);
    EXPECT_EQ(dumped, looked_up);
    ASSERT_EQ(dumped.size(), 5u);
    EXPECT_NE(dumped[0].find(" tcp 1 "), std::string::npos) << dumped[0];  // listening
    EXPECT_NE(dumped[1].find(" tcp 4 "), std::string::npos) << dumped[1];  // established
    EXPECT_NE(dumped[3].find(" peer 4"), std::string::npos) << dumped[3];
    EXPECT_NE(dumped[4].find(" peer 3"), std::string::npos) << dumped[4];
    finish();
}

// Looked up one by one, looked up together (in threads) or read from the
// namespace's dump, every socket gets the same objects: state, queues,
// addresses, names and peers.
TEST(LiveSockets, LookupsGiveWhatTheDumpGives) {
    int l4 = listener(AF_INET), l6 = listener(AF_INET6);
    int c4 = connect_to(AF_INET, "127.0.0.1", local_port(l4));
    int a4 = accept(l4, nullptr, nullptr);
    int c6 = connect_to(AF_INET6, "::1", local_port(l6));
    int a6 = accept(l6, nullptr, nullptr);
    int mapped = connect_to(AF_INET6, "::ffff:127.0.0.1", local_port(l4));
    int am = accept(l4, nullptr, nullptr);
    ASSERT_GE(a4, 0);
    ASSERT_GE(a6, 0);
    ASSERT_GE(am, 0);
    ASSERT_EQ(write(c4, "abc", 3), 3);  // queued at a4
    shutdown(c6, SHUT_WR);
    int u1 = socket(AF_INET, SOCK_DGRAM, 0), u2 = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in ua{};
    ua.sin_family = AF_INET;
    ua.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(u1, (sockaddr*)&ua, sizeof(ua)), 0);
    socklen_t ulen = sizeof(ua);
    getsockname(u1, (sockaddr*)&ua, &ulen);
    ASSERT_EQ(connect(u2, (sockaddr*)&ua, sizeof(ua)), 0);
    ASSERT_EQ(send(u2, "xy", 2, 0), 2);  // queued at u1
    int unbound_tcp = socket(AF_INET, SOCK_STREAM, 0);
    int stream[2], dgram[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram), 0);
    ASSERT_EQ(write(stream[0], "hello", 5), 5);
    shutdown(dgram[1], SHUT_RD);
    sockaddr_un named{};
    named.sun_family = AF_UNIX;
    snprintf(named.sun_path + 1, sizeof(named.sun_path) - 1, "vrix-lookup-%d", getpid());
    socklen_t named_len =
        (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + strlen(named.sun_path + 1));
    int ul = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(ul, (sockaddr*)&named, named_len), 0);
    listen(ul, 2);
    int uc = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(uc, (sockaddr*)&named, named_len), 0);
    int ua2 = accept(ul, nullptr, nullptr);
    int route = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    settle({{a4, TCP_ESTABLISHED, 3},
            {c4, TCP_ESTABLISHED, 0},
            {a6, TCP_CLOSE_WAIT, 0},
            {c6, TCP_FIN_WAIT2, 0},
            {u1, -1, 2}});
    // The unbound TCP socket is last: it is in no lookup table, so asking
    // for it makes the namespace dumped from there on.
    const std::vector<int> base = {l4, l6, c4,  a4,        c6,         a6,       mapped,
                                   am, u1, u2,  stream[0], stream[1],  dgram[0], dgram[1],
                                   ul, uc, ua2, route,     unbound_tcp};
    // Enough more sockets that the lookups made together are shared out to
    // threads: bound UDP sockets (asked for by address), and UNIX-domain
    // pairs, which are too many to ask for by inode, so that their
    // namespace's UNIX-domain part is dumped beside the other requests.
    std::vector<int> udp, pairs;
    for (int i = 0; i < 40; i++) {
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in la{};
        la.sin_family = AF_INET;
        la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(u, (sockaddr*)&la, sizeof(la)), 0);
        udp.push_back(u);
    }
    for (int i = 0; i < 12; i++) {
        int p[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
        pairs.insert(pairs.end(), {p[0], p[1]});
    }
    ASSERT_EQ(write(pairs[0], "abcd", 4), 4);
    shutdown(pairs[2], SHUT_WR);  // (UNIX-domain sockets: done when the calls return)
    // What the objects of `fds` say, with each peer told as the index of
    // the descriptor whose control block it is.
    // Together: all of them at once; in part: those after the first few
    // at once, then the first few from the dumps, as for the processes of a
    // walk past its first few (the UNIX-domain dump was made into records
    // only in part).
    // Ahead: the dumps are read by background threads from the start, and
    // the sockets asked for meanwhile looked up one by one; dumped ahead:
    // every socket from those dumps. UNIX-domain ahead: that dump alone is
    // read from before the snapshot, as for one process's listing (without
    // queue lengths, which the descriptors tell), then all are asked for at
    // once, or in part; given up: it is given up before the snapshot. From
    // the kernel: the process's sockets are read from the kernel's socket
    // objects where the program that reads them loads (as root), then all
    // are asked for at once, while that read goes on or once it has ended.
    enum Way {
        ONE_BY_ONE,
        TOGETHER,
        IN_PART,
        AHEAD,
        DUMPED_AHEAD,
        UNIX_AHEAD,
        UNIX_IN_PART,
        UNIX_GIVEN_UP,
        FROM_KERNEL,
        FROM_KERNEL_ENDED,
        DUMPED
    };
    auto describe = [&](const std::vector<int>& fds, Way way) {
        live_socket_lookups = way != DUMPED && way != DUMPED_AHEAD;
        int threads = threads_of_this_process();
        const bool from_kernel = way == FROM_KERNEL || way == FROM_KERNEL_ENDED;
        const bool unix_ahead =
            way == UNIX_AHEAD || way == UNIX_IN_PART || way == UNIX_GIVEN_UP || from_kernel;
        const bool in_part = way == IN_PART || way == UNIX_IN_PART;
        live_socket_kernel_reads = from_kernel;
        if (unix_ahead) live_sockets_unix_ahead(getpid());
        if (way == FROM_KERNEL_ENDED) live_sockets_wait_kernel_reads();
        if (way == UNIX_GIVEN_UP) live_sockets_unix_ahead_cancel();
        LiveArena arena;
        if (way == AHEAD || way == DUMPED_AHEAD) live_sockets_dump_ahead(arena);
        if (way == TOGETHER || in_part || unix_ahead) {
            std::vector<SocketFd> socks;
            for (size_t i = in_part ? base.size() : 0; i < fds.size(); i++)
                socks.push_back(SocketFd{fds[i], inode_of(fds[i])});
            int before = threads_of_this_process();
            live_sockets_prefetch(arena, getpid(), socks);
            // (A UNIX-domain dump ahead may end meanwhile.)
            EXPECT_LE(threads_after_joins(before), before) << "every lookup thread has ended";
            if (in_part) live_socket_lookups = false;
        }
        std::vector<Objects> all;
        for (int fd : fds) all.push_back(objects(arena, fd));
        live_socket_lookups = true;
        live_socket_kernel_reads = true;
        stop_worker_threads();
        EXPECT_EQ(threads_after_joins(threads), threads) << "every dump thread has ended";
        std::vector<std::string> text;
        for (const Objects& o : all) {
            const int peer = peer_index(all, o);
            char line[512];
            snprintf(line, sizeof(line),
                     "type %d state %d rcv %u snd %u pr %d/%d fam %d ports %u/%u "
                     "addrs %s/%s vflag %d tcp %d unix %d conn %d peer %d name %d:%.*s",
                     o.so.so_type, o.so.so_state, (unsigned)o.so.so_rcv_cc,
                     (unsigned)o.so.so_snd_cc, o.pr.pr_type, o.pr.pr_protocol, o.dom.dom_family,
                     ntohs(o.inp.inp_lport), ntohs(o.inp.inp_fport),
                     v6_text(o.inp.inp_laddr).c_str(), v6_text(o.inp.inp_faddr).c_str(),
                     o.inp.inp_vflag, o.has_tp ? o.tp.t_state : -1, o.has_unp, o.unp.unp_conn != 0,
                     peer, o.has_un ? o.un.sun_len : -1, o.has_un ? (int)sizeof(o.un.sun_path) : 0,
                     o.has_un ? o.un.sun_path : "");
            text.push_back(line);
        }
        return text;
    };
    auto with = [&](std::vector<int> fds, const std::vector<int>& more) {
        fds.insert(fds.end(), more.begin(), more.end());
        return fds;
    };
    const struct {
        const char* what;
        std::vector<int> fds;
    } cases[] = {
        {"a few of each kind", base},
        {"many asked for by address", with(base, udp)},
        {"many UNIX-domain sockets besides", with(with(base, udp), pairs)},
        {"the unbound TCP socket first", with({unbound_tcp}, with(udp, pairs))},
        // (Without the unbound TCP socket, no way makes a dump.)
        {"each in a table", with(with(std::vector<int>(base.begin(), base.end() - 1), udp), pairs)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> dumped = describe(c.fds, DUMPED);
        for (Way way : {ONE_BY_ONE, TOGETHER, IN_PART, AHEAD, DUMPED_AHEAD, UNIX_AHEAD,
                        UNIX_IN_PART, UNIX_GIVEN_UP, FROM_KERNEL, FROM_KERNEL_ENDED}) {
            std::vector<std::string> looked_up = describe(c.fds, way);
            ASSERT_EQ(looked_up.size(), dumped.size());
            for (size_t i = 0; i < c.fds.size(); i++)
                EXPECT_EQ(looked_up[i], dumped[i]) << "way " << way << ", descriptor " << i;
        }
    }
    // The peers are there, both ways (the stream pair's ends name each other).
    std::vector<std::string> together = describe(cases[2].fds, TOGETHER);
    EXPECT_NE(together[10].find("peer 11 "), std::string::npos) << together[10];
    EXPECT_NE(together[15].find("peer 16 "), std::string::npos) << together[15];
    size_t first_pair = base.size() + udp.size();
    EXPECT_NE(together[first_pair].find("peer " + std::to_string(first_pair + 1) + " "),
              std::string::npos)
        << together[first_pair];
    for (int fd : with(with(base, udp), pairs)) close(fd);
}

// The sockets asked for together are described as Linux told of them then,
// by the threads that identified them: closed afterwards, each is still
// described with its own addresses (nothing asked of it again).
TEST(LiveSockets, SocketsAskedForTogetherAreDescribedAsTheyWereThen) {
    struct Made {
        int fd;
        uint64_t ino;
        int family, type, port;
    };
    std::vector<Made> made;
    auto bound = [&](int family, int type) {
        int fd = type == SOCK_STREAM ? listener(family) : socket(family, type, 0);
        if (type != SOCK_STREAM) {
            sockaddr_storage a{};
            if (family == AF_INET6) {
                ((sockaddr_in6*)&a)->sin6_family = AF_INET6;
                ((sockaddr_in6*)&a)->sin6_addr = in6addr_loopback;
            } else {
                ((sockaddr_in*)&a)->sin_family = AF_INET;
                ((sockaddr_in*)&a)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            }
            socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            EXPECT_EQ(bind(fd, (sockaddr*)&a, len), 0);
        }
        made.push_back(Made{fd, inode_of(fd), family, type, local_port(fd)});
    };
    // Enough that they are shared out to threads.
    for (int i = 0; i < 24; i++) bound(AF_INET, SOCK_DGRAM);
    for (int i = 0; i < 8; i++) bound(AF_INET6, SOCK_DGRAM);
    for (int i = 0; i < 4; i++) bound(i % 2 ? AF_INET6 : AF_INET, SOCK_STREAM);
    LiveArena arena;
    std::vector<SocketFd> socks;
    for (const Made& m : made) socks.push_back(SocketFd{m.fd, m.ino});
    live_sockets_prefetch(arena, getpid(), socks);
    for (const Made& m : made) close(m.fd);
    for (const Made& m : made) {
        SCOPED_TRACE("descriptor " + std::to_string(m.fd));
        Objects o = objects(arena, m.fd, getpid(), m.ino);
        EXPECT_EQ(o.dom.dom_family, m.family == AF_INET6 ? kern::KAF_INET6 : kern::KAF_INET);
        EXPECT_EQ(o.so.so_type, m.type);
        ASSERT_TRUE(o.has_inp);
        EXPECT_EQ(ntohs(o.inp.inp_lport), m.port);
        EXPECT_EQ(o.has_tp, m.type == SOCK_STREAM);
        if (o.has_tp) EXPECT_EQ(o.tp.t_state, 1);  // LISTEN
    }
}

// Sockets this process made in a network namespace it then left: each is
// described from its own namespace, however it is asked for, and is told
// from the program's own namespace's sockets.
// Each cycle of a repeated listing of a process of many descriptors reads
// its UNIX-domain sockets from the kernel on a thread of its own. A read no
// snapshot takes (the process holds no such socket) must not keep its
// thread's stack: the mappings of the process stay as many however many
// cycles go by.
TEST(LiveSockets, KernelReadsNoSnapshotTakesLeaveNothingBehind) {
    if (geteuid() != 0) GTEST_SKIP() << "the kernel read needs root";
    std::vector<int> held;  // more descriptors than a kernel read is begun for
    for (int i = 0; i < 80; ++i) held.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto mappings = [] {
        std::ifstream in("/proc/self/maps");
        std::string line;
        long n = 0;
        while (std::getline(in, line)) ++n;
        return n;
    };
    auto cycles = [](int n) {
        for (int i = 0; i < n; ++i) {
            live_sockets_unix_ahead(getpid());
            usleep(20000);  // the read ends meanwhile
        }
    };
    cycles(5);
    if (!process_sockets_readable()) GTEST_SKIP() << "the sockets program cannot be loaded here";
    long settled = mappings();
    cycles(40);
    EXPECT_LE(mappings(), settled + 6) << "threads of untaken reads kept";
    live_sockets_wait_kernel_reads();
    for (int fd : held) close(fd);
}

TEST(LiveSockets, SocketsOfANamespaceThisProcessLeft) {
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no permission to create a network namespace";
    // Its loopback up, for a TCP connection over it.
    int ctl = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    strcpy(lo.ifr_name, "lo");
    ioctl(ctl, SIOCGIFFLAGS, &lo);
    lo.ifr_flags |= IFF_UP;
    ASSERT_EQ(ioctl(ctl, SIOCSIFFLAGS, &lo), 0);
    close(ctl);
    int l = listener(AF_INET);
    int c = connect_to(AF_INET, "127.0.0.1", local_port(l));
    int a = accept(l, nullptr, nullptr);
    ASSERT_EQ(write(c, "abc", 3), 3);  // queued at a
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(setns(home, CLONE_NEWNET), 0);
    close(home);
    int own = listener(AF_INET);
    settle({{a, TCP_ESTABLISHED, 3}, {c, TCP_ESTABLISHED, 0}});

    const std::vector<int> fds = {l, c, a, pair[0], pair[1], own};
    enum Way { ONE_BY_ONE, TOGETHER, DUMPED };
    for (Way way : {ONE_BY_ONE, TOGETHER, DUMPED}) {
        SCOPED_TRACE("way " + std::to_string(way));
        live_socket_lookups = way != DUMPED;
        LiveArena arena;
        if (way == TOGETHER) {
            std::vector<SocketFd> socks;
            for (int fd : fds) socks.push_back(SocketFd{fd, inode_of(fd)});
            live_sockets_prefetch(arena, getpid(), socks);
        }
        std::vector<Objects> o;
        for (int fd : fds) o.push_back(objects(arena, fd));
        live_socket_lookups = true;
        EXPECT_EQ(o[0].tp.t_state, 1);  // LISTEN
        EXPECT_EQ(ntohs(o[1].inp.inp_fport), local_port(l));
        EXPECT_EQ(o[1].tp.t_state, 4);  // ESTABLISHED
        EXPECT_EQ(ntohs(o[2].inp.inp_fport), local_port(c));
        EXPECT_EQ(o[2].so.so_rcv_cc, 3u);
        EXPECT_EQ(o[3].unp.unp_conn, o[4].so.so_pcb);
        EXPECT_EQ(o[4].unp.unp_conn, o[3].so.so_pcb);
        for (int i = 0; i < 3; i++) EXPECT_NE(o[i].inp.inp_vnet, 0u) << i;
        EXPECT_EQ(o[5].inp.inp_vnet, 0u);
        EXPECT_EQ(o[5].tp.t_state, 1);
    }
    for (int fd : {l, c, a, pair[0], pair[1], own}) close(fd);
}

// Socket objects live in the arena's process window: when a later process
// holds the same socket, they are written again where they were, so both
// processes' listings show one socket at one address, with its peer.
TEST(LiveSockets, SocketOfAnEarlierProcessWindowKeepsItsAddress) {
    LiveArena arena;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int tcp_listener = listener(AF_INET);
    int tcp = connect_to(AF_INET, "127.0.0.1", local_port(tcp_listener));
    ASSERT_GE(tcp, 0);
    Objects first = objects(arena, pair[0]);
    Objects first_tcp = objects(arena, tcp);
    ASSERT_TRUE(first.has_unp);
    ASSERT_TRUE(first_tcp.has_tp);

    arena.begin_process_window();  // the next processes' objects
    std::vector<uint8_t> filler(300000, 0);
    ASSERT_NE(arena.alloc(filler.size(), Lifetime::Process), 0u);
    arena.begin_process_window();
    kern::socket gone{};
    EXPECT_FALSE(arena.get(first.sock_addr, &gone));  // released with its window

    Objects again = objects(arena, pair[0]);
    EXPECT_EQ(again.sock_addr, first.sock_addr);
    EXPECT_EQ(again.so.so_pcb, first.so.so_pcb);
    EXPECT_EQ(again.unp.unp_conn, first.unp.unp_conn);
    kern::unpcb peer{};
    ASSERT_TRUE(arena.get(again.unp.unp_conn, &peer));  // the peer is written too
    EXPECT_EQ(peer.unp_conn, again.so.so_pcb);
    Objects again_tcp = objects(arena, tcp);
    EXPECT_EQ(again_tcp.sock_addr, first_tcp.sock_addr);
    ASSERT_TRUE(again_tcp.has_tp);
    EXPECT_EQ(again_tcp.tp.t_state, first_tcp.tp.t_state);
    EXPECT_EQ(memcmp(&again_tcp.inp, &first_tcp.inp, sizeof(kern::inpcb)), 0);
    for (int fd : {pair[0], pair[1], tcp_listener, tcp}) close(fd);
}

TEST(LiveSockets, RecordsToldByTheKernelBuildPathsAndPeersPerNamespace) {
    LiveArena arena;
    std::string longest(kern::SUN_LEN_MAX - 2, 'p');
    longest[0] = '/';
    struct Case {
        std::string bound;  // the name as the kernel holds it
        std::string shown;  // the path the listing reads
    } cases[] = {
        {"/run/a.sock", "/run/a.sock"},
        {std::string("/run/b\0rest", 11), "/run/b"},  // a path name ends at its NUL
        {std::string("\0ab\0c", 5), "@ab@c"},         // an abstract name, whole
        {longest, longest},                           // past sun_path, at most its spare bytes
        {longest + "cut", longest},
        {std::string("\0", 1) + longest + "cut", "@" + longest.substr(0, longest.size() - 1)},
    };
    // The same inodes in two namespaces, told in turns: each namespace's
    // records are its own.
    const uint64_t ns_a = 4026530001, ns_b = 4026530002;
    std::vector<KnownSocket> told;
    for (size_t i = 0; i < std::size(cases); i++) {
        for (uint64_t ns : {ns_a, ns_b}) {
            LiveSock s;
            s.kind = LiveSock::Unix;
            s.linux_family = AF_UNIX;
            s.type = SOCK_STREAM;
            if (ns == ns_a) {
                s.has_path = true;
                s.path = cases[i].bound;
            }
            s.peer = 1000 + (i ^ 1);  // pairs: 0-1, 2-3, 4-5
            told.push_back({ns, 1000 + i, std::move(s)});
        }
    }
    live_sockets_known(arena, told);
    std::vector<KAddr> pcb_a, pcb_b;
    std::vector<kern::unpcb> unp_a, unp_b;
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        for (uint64_t ns : {ns_a, ns_b}) {
            kern::socket so{};
            kern::unpcb unp{};
            KAddr sock = live_known_socket_object(arena, ns, 1000 + i);
            ASSERT_TRUE(arena.get(sock, &so));
            ASSERT_TRUE(arena.get(so.so_pcb, &unp));
            EXPECT_EQ(unp.unp_socket, sock);
            (ns == ns_a ? pcb_a : pcb_b).push_back(so.so_pcb);
            (ns == ns_a ? unp_a : unp_b).push_back(unp);
        }
        EXPECT_EQ(unp_b[i].unp_addr, 0u);  // unbound in the other namespace
        ASSERT_NE(unp_a[i].unp_addr, 0u);
        const std::string& shown = cases[i].shown;
        std::vector<char> bytes(sizeof(kern::sockaddr_un) + kern::SUN_PATH_MORE + 1, 'x');
        size_t want =
            sizeof(kern::sockaddr_un) + (shown.size() > sizeof(kern::sockaddr_un::sun_path)
                                             ? shown.size() - sizeof(kern::sockaddr_un::sun_path)
                                             : 0);
        ASSERT_EQ(arena.read(unp_a[i].unp_addr, bytes.data(), want), want);
        kern::sockaddr_un un{};
        memcpy(&un, bytes.data(), sizeof(un));
        EXPECT_EQ(un.sun_family, kern::KAF_UNIX);
        EXPECT_EQ(un.sun_len, 2 + shown.size());
        std::string path(bytes.data() + offsetof(kern::sockaddr_un, sun_path), shown.size());
        EXPECT_EQ(path, shown);
        if (shown.size() < sizeof(kern::sockaddr_un::sun_path))
            EXPECT_EQ(bytes[offsetof(kern::sockaddr_un, sun_path) + shown.size()], '\0');
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(unp_a[i].unp_conn, pcb_a[i ^ 1]);
        EXPECT_EQ(unp_b[i].unp_conn, pcb_b[i ^ 1]);
        EXPECT_NE(pcb_a[i], pcb_b[i]);
    }
}

TEST(SockMap, FindsKeepsAndReplacesRecordsAsItGrows) {
    SockMap m;
    // Inodes that share their low half, and a run of neighbours, past
    // several growths of the index.
    std::vector<uint64_t> inos;
    for (uint64_t i = 1; i <= 3000; i++) {
        inos.push_back(i * 7);
        inos.push_back((uint64_t(1) << 32) | (i * 7));
    }
    const LiveSock* first = nullptr;
    for (size_t i = 0; i < inos.size(); i++) {
        LiveSock s;
        s.rqueue = uint32_t(i);
        if (i == 1) first = &m.at_index(0).second;
        auto [it, fresh] = m.try_emplace(inos[i], std::move(s));
        ASSERT_TRUE(fresh);
        EXPECT_EQ(it.index(), i);
    }
    ASSERT_EQ(m.size(), inos.size());
    std::vector<uint64_t> walked;
    for (const auto& [ino, s] : m) {
        EXPECT_EQ(s.rqueue, walked.size());
        walked.push_back(ino);
    }
    EXPECT_EQ(walked, inos);                  // every record, in the order entered
    EXPECT_EQ(first, &m.at_index(0).second);  // where it was before the table grew
    for (size_t i = 0; i < inos.size(); i++) {
        ASSERT_EQ(m.index_of(inos[i]), i);
        LiveSock other;
        other.rqueue = 99999;
        if (i % 2) {
            EXPECT_FALSE(m.emplace(inos[i], other).second);  // the first record is kept
            EXPECT_EQ(m.find(inos[i])->second.rqueue, i);
        } else {
            EXPECT_FALSE(m.insert_or_assign(inos[i], other).second);  // replaced in place
            EXPECT_EQ(m.index_of(inos[i]), i);
            EXPECT_EQ(m.find(inos[i])->second.rqueue, 99999u);
        }
    }
    EXPECT_EQ(m.size(), inos.size());
    for (uint64_t missing : {uint64_t(0), uint64_t(8), (uint64_t(2) << 32) | 7, ~uint64_t(0)}) {
        EXPECT_EQ(m.index_of(missing), SockMap::npos);
        EXPECT_EQ(m.find(missing), m.end());
        EXPECT_EQ(m.count(missing), 0u);
    }
    m[8].rqueue = 5;  // entered by indexing, at the end
    EXPECT_EQ(m.index_of(8), inos.size());
    EXPECT_EQ(m.at_index(inos.size()).second.rqueue, 5u);
}

/* Opens a known set of sockets on loopback, reports them on stdout, then
 * waits until it is killed. Used by the whole-program network tests.
 *
 * usage: net_sockets UNIX_PATH [--rpc PROGRAM] [--port PORT] [--extra]
 *                    [--file PATH] [--unshare | --move NETNS_FILE]
 *
 * Each reported line is "NAME FD LOCAL_PORT PEER_PORT"; the last line is
 * "ready". With --rpc, PROGRAM (version 1, TCP) is registered with the
 * portmapper on 127.0.0.1 for the port of the "tcp4_listen" socket, by a
 * hand-made SET call (RPC over UDP), and "rpc_registered" is reported.
 * --port binds "tcp4_listen" to PORT. --extra adds a UNIX-domain socket
 * pair, a TCP connection with 300 bytes unread, MPTCP sockets and raw
 * sockets of protocols 6 and 17 (each only when the kernel makes it).
 * --file opens PATH (created) read-write and writes 7 bytes to it. Once
 * every socket is made, --unshare moves the process into a new network
 * namespace and --move into the one NETNS_FILE names: its sockets stay in
 * the namespace they were made in. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

static int port_of(int fd, int peer) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    memset(&ss, 0, sizeof(ss));
    if ((peer ? getpeername : getsockname)(fd, (struct sockaddr*)&ss, &len) != 0) return 0;
    if (ss.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6*)&ss)->sin6_port);
    if (ss.ss_family == AF_INET) return ntohs(((struct sockaddr_in*)&ss)->sin_port);
    return 0;
}

static void report(const char* name, int fd) {
    printf("%s %d %d %d\n", name, fd, port_of(fd, 0), port_of(fd, 1));
}

static void die(const char* what) {
    perror(what);
    exit(1);
}

/* Waits until TCP socket `fd` is in `state` with `unread` bytes to read
 * and nothing sent left unacknowledged. On loopback a segment is taken in
 * by the kernel's receive processing, which on a busy machine may run after
 * the call that sent it has returned: the peer's data, its FIN or its
 * acknowledgement may come a moment later. The sockets are reported as
 * they stay. */
static void settle(int fd, int state, int unread) {
    for (int i = 0; i < 10000; i++) {
        struct tcp_info info;
        socklen_t len = sizeof(info);
        int in = -1, out = -1;
        memset(&info, 0, sizeof(info));
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == state &&
            ioctl(fd, SIOCINQ, &in) == 0 && in == unread && ioctl(fd, SIOCOUTQ, &out) == 0 &&
            out == 0)
            return;
        usleep(1000);
    }
    fprintf(stderr, "net_sockets: descriptor %d did not settle\n", fd);
    exit(1);
}

/* Fills `ss` with the address `addr` and `port` of `family`; returns its length. */
static socklen_t inet_address(int family, const char* addr, int port, struct sockaddr_storage* ss) {
    memset(ss, 0, sizeof(*ss));
    if (family == AF_INET6) {
        struct sockaddr_in6* a = (struct sockaddr_in6*)ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, addr, &a->sin6_addr);
        return sizeof(*a);
    }
    struct sockaddr_in* a = (struct sockaddr_in*)ss;
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, addr, &a->sin_addr);
    return sizeof(*a);
}

static int inet_socket(int family, int type, const char* addr, int port) {
    int fd = socket(family, type, 0);
    struct sockaddr_storage ss;
    socklen_t len = inet_address(family, addr, port, &ss);
    if (fd < 0 || bind(fd, (struct sockaddr*)&ss, len)) die("bind");
    return fd;
}

static int connect_inet_proto(int family, int protocol, const char* addr, int port) {
    int fd = socket(family, SOCK_STREAM, protocol);
    struct sockaddr_storage ss;
    socklen_t len = inet_address(family, addr, port, &ss);
    if (fd < 0 || connect(fd, (struct sockaddr*)&ss, len)) die("connect");
    return fd;
}

static int connect_inet(int family, const char* addr, int port) {
    return connect_inet_proto(family, 0, addr, port);
}

/* The sockets of --extra. */
static void extra_sockets(void) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair)) die("socketpair");
    report("unix_pair_a", pair[0]);
    report("unix_pair_b", pair[1]);

    int l = inet_socket(AF_INET, SOCK_STREAM, "127.0.0.1", 0);
    listen(l, 8);
    int c = connect_inet(AF_INET, "127.0.0.1", port_of(l, 0));
    int a = accept(l, NULL, NULL);
    char bytes[300];
    memset(bytes, 'x', sizeof(bytes));
    if (write(c, bytes, sizeof(bytes)) != (ssize_t)sizeof(bytes)) die("write");
    settle(a, TCP_ESTABLISHED, sizeof(bytes));
    settle(c, TCP_ESTABLISHED, 0);
    report("unread_listen", l);
    report("unread_client", c);
    report("unread_accepted", a); /* 300 bytes wait in it */

    int ml = socket(AF_INET, SOCK_STREAM, 262); /* IPPROTO_MPTCP */
    struct sockaddr_storage ss;
    socklen_t len = inet_address(AF_INET, "127.0.0.1", 0, &ss);
    if (ml >= 0 && bind(ml, (struct sockaddr*)&ss, len) == 0 && listen(ml, 8) == 0) {
        int mc = connect_inet_proto(AF_INET, 262, "127.0.0.1", port_of(ml, 0));
        int ma = accept(ml, NULL, NULL);
        report("mptcp_listen", ml);
        report("mptcp_client", mc);
        report("mptcp_accepted", ma);
    }
    int rt = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
    if (rt >= 0) report("raw_tcp", rt);
    int ru = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (ru >= 0) report("raw_udp", ru);
}

/* PMAPPROC_SET(program, 1, TCP, port) to 127.0.0.1:111; 0 when accepted. */
static int rpc_register(uint32_t program, int port) {
    uint32_t msg[14] = {
        htonl(0x5652),  0,        htonl(2), htonl(100000),        htonl(2), htonl(1), 0, 0, 0, 0,
        htonl(program), htonl(1), htonl(6), htonl((uint32_t)port)};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_storage a;
    socklen_t alen = inet_address(AF_INET, "127.0.0.1", 111, &a);
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (sendto(fd, msg, sizeof(msg), 0, (struct sockaddr*)&a, alen) < 0) return 1;
    uint32_t reply[8];
    ssize_t n = recv(fd, reply, sizeof(reply), 0);
    close(fd);
    /* xid, REPLY, MSG_ACCEPTED, verf flavor, verf len, SUCCESS, bool result */
    return !(n == 28 && ntohl(reply[1]) == 1 && reply[2] == 0 && reply[5] == 0 &&
             ntohl(reply[6]) == 1);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr,
                "usage: net_sockets UNIX_PATH [--rpc PROGRAM] [--port PORT] [--extra] "
                "[--file PATH] [--unshare | --move NETNS_FILE]\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    long rpc = -1, fixed_port = 0;
    int extra = 0, new_netns = 0;
    const char* file = NULL;
    const char* move_to = NULL;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "--rpc") && i + 1 < argc)
            rpc = strtol(argv[++i], NULL, 10);
        else if (!strcmp(argv[i], "--port") && i + 1 < argc)
            fixed_port = strtol(argv[++i], NULL, 10);
        else if (!strcmp(argv[i], "--file") && i + 1 < argc)
            file = argv[++i];
        else if (!strcmp(argv[i], "--move") && i + 1 < argc)
            move_to = argv[++i];
        else if (!strcmp(argv[i], "--extra"))
            extra = 1;
        else if (!strcmp(argv[i], "--unshare"))
            new_netns = 1;
        else {
            fprintf(stderr, "net_sockets: bad argument %s\n", argv[i]);
            return 2;
        }
    }

    int l4 = inet_socket(AF_INET, SOCK_STREAM, "0.0.0.0", (int)fixed_port);
    listen(l4, 8);
    report("tcp4_listen", l4);
    int l6 = inet_socket(AF_INET6, SOCK_STREAM, "::1", 0);
    listen(l6, 8);
    report("tcp6_listen", l6);

    int c4 = connect_inet(AF_INET, "127.0.0.1", port_of(l4, 0));
    int a4 = accept(l4, NULL, NULL);
    if (write(c4, "hello", 5) != 5) die("write"); /* waits unread in a4 */
    settle(a4, TCP_ESTABLISHED, 5);
    settle(c4, TCP_ESTABLISHED, 0);
    report("tcp4_client", c4);
    report("tcp4_accepted", a4);

    int c6 = connect_inet(AF_INET6, "::1", port_of(l6, 0));
    int a6 = accept(l6, NULL, NULL);
    report("tcp6_client", c6);
    report("tcp6_accepted", a6);

    int cw = connect_inet(AF_INET, "127.0.0.1", port_of(l4, 0));
    close(accept(l4, NULL, NULL)); /* the peer closes: cw is in CLOSE_WAIT */
    settle(cw, TCP_CLOSE_WAIT, 0);
    report("tcp4_close_wait", cw);

    int m = connect_inet(AF_INET6, "::ffff:127.0.0.1", port_of(l4, 0));
    int am = accept(l4, NULL, NULL);
    report("tcp_mapped_client", m);
    report("tcp_mapped_accepted", am);

    int ub = inet_socket(AF_INET, SOCK_DGRAM, "127.0.0.1", 0);
    report("udp_bound", ub);
    int uc = inet_socket(AF_INET, SOCK_DGRAM, "127.0.0.1", 0);
    struct sockaddr_storage to;
    socklen_t tolen = inet_address(AF_INET, "127.0.0.1", port_of(ub, 0), &to);
    if (connect(uc, (struct sockaddr*)&to, tolen)) die("connect udp");
    report("udp_connected", uc);

    struct sockaddr_un un;
    memset(&un, 0, sizeof(un));
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof(un.sun_path), "%s", argv[1]);
    unlink(argv[1]);
    int ul = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(ul, (struct sockaddr*)&un, sizeof(un))) die("bind unix");
    listen(ul, 2);
    report("unix_listen", ul);
    int uconn = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(uconn, (struct sockaddr*)&un, sizeof(un))) die("connect unix");
    int uacc = accept(ul, NULL, NULL);
    report("unix_client", uconn);
    report("unix_accepted", uacc);
    int ualone = socket(AF_UNIX, SOCK_STREAM, 0);
    report("unix_alone", ualone);

    int nl = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    struct sockaddr_nl sn;
    memset(&sn, 0, sizeof(sn));
    sn.nl_family = AF_NETLINK;
    if (bind(nl, (struct sockaddr*)&sn, sizeof(sn))) die("bind netlink");
    report("netlink_route", nl);

    if (rpc >= 0 && rpc_register((uint32_t)rpc, port_of(l4, 0)) == 0)
        printf("rpc_registered 0 0 0\n");
    if (extra) extra_sockets();
    if (file) {
        int f = open(file, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (f < 0 || write(f, "7 bytes", 7) != 7) die("file");
        report("file", f);
    }
    /* An ordinary user makes a network namespace in a user namespace. */
    if (new_netns && unshare(CLONE_NEWNET) && unshare(CLONE_NEWUSER | CLONE_NEWNET)) die("unshare");
    if (move_to) {
        int ns = open(move_to, O_RDONLY);
        if (ns < 0 || setns(ns, CLONE_NEWNET)) die("setns");
        close(ns);
    }
    printf("ready\n");
    for (;;) pause();
}

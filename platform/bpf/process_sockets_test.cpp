#include "platform/bpf/process_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/live/sock_info.h"
#include "platform/live/socket_lookup.h"

namespace {

uint64_t inode_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A TCP listener, or a bound UDP socket, on the loopback address of `family`.
int bound(int family, int type) {
    int fd = socket(family, type, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a = (sockaddr_in6*)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(*a);
    } else {
        auto* a = (sockaddr_in*)&ss;
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*a);
    }
    if (bind(fd, (sockaddr*)&ss, len) != 0) return -1;
    if (type == SOCK_STREAM) listen(fd, 4);
    return fd;
}

// Every field of a record, in one line.
std::string text(const LiveSock& s) {
    char line[512];
    snprintf(line, sizeof line,
             "kind %d fam %d type %d proto %d state %d shut %d ports %u/%u "
             "addrs %02x%02x..%02x%02x/%02x%02x..%02x%02x queues %u/%u peer %llu path %d:%s",
             int(s.kind), s.linux_family, s.type, s.protocol, s.state, s.shutdown, s.lport, s.fport,
             s.laddr[0], s.laddr[1], s.laddr[14], s.laddr[15], s.faddr[0], s.faddr[1], s.faddr[14],
             s.faddr[15], s.rqueue, s.wqueue, (unsigned long long)s.peer, int(s.has_path),
             std::string(s.path.data(), s.path.size()).c_str());
    return line;
}

}  // namespace

// A child holding one end of a socket pair alone; killed and reaped when
// the test ends, however it ends.
struct Holder {
    pid_t pid = -1;
    ~Holder() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The records the program reads of this process's UNIX-domain sockets are
// those the socket diagnostics dump gives, field by field: stream and
// datagram pairs with bytes queued and a direction shut, abstract and path
// names, listeners with a connection accepted and one waiting, and a peer
// held by another process alone, whose record comes with its end's. The
// process's other sockets are left out.
TEST(ProcessSockets, RecordsAreThoseTheDumpGives) {
    if (geteuid() != 0) GTEST_SKIP() << "loading the program needs root";
    std::vector<KnownSocket> probe;
    if (!bpf_process_sockets(getpid(), &probe)) GTEST_SKIP() << "the kernel refused the program";

    int tcp = bound(AF_INET, SOCK_STREAM), udp = bound(AF_INET6, SOCK_DGRAM);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(udp, 0);
    int stream[2], dgram[2], away[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, away), 0);
    ASSERT_EQ(write(stream[0], "hello", 5), 5);
    ASSERT_EQ(send(dgram[0], "xy", 2, 0), 2);
    shutdown(dgram[1], SHUT_WR);
    sockaddr_un abstract{}, path{};
    abstract.sun_family = path.sun_family = AF_UNIX;
    snprintf(abstract.sun_path + 1, sizeof abstract.sun_path - 1, "vrix-ps-%d", getpid());
    socklen_t abstract_len =
        socklen_t(offsetof(sockaddr_un, sun_path) + 1 + strlen(abstract.sun_path + 1));
    snprintf(path.sun_path, sizeof path.sun_path, "/tmp/vrix-ps-%d", getpid());
    unlink(path.sun_path);
    int ul = socket(AF_UNIX, SOCK_STREAM, 0), pl = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(bind(ul, (sockaddr*)&abstract, abstract_len), 0);
    ASSERT_EQ(bind(pl, (sockaddr*)&path, sizeof path), 0);
    listen(ul, 2);
    listen(pl, 2);
    int uc = socket(AF_UNIX, SOCK_STREAM, 0), waiting = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(connect(uc, (sockaddr*)&abstract, abstract_len), 0);
    ASSERT_EQ(connect(waiting, (sockaddr*)&path, sizeof path), 0);  // not accepted
    int ua = accept(ul, nullptr, nullptr);
    ASSERT_GE(ua, 0);
    std::vector<int> fds = {stream[0], stream[1], dgram[0], dgram[1], away[0],
                            ul,        pl,        uc,       ua,       waiting};
    // The other end of `away` is held by a child alone.
    uint64_t away_peer = inode_of(away[1]);
    Holder child;
    child.pid = fork();
    if (child.pid == 0) {
        pause();
        _exit(0);
    }
    close(away[1]);

    std::vector<KnownSocket> read;
    ASSERT_TRUE(bpf_process_sockets(getpid(), &read));
    std::map<uint64_t, std::string> from_kernel;
    for (const KnownSocket& k : read) from_kernel[k.ino] = text(k.sock);
    EXPECT_FALSE(from_kernel.count(inode_of(tcp)));
    EXPECT_FALSE(from_kernel.count(inode_of(udp)));
    SockMap dumped;
    int nl = timed_diag_socket();
    ASSERT_GE(nl, 0);
    EXPECT_EQ(diag_collect(nl, SOCKS_UNIX, &dumped), SOCKS_UNIX);
    close(nl);
    std::vector<uint64_t> inodes;
    for (int fd : fds) inodes.push_back(inode_of(fd));
    inodes.push_back(away_peer);
    for (size_t i = 0; i < inodes.size(); i++) {
        SCOPED_TRACE("socket " + std::to_string(i));
        auto d = dumped.find(inodes[i]);
        ASSERT_NE(d, dumped.end());
        ASSERT_TRUE(from_kernel.count(inodes[i]));
        EXPECT_EQ(from_kernel[inodes[i]], text(d->second));
    }
    EXPECT_NE(from_kernel[away_peer].find("peer " + std::to_string(inode_of(away[0]))),
              std::string::npos);
    for (int fd : fds) close(fd);
    close(tcp);
    close(udp);
    unlink(path.sun_path);
}

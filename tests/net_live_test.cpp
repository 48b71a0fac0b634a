// The live sockets through whole listings: a helper opens TCP, UDP, UNIX
// and netlink sockets on loopback, and the listing of its process must say
// what the kernel (and ss) says about them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net_test_support.h"
#include "support/run.h"

namespace {

// One socket the helper reported.
struct HelperSock {
    int fd = -1, port = 0, peer_port = 0;
};

// The helper process, running until the object goes away, and the sockets
// it reported.
class NetHelper {
public:
    explicit NetHelper(const std::vector<std::string>& argv) : proc_(argv) {
        std::string text = proc_.read_until("ready");
        ready_ = text.find("ready\n") != std::string::npos;
        std::istringstream in(text);
        std::string name;
        HelperSock s;
        while (in >> name >> s.fd >> s.port >> s.peer_port) socks_[name] = s;
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return proc_.pid(); }
    const HelperSock& operator[](const std::string& name) { return socks_[name]; }

private:
    Background proc_;
    bool ready_ = false;
    std::map<std::string, HelperSock> socks_;
};

// Field output by descriptor: letter -> value; TCP/TPI fields joined by
// spaces under 'T'.
using Fields = std::map<int, std::map<char, std::string>>;
Fields fields_of(const std::string& out) {
    Fields f;
    int fd = -1;
    for (const std::string& l : split_lines(out)) {
        if (l.empty()) continue;
        if (l[0] == 'p') fd = -1;
        if (l[0] == 'f') fd = isdigit((unsigned char)l[1]) ? std::stoi(l.substr(1)) : -1;
        if (fd < 0) continue;
        std::string& v = f[fd][l[0]];
        if (l[0] == 'T' && !v.empty()) v += ' ';
        v += l.substr(1);
    }
    return f;
}

std::string port(int p) { return std::to_string(p); }

// The receive queue that ss reports for the TCP connection from local port
// `lport` to `fport`, or -1.
long ss_recv_queue(int lport, int fport) {
    RunResult r = run_program(
        {tool("ss"), "-Htn", "sport", "= :" + port(lport), "dport", "= :" + port(fport)});
    std::istringstream in(r.out);
    std::string state;
    long rq = -1;
    in >> state >> rq;
    return rq;
}

struct NetLive : ::testing::Test {
    TempDir dir;
    std::string unix_path = dir.file("listen.sock");
    NetHelper helper{{helper_path("net_sockets"), unix_path}};

    void SetUp() override { ASSERT_TRUE(helper.ready()) << "the helper did not start"; }
    std::vector<std::string> with_pid(std::vector<std::string> args) {
        args.insert(args.begin(), {"-w", "-a", "-p", std::to_string(helper.pid())});
        return args;
    }
    Fields list(std::vector<std::string> args) {
        RunResult r = run_vrix(with_pid(args));
        EXPECT_EQ(r.status, 0) << r.err;
        return fields_of(r.out);
    }
    int fd(const std::string& name) { return helper[name].fd; }
};

TEST_F(NetLive, InternetSocketsAreDescribedAsTheKernelHasThem) {
    Fields f = list({"-i", "-n", "-P", "-FftdoPnT"});
    int lp = helper["tcp4_listen"].port, l6 = helper["tcp6_listen"].port;
    auto& c4 = helper["tcp4_client"];
    auto& c6 = helper["tcp6_client"];
    auto& cw = helper["tcp4_close_wait"];
    auto& mc = helper["tcp_mapped_client"];
    auto& ub = helper["udp_bound"];
    auto& uc = helper["udp_connected"];
    struct Want {
        const char* sock;
        const char* type;
        const char* proto;
        std::string name, tcp;
    } wants[] = {
        {"tcp4_listen", "IPv4", "TCP", "*:" + port(lp), "ST=LISTEN QR=0 QS=0"},
        {"tcp6_listen", "IPv6", "TCP", "[::1]:" + port(l6), "ST=LISTEN QR=0 QS=0"},
        {"tcp4_client", "IPv4", "TCP", "127.0.0.1:" + port(c4.port) + "->127.0.0.1:" + port(lp),
         "ST=ESTABLISHED QR=0 QS=0"},
        {"tcp4_accepted", "IPv4", "TCP", "127.0.0.1:" + port(lp) + "->127.0.0.1:" + port(c4.port),
         "ST=ESTABLISHED QR=5 QS=0"},
        {"tcp6_client", "IPv6", "TCP", "[::1]:" + port(c6.port) + "->[::1]:" + port(l6),
         "ST=ESTABLISHED QR=0 QS=0"},
        {"tcp4_close_wait", "IPv4", "TCP", "127.0.0.1:" + port(cw.port) + "->127.0.0.1:" + port(lp),
         "ST=CLOSE_WAIT QR=0 QS=0"},
        // An IPv6 socket connected over IPv4-mapped addresses: IPv6 by type,
        // IPv4 by its end points.
        {"tcp_mapped_client", "IPv6", "TCP",
         "127.0.0.1:" + port(mc.port) + "->127.0.0.1:" + port(lp), "ST=ESTABLISHED QR=0 QS=0"},
        {"udp_bound", "IPv4", "UDP", "127.0.0.1:" + port(ub.port), ""},
        {"udp_connected", "IPv4", "UDP",
         "127.0.0.1:" + port(uc.port) + "->127.0.0.1:" + port(ub.port), ""},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.sock);
        auto& got = f[fd(w.sock)];
        EXPECT_EQ(got['t'], w.type);
        EXPECT_EQ(got['P'], w.proto);
        EXPECT_EQ(got['n'], w.name);
        EXPECT_EQ(got['T'], w.tcp);
        EXPECT_EQ(got['o'], "0t0");
        EXPECT_EQ(got['d'].substr(0, 2), "0x");
    }
    // Exactly the Internet sockets: no UNIX or netlink socket, no file.
    EXPECT_EQ(f.size(), 11u);
    EXPECT_FALSE(f.count(fd("unix_listen")));
    // The queue the listing shows is the one ss shows, and so is the state.
    EXPECT_EQ(ss_recv_queue(lp, c4.port), 5);
    RunResult ss =
        run_program({tool("ss"), "-Htn", "state", "close-wait", "sport", "= :" + port(cw.port)});
    EXPECT_FALSE(ss.out.empty()) << "ss does not show CLOSE-WAIT either";
}

// Entries made from one -i value count as found together: of "-i:LP,1"
// only the LP entry matches, and the value is not reported.
TEST_F(NetLive, EntriesOfOneValueShareTheirMark) {
    std::string lp = port(helper["tcp4_listen"].port);
    RunResult r = run_vrix(with_pid({"-V", "-n", "-i:" + lp + ",1", "-iTCP:1", "-Ff"}));
    EXPECT_EQ(r.out.find("not located: :" + lp), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("vrix: Internet address not located: TCP:1\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(fields_of(r.out).count(fd("tcp4_accepted")), 1u);
}

TEST_F(NetLive, InternetSelections) {
    int lp = helper["tcp4_listen"].port;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> socks;
    } cases[] = {
        {{"-iTCP:" + port(lp)},
         {"tcp4_listen", "tcp4_client", "tcp4_accepted", "tcp4_close_wait", "tcp_mapped_client",
          "tcp_mapped_accepted"}},
        {{"-i@127.0.0.1"},
         {"tcp4_client", "tcp4_accepted", "tcp4_close_wait", "tcp_mapped_client",
          "tcp_mapped_accepted", "udp_bound", "udp_connected"}},
        {{"-i@[::1]"}, {"tcp6_listen", "tcp6_client", "tcp6_accepted"}},
        {{"-i6"}, {"tcp6_listen", "tcp6_client", "tcp6_accepted", "tcp_mapped_client"}},
        {{"-iUDP"}, {"udp_bound", "udp_connected"}},
        {{"-iUDP:" + port(helper["udp_bound"].port)}, {"udp_bound", "udp_connected"}},
        {{"-U"}, {"unix_listen", "unix_client", "unix_accepted", "unix_alone"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("-Ff");
        Fields f = list(args);
        std::vector<int> want, got;
        for (const std::string& s : c.socks) want.push_back(fd(s));
        std::sort(want.begin(), want.end());
        for (auto& [n, v] : f) got.push_back(n);
        EXPECT_EQ(got, want) << c.args[0];
    }
}

TEST_F(NetLive, UnixDomainAndRoutingSockets) {
    Fields f = list({"-U", "-FftdoPn"});
    auto& listen = f[fd("unix_listen")];
    auto& client = f[fd("unix_client")];
    auto& accepted = f[fd("unix_accepted")];
    EXPECT_EQ(listen['t'], "unix");
    EXPECT_EQ(listen['n'], unix_path);
    // The connected client names its peer's socket, which the listing shows
    // as the accepted socket's DEVICE.
    EXPECT_EQ(client['n'], "->" + accepted['d']);
    EXPECT_EQ(accepted['n'], unix_path);  // an accepted socket shares the bound name
    EXPECT_EQ(f[fd("unix_alone")]['n'], "->(none)");

    // A bound path named on the command line selects the sockets bound to it.
    // (-S 2: a hung file system elsewhere on the machine costs 2 seconds, not 15.)
    RunResult named = run_vrix({"-w", "-S", "2", "-Ff", unix_path});
    Fields nf = fields_of(named.out);
    EXPECT_EQ(nf.count(fd("unix_listen")), 1u) << named.out << named.err;

    Fields all = list({"-FftdPn"});
    auto& rte = all[fd("netlink_route")];
    EXPECT_EQ(rte['t'], "rte");
    EXPECT_EQ(rte['d'].substr(0, 2), "0x");
    EXPECT_EQ(rte['n'], "");
}

TEST_F(NetLive, NamingAndTcpInformationOptions) {
    int lp = helper["tcp4_listen"].port;
    int cp = helper["tcp4_client"].port;
    char host[NI_MAXHOST] = "";
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool named =
        getnameinfo((sockaddr*)&lo, sizeof(lo), host, sizeof(host), nullptr, 0, NI_NAMEREQD) == 0;
    std::string loop_name = named ? host : "127.0.0.1";

    auto accepted_line = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"-iTCP:" + port(cp)});
        RunResult r = run_vrix(with_pid(args));
        for (const std::string& l : split_lines(r.out))
            if (l.find(" " + std::to_string(fd("tcp4_accepted")) + "u ") != std::string::npos)
                return l;
        return "<none>\n" + r.out + r.err;
    };
    auto ends_with = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    std::string numeric = "127.0.0.1:" + port(lp) + "->127.0.0.1:" + port(cp);
    struct Case {
        std::vector<std::string> args;
        std::string tail;
    } cases[] = {
        {{"-n", "-P"}, numeric + " (ESTABLISHED)"},
        {{"-n", "-P", "-T"}, numeric},
        {{"-n", "-P", "-Tqs"}, numeric + " (ESTABLISHED QR=5 QS=0)"},
        {{"-n", "-P", "-Tq"}, numeric + " (QR=5 QS=0)"},
        {{"-P"}, loop_name + ":" + port(lp) + "->" + loop_name + ":" + port(cp) + " (ESTABLISHED)"},
    };
    for (const Case& c : cases) {
        std::string line = accepted_line(c.args);
        EXPECT_TRUE(ends_with(line, c.tail)) << line << "\nwanted: " << c.tail;
    }
    // -s: the size of a socket opened for reading and writing is both queues.
    RunResult sized = run_vrix(with_pid({"-s", "-iTCP:" + port(cp), "-Ffs"}));
    EXPECT_EQ(fields_of(sized.out)[fd("tcp4_accepted")]['s'], "5");
}

// The helper's TCP sockets as ss reports them: descriptor -> ss's state.
std::map<int, std::string> ss_tcp_states(pid_t pid) {
    RunResult r = run_program({tool("ss"), "-Htanp"});
    std::map<int, std::string> states;
    const std::string mark = "pid=" + std::to_string(pid) + ",fd=";
    for (const std::string& l : split_lines(r.out)) {
        size_t at = l.find(mark);
        if (at == std::string::npos) continue;
        states[std::stoi(l.substr(at + mark.size()))] = l.substr(0, l.find(' '));
    }
    return states;
}

std::vector<int> fds_of(const Fields& f) {
    std::vector<int> fds;
    for (const auto& [fd, values] : f) fds.push_back(fd);
    return fds;
}

// -s TCP:STATES lists the TCP sockets that ss shows in those states, and
// leaves the process's other files alone.
TEST_F(NetLive, TcpStateFilterAgreesWithSs) {
    std::map<int, std::string> ss = ss_tcp_states(helper.pid());
    if (ss.empty()) GTEST_SKIP() << "ss shows no processes of sockets here";
    std::vector<int> listening, other_tcp;
    for (const auto& [fd, state] : ss) (state == "LISTEN" ? listening : other_tcp).push_back(fd);
    ASSERT_EQ(listening.size(), 2u);
    ASSERT_GE(other_tcp.size(), 5u);

    EXPECT_EQ(fds_of(list({"-iTCP", "-sTCP:LISTEN", "-Ff"})), listening);
    EXPECT_EQ(fds_of(list({"-iTCP", "-stcp:^listen", "-Ff"})), other_tcp);

    // Without -i: every file of the process but its listening sockets.
    std::vector<int> all = fds_of(list({"-Ff"}));
    std::vector<int> want;
    for (int fd : all)
        if (!ss.count(fd) || ss[fd] != "LISTEN") want.push_back(fd);
    EXPECT_EQ(fds_of(list({"-sTCP:^LISTEN", "-Ff"})), want);
    for (const char* kept : {"udp_bound", "unix_listen", "netlink_route"})
        EXPECT_TRUE(std::count(want.begin(), want.end(), fd(kept))) << kept;
}

// A network namespace the test creates: the socket a process holds in it
// is listed from that namespace's own tables.
TEST(NetLiveNamespace, SocketInAnotherNamespace) {
    // The namespace's name is a mount (/run/netns/NAME) that every other
    // listing would see in the mount table: it is made in a mount namespace
    // of this test's own, which the commands it starts share.
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    std::string ns = "vrixnet" + std::to_string(getpid());
    RunResult add = run_program({tool("ip"), "netns", "add", ns});
    if (add.status != 0) GTEST_SKIP() << "cannot create a network namespace: " << add.err;
    struct Cleanup {
        std::string ns;
        ~Cleanup() { run_program({tool("ip"), "netns", "delete", ns}); }
    } cleanup{ns};
    ASSERT_EQ(run_program({tool("ip"), "-n", ns, "link", "set", "lo", "up"}).status, 0);
    TempDir dir;
    NetHelper helper({tool("ip"), "netns", "exec", ns, helper_path("net_sockets"), dir.file("s")});
    ASSERT_TRUE(helper.ready());
    // The helper is the process that "ip netns exec" became.
    RunResult r =
        run_vrix({"-w", "-a", "-p", std::to_string(helper.pid()), "-i", "-n", "-P", "-FfnT"});
    Fields f = fields_of(r.out);
    EXPECT_EQ(f[helper["tcp4_listen"].fd]['n'], "*:" + port(helper["tcp4_listen"].port));
    EXPECT_EQ(f[helper["tcp4_listen"].fd]['T'], "ST=LISTEN QR=0 QS=0");
    // A listing of the whole machine finds it there too.
    RunResult here = run_vrix({"-w", "-iTCP:" + port(helper["tcp4_listen"].port), "-Fp"});
    std::string ours = "p" + std::to_string(helper.pid());
    EXPECT_NE(here.out.find(ours + "\n"), std::string::npos) << here.out;
}

}  // namespace

// Socket decoding seen through whole listings of built kernel images: the
// cases a live system cannot produce on demand (unreadable control blocks,
// missing ones, unknown families, odd TCP states and UNIX address lengths),
// and the listing options that shape socket lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "support/kernel_fixture.h"

using namespace kern;

namespace {

constexpr int16_t TCP = 6, UDP = 17;

struct Scene : KernelFixture {
    Proc proc{.pid = 10, .pgid = 10, .comm = "net"};

    KAddr domain_of(int family) {
        domain d{};
        d.dom_family = family;
        return add(d);
    }
    KAddr protosw_of(int family, int16_t protocol, int16_t type = kern::SOCK_STREAM) {
        protosw p{};
        p.pr_type = type;
        p.pr_domain = domain_of(family);
        p.pr_protocol = protocol;
        return add(p);
    }
    KAddr sock(KAddr proto, KAddr pcb, int16_t state = 0, uint32_t rcv = 0, uint32_t snd = 0) {
        kern::socket so{};
        so.so_type = kern::SOCK_STREAM;
        so.so_state = state;
        so.so_pcb = pcb;
        so.so_proto = proto;
        so.so_rcv_cc = rcv;
        so.so_snd_cc = snd;
        return add(so);
    }
    KAddr tcp(int32_t state) {
        tcpcb tp{};
        tp.t_state = state;
        return add(tp);
    }
    // An Internet control block; `v4` puts the addresses in the last 4 bytes.
    KAddr inet_pcb(const char* laddr, int lport, const char* faddr, int fport, KAddr tp) {
        inpcb pcb{};
        pcb.inp_lport = htons((uint16_t)lport);
        pcb.inp_fport = htons((uint16_t)fport);
        pcb.inp_ppcb = tp;
        auto fill = [](const char* text, uint8_t* field) {
            if (strchr(text, ':'))
                inet_pton(AF_INET6, text, field);
            else
                inet_pton(AF_INET, text, field + 12);
        };
        fill(laddr, pcb.inp_laddr);
        fill(faddr, pcb.inp_faddr);
        return add(pcb);
    }
    // Opens `so` as the next descriptor and returns its number.
    int open_socket(KAddr so, uint32_t flags = KFREAD | KFWRITE) {
        proc.files.push_back(file(flags, DTYPE_SOCKET, so));
        return (int)proc.files.size() - 1;
    }
    // Beside a test's TCP sockets: a UDP socket bound to 10.0.0.1:80 and a
    // UNIX-domain socket; their descriptors.
    std::pair<int, int> open_udp_and_unix() {
        int udp =
            open_socket(sock(protosw_of(KAF_INET, UDP), inet_pcb("10.0.0.1", 80, "0.0.0.0", 0, 0)));
        return {udp, open_socket(sock(protosw_of(KAF_UNIX, 0), 0))};
    }
    RunResult list(std::vector<std::string> args = {}) {
        process(proc);
        return run(args);
    }
};

std::string hex(KAddr a) {
    char b[16];
    snprintf(b, sizeof(b), "0x%08x", a);
    return b;
}

// The field output of one run, by descriptor: letter -> value; the TCP/TPI
// fields are joined with spaces under 'T'.
using Fields = std::map<int, std::map<char, std::string>>;
Fields fields_of(const RunResult& r) {
    Fields out;
    int fd = -1;
    for (const std::string& l : split_lines(r.out)) {
        if (l.empty()) continue;
        if (l[0] == 'f') fd = std::stoi(l.substr(1));
        if (fd < 0) continue;
        std::string& v = out[fd][l[0]];
        if (l[0] == 'T' && !v.empty()) v += ' ';
        v += l.substr(1);
    }
    return out;
}

// The descriptors that a field-output run with `args` lists; the run goes
// to *r.
std::vector<int> listed_fds(Scene& s, std::vector<std::string> args, RunResult* r) {
    args.push_back("-Ff");
    *r = s.run(args);
    std::vector<int> fds;
    for (auto& [fd, vals] : fields_of(*r)) fds.push_back(fd);
    return fds;
}

// The listing line of descriptor `fd` ("  <fd><access>" in the FD column).
std::string line_of_fd(const RunResult& r, int fd) {
    for (const std::string& l : split_lines(r.out))
        if (l.find(" " + std::to_string(fd) + "u ") != std::string::npos) return l;
    return "<no line for fd " + std::to_string(fd) + ">";
}

const std::vector<std::string> kFields = {"-n", "-P", "-FftdsoPnT"};

// A socket and the NAME text it must get.
struct NameCase {
    KAddr so;
    std::string name;
};

// Opens one socket per case, lists them, checks that the listing ran
// cleanly, and returns each case's fields.
std::vector<std::map<char, std::string>> list_cases(Scene& s, const std::vector<NameCase>& cases) {
    std::vector<int> fds;
    for (const NameCase& c : cases) fds.push_back(s.open_socket(c.so));
    RunResult r = s.list(kFields);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    Fields f = fields_of(r);
    std::vector<std::map<char, std::string>> out;
    for (int fd : fds) out.push_back(f[fd]);
    return out;
}

}  // namespace

TEST(NetSocketImage, InternetEndPointsAndStates) {
    Scene s;
    KAddr listen_tp = s.tcp(1);
    int listener = s.open_socket(
        s.sock(s.protosw_of(KAF_INET, TCP), s.inet_pcb("0.0.0.0", 80, "0.0.0.0", 0, listen_tp)));
    int connected =
        s.open_socket(s.sock(s.protosw_of(KAF_INET, TCP),
                             s.inet_pcb("10.0.0.1", 1234, "10.0.0.2", 80, s.tcp(4)), 0, 3, 9));
    KAddr v6tp = s.tcp(5);
    int v6 = s.open_socket(
        s.sock(s.protosw_of(KAF_INET6, TCP), s.inet_pcb("::1", 8080, "::1", 40000, v6tp)));
    int mapped = s.open_socket(
        s.sock(s.protosw_of(KAF_INET6, TCP),
               s.inet_pcb("::ffff:127.0.0.1", 5000, "::ffff:127.0.0.1", 6000, s.tcp(4))));
    KAddr udp_pcb = s.inet_pcb("0.0.0.0", 53, "0.0.0.0", 0, 0);
    int udp = s.open_socket(s.sock(s.protosw_of(KAF_INET, UDP), udp_pcb));
    int odd_state = s.open_socket(
        s.sock(s.protosw_of(KAF_INET, TCP), s.inet_pcb("10.0.0.1", 1, "0.0.0.0", 0, s.tcp(11))));
    int negative_state = s.open_socket(
        s.sock(s.protosw_of(KAF_INET, TCP), s.inet_pcb("10.0.0.1", 2, "0.0.0.0", 0, s.tcp(-1))));
    int unnamed_proto = s.open_socket(
        s.sock(s.protosw_of(KAF_INET, 103), s.inet_pcb("10.0.0.1", 0, "0.0.0.0", 0, 0)));

    RunResult r = s.list(kFields);
    ASSERT_EQ(r.status, 0) << r.err;
    Fields f = fields_of(r);
    struct Want {
        int fd;
        const char* type;
        std::string device;
        const char* proto;
        const char* name;
        const char* tcp;
    } wants[] = {
        {listener, "IPv4", hex(listen_tp), "TCP", "*:80", "ST=LISTEN QR=0 QS=0"},
        {connected, "IPv4", "", "TCP", "10.0.0.1:1234->10.0.0.2:80", "ST=ESTABLISHED QR=3 QS=9"},
        {v6, "IPv6", hex(v6tp), "TCP", "[::1]:8080->[::1]:40000", "ST=CLOSE_WAIT QR=0 QS=0"},
        {mapped, "IPv6", "", "TCP", "127.0.0.1:5000->127.0.0.1:6000", "ST=ESTABLISHED QR=0 QS=0"},
        // Without a TCP state the field output has no TCP/TPI fields.
        {udp, "IPv4", hex(udp_pcb), "UDP", "*:53", ""},
        {odd_state, "IPv4", "", "TCP", "10.0.0.1:1", "ST=UNKNOWN_TCP_STATE_11 QR=0 QS=0"},
        {negative_state, "IPv4", "", "TCP", "10.0.0.1:2", "ST=UNKNOWN_TCP_STATE_-1 QR=0 QS=0"},
        {unnamed_proto, "IPv4", "", "103?", "10.0.0.1:*", ""},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE("fd " + std::to_string(w.fd));
        auto& got = f[w.fd];
        EXPECT_EQ(got['t'], w.type);
        if (!w.device.empty()) {
            EXPECT_EQ(got['d'], w.device);
        }
        EXPECT_EQ(got['P'], w.proto);
        EXPECT_EQ(got['n'], w.name);
        EXPECT_EQ(got['o'], "0t0");
        EXPECT_EQ(got['T'], w.tcp);
    }
}

TEST(NetSocketImage, ControlBlockFailuresShowInName) {
    Scene s;
    KAddr hole = s.hole();
    KAddr tcp4 = s.protosw_of(KAF_INET, TCP);
    std::vector<NameCase> cases = {
        {s.sock(tcp4, 0, SS_CANTSENDMORE | SS_CANTRCVMORE), "no PCB, CANTSENDMORE, CANTRCVMORE"},
        {s.sock(tcp4, 0, SS_CANTRCVMORE), "no PCB, CANTRCVMORE"},
        {s.sock(tcp4, 0), "no PCB"},
        {s.sock(tcp4, hole), "can't read inpcb at " + hex(hole)},
        {s.sock(s.protosw_of(KAF_INET6, TCP), hole), "can't read in6pcb at " + hex(hole)},
        {s.sock(s.protosw_of(KAF_INET6, TCP), 0), "can't read in6pcb at 0x00000000"},
        {hole, "can't read socket struct from " + hex(hole)},
        {s.sock(hole, 0), "can't read protocol switch from " + hex(hole)},
        {s.sock(0, 0), "can't read protocol switch from 0x00000000"},
        {s.sock(s.add(protosw{
                    .pr_type = 1, .pad0 = {}, .pr_domain = hole, .pr_protocol = 6, .reserved = {}}),
                0),
         "can't read domain struct from " + hex(hole)},
        {s.add(kern::socket{}), "no socket type"},
        {s.sock(s.protosw_of(7, 0), 0), "no further information on AF_ISO"},
        {s.sock(s.protosw_of(19, 0), 0), "no further information on pseudo_AF_XTP"},
        {s.sock(s.protosw_of(26, 0), 0), "no further information on family 0x1a"},
        {s.sock(s.protosw_of(0x110, 0), 0), "no further information on family 0x110"},
    };
    auto got = list_cases(s, cases);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(got[i]['n'], cases[i].name);
        // A failure stops the decoding: no TCP state, no end points.
        EXPECT_EQ(got[i]['T'].find("ST="), std::string::npos);
    }
    EXPECT_EQ(got[0]['t'], "IPv4");
    EXPECT_EQ(got[11]['t'], "sock");
}

// Sockets share their protocol switch, many protocols to a process: each
// socket is described by its own switch and domain, however the sockets of
// more protocols than a walk keeps at hand interleave, and a switch that
// cannot be read still says so among readable ones.
TEST(NetSocketImage, SharedProtocolSwitchesDescribeTheirOwnSockets) {
    Scene s;
    std::vector<KAddr> protos;
    for (int family = 29; family < 29 + 12; ++family) protos.push_back(s.protosw_of(family, 0));
    KAddr hole = s.hole();
    std::vector<NameCase> cases;
    char text[64];
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < protos.size(); ++i) {
            snprintf(text, sizeof text, "no further information on family %#x", 29 + int(i));
            cases.push_back({s.sock(protos[i], 0), text});
        }
        cases.push_back({s.sock(hole, 0), "can't read protocol switch from " + hex(hole)});
    }
    auto got = list_cases(s, cases);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(got[i]['n'], cases[i].name);
    }
}

TEST(NetSocketImage, UnixDomainAddressesAndPeers) {
    Scene s;
    KAddr unix_proto = s.protosw_of(KAF_UNIX, 0);
    // The socket and its control block refer to each other, so the socket's
    // address is chosen before it is placed.
    auto unix_sock = [&](KAddr addr, KAddr conn, KAddr owner = 0) {
        KAddr so = s.alloc(sizeof(kern::socket));
        unpcb u{};
        u.unp_socket = owner ? owner : so;
        u.unp_conn = conn;
        u.unp_addr = addr;
        KAddr pcb = s.add(u);
        kern::socket k{};
        k.so_type = kern::SOCK_STREAM;
        k.so_pcb = pcb;
        k.so_proto = unix_proto;
        s.image.put(so, k);
        return std::make_pair(so, pcb);
    };
    // The address at `at`, with the path bytes past sun_path right after it.
    auto address_at = [&](KAddr at, uint8_t len, const std::string& path) {
        kern::sockaddr_un un{};
        un.sun_len = len;
        un.sun_family = KAF_UNIX;
        memcpy(un.sun_path, path.data(), std::min(path.size(), sizeof(un.sun_path)));
        s.image.put(at, un);
        if (path.size() > sizeof(un.sun_path))
            s.image.place(at + (KAddr)sizeof(un), path.data() + sizeof(un.sun_path),
                          path.size() - sizeof(un.sun_path));
    };
    auto address = [&](uint8_t len, uint8_t family, const std::string& path) {
        kern::sockaddr_un un{};
        un.sun_len = len;
        un.sun_family = family;
        memcpy(un.sun_path, path.data(), std::min(path.size(), sizeof(un.sun_path)));
        return s.add(un);
    };
    std::string long_path = "/" + std::string(110, 'p');
    // A bound path that exists, so that it can be named on the command line.
    TempDir dir;
    std::string path = dir.file("sock");
    fclose(fopen(path.c_str(), "w"));
    KAddr hole = s.hole();
    auto bound = unix_sock(address((uint8_t)(2 + path.size()), KAF_UNIX, path), 0);
    auto peer = unix_sock(0, bound.second);
    auto alone = unix_sock(0, 0);
    auto len0 = unix_sock(address(0, KAF_UNIX, long_path), 0);
    auto len1 = unix_sock(address(1, KAF_UNIX, long_path), 0);
    // A path longer than sun_path continues right after the address (Linux
    // allows 108 bytes): taken whole, up to that, when those bytes are there;
    // cut as an untold length when they cannot be read, as images that hold
    // no such continuation always were.
    std::string path104 = long_path.substr(0, 104), path108 = long_path.substr(0, 108);
    auto full = unix_sock(address(106, KAF_UNIX, path104), 0);
    KAddr longer = s.alloc(sizeof(kern::sockaddr_un) + kern::SUN_PATH_MORE);
    address_at(longer, 255, path108);
    auto continued = unix_sock(longer, 0);
    KAddr ends = s.alloc(sizeof(kern::sockaddr_un));
    address_at(ends, 110, path104);
    auto cut = unix_sock(ends, 0);
    auto no_addr = unix_sock(address(2, KAF_UNIX, ""), 0);
    auto odd_family = unix_sock(address(10, 9, "/x"), 0);
    auto bad_addr = unix_sock(hole, 0);
    auto bad_conn = unix_sock(0, hole);
    KAddr stranger = s.alloc(16);
    auto mismatch = unix_sock(0, 0, stranger);
    std::vector<NameCase> cases = {
        {bound.first, path},
        {peer.first, "->" + hex(bound.first)},
        {alone.first, "->(none)"},
        {len0.first, long_path.substr(0, 103)},
        {len1.first, long_path.substr(0, 103)},
        {full.first, path104},
        {continued.first, path108},
        {cut.first, long_path.substr(0, 103)},
        {no_addr.first, "no address"},
        {odd_family.first, "unknown sun_family (9)"},
        {bad_addr.first, "can't read unp_addr at " + hex(hole)},
        {bad_conn.first, "can't read unp_conn at " + hex(hole)},
        {mismatch.first, "unp_socket (" + hex(stranger) + ") mismatch"},
        {s.sock(unix_proto, hole), "can't read unpcb at " + hex(hole)},
    };
    auto got = list_cases(s, cases);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(got[i]['n'], cases[i].name);
        EXPECT_EQ(got[i]['t'], "unix");
        EXPECT_EQ(got[i]['d'], hex(cases[i].so));  // DEVICE: the socket itself
    }

    // -U selects only the UNIX-domain sockets; a bound path named on the
    // command line selects that socket alone.
    RunResult u = s.run({"-U", "-Ffn"});
    EXPECT_EQ(fields_of(u).size(), cases.size());
    RunResult named = s.run({"-Ffn", path});
    Fields nf = fields_of(named);
    ASSERT_EQ(nf.size(), 1u) << named.out << named.err;
    EXPECT_EQ(nf.begin()->first, 0);  // the first descriptor: the bound socket
}

TEST(NetSocketImage, RoutingSockets) {
    Scene s;
    KAddr rte = s.protosw_of(KAF_ROUTE, 0, kern::SOCK_RAW);
    KAddr pcb = s.alloc(16);
    int with_pcb = s.open_socket(s.sock(rte, pcb, 0, 4, 0));
    int without = s.open_socket(s.sock(rte, 0));
    Fields f = fields_of(s.list({"-FftdsoPn"}));
    EXPECT_EQ(f[with_pcb]['t'], "rte");
    EXPECT_EQ(f[with_pcb]['d'], hex(pcb));
    EXPECT_EQ(f[with_pcb]['n'], "");
    EXPECT_EQ(f[with_pcb]['o'], "0t0");
    EXPECT_EQ(f[without]['n'], "no protocol control block");
}

TEST(NetSocketImage, SizeIsTheQueueOfTheAccessDirection) {
    Scene s;
    KAddr tcp4 = s.protosw_of(KAF_INET, TCP);
    auto one = [&](uint32_t flags) {
        return s.open_socket(s.sock(tcp4, s.inet_pcb("10.0.0.1", 7, "0.0.0.0", 0, 0), 0, 100, 20),
                             flags);
    };
    int rw = one(KFREAD | KFWRITE), r = one(KFREAD), w = one(KFWRITE);
    Fields sized = fields_of(s.list({"-s", "-Ffs"}));
    EXPECT_EQ(sized[rw]['s'], "120");
    EXPECT_EQ(sized[r]['s'], "100");
    EXPECT_EQ(sized[w]['s'], "20");
}

TEST(NetSocketImage, TcpInformationOptions) {
    Scene s;
    int fd = s.open_socket(s.sock(s.protosw_of(KAF_INET, TCP),
                                  s.inet_pcb("10.0.0.1", 22, "10.0.0.9", 999, s.tcp(4)), 0, 5, 7));
    int udp = s.open_socket(
        s.sock(s.protosw_of(KAF_INET, UDP), s.inet_pcb("10.0.0.1", 53, "0.0.0.0", 0, 0), 0, 1, 2));
    const std::string name = "10.0.0.1:22->10.0.0.9:999";
    struct Case {
        std::vector<std::string> args;
        std::string tcp_tail, udp_tail;
    } cases[] = {
        {{}, name + " (ESTABLISHED)", "10.0.0.1:53"},
        {{"-T"}, name, "10.0.0.1:53"},
        {{"-Ts"}, name + " (ESTABLISHED)", "10.0.0.1:53"},
        {{"-Tq"}, name + " (QR=5 QS=7)", "10.0.0.1:53 (QR=1 QS=2)"},
        {{"-Tqs"}, name + " (ESTABLISHED QR=5 QS=7)", "10.0.0.1:53 (QR=1 QS=2)"},
    };
    s.process(s.proc);
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-n", "-P"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = s.run(args);
        SCOPED_TRACE(r.out + r.err);
        std::string tl = line_of_fd(r, fd), ul = line_of_fd(r, udp);
        EXPECT_EQ(tl.substr(tl.size() - std::min(tl.size(), c.tcp_tail.size())), c.tcp_tail);
        EXPECT_EQ(ul.substr(ul.size() - std::min(ul.size(), c.udp_tail.size())), c.udp_tail);
    }
}

TEST(NetSocketImage, InternetSelections) {
    Scene s;
    KAddr tcp4 = s.protosw_of(KAF_INET, TCP), tcp6 = s.protosw_of(KAF_INET6, TCP);
    int v4 = s.open_socket(s.sock(tcp4, s.inet_pcb("10.0.0.1", 80, "10.0.0.2", 5555, s.tcp(4))));
    int v6 = s.open_socket(s.sock(tcp6, s.inet_pcb("::1", 443, "::", 0, s.tcp(1))));
    auto [udp, unix_fd] = s.open_udp_and_unix();
    s.process(s.proc);
    struct Case {
        std::vector<std::string> args;
        std::vector<int> fds;
    } cases[] = {
        {{"-i"}, {v4, v6, udp}},         {{"-i4"}, {v4, udp}},   {{"-i6"}, {v6}},
        {{"-i4", "-i6"}, {v4, v6, udp}}, {{"-iTCP:80"}, {v4}},   {{"-iUDP"}, {udp}},
        {{"-i:80"}, {v4, udp}},          {{"-i:5555"}, {v4}},    {{"-i@10.0.0.2"}, {v4}},
        {{"-i@[::1]:443"}, {v6}},        {{"-i:400-500"}, {v6}}, {{"-U"}, {unix_fd}},
    };
    for (const Case& c : cases) {
        RunResult r;
        EXPECT_EQ(listed_fds(s, c.args, &r), c.fds) << c.args[0] << "\n" << r.out << r.err;
    }
}

// -s TCP:STATES filters the TCP sockets of an image by state and leaves
// every other file alone; it selects nothing by itself.
TEST(NetSocketImage, TcpStateFilter) {
    Scene s;
    KAddr tcp4 = s.protosw_of(KAF_INET, TCP), tcp6 = s.protosw_of(KAF_INET6, TCP);
    int listening = s.open_socket(s.sock(tcp6, s.inet_pcb("::", 443, "::", 0, s.tcp(1))));
    int established =
        s.open_socket(s.sock(tcp4, s.inet_pcb("10.0.0.1", 80, "10.0.0.2", 5555, s.tcp(4))));
    int close_wait =
        s.open_socket(s.sock(tcp4, s.inet_pcb("10.0.0.1", 81, "10.0.0.2", 5556, s.tcp(5))));
    int odd = s.open_socket(s.sock(tcp4, s.inet_pcb("10.0.0.1", 82, "0.0.0.0", 0, s.tcp(11))));
    int no_tcpcb = s.open_socket(s.sock(tcp4, s.inet_pcb("10.0.0.1", 83, "0.0.0.0", 0, 0)));
    auto [udp, unix_fd] = s.open_udp_and_unix();
    s.process(s.proc);
    struct Case {
        std::vector<std::string> args;
        std::vector<int> fds;
        int status;
    } cases[] = {
        {{"-sTCP:LISTEN"}, {listening, udp, unix_fd}, 0},
        {{"-sTCP:^LISTEN"}, {established, close_wait, odd, no_tcpcb, udp, unix_fd}, 0},
        {{"-i", "-s", "tcp:Listen,CLOSE_WAIT"}, {listening, close_wait, udp}, 0},
        {{"-iTCP", "-sTCP:^LISTEN,ESTABLISHED"}, {close_wait, odd, no_tcpcb}, 0},
        {{"-p10", "-sTCP:LISTEN,^LISTEN"}, {udp, unix_fd}, 0},
        // The address matches only a socket that the filter leaves out.
        {{"-iTCP:80", "-sTCP:LISTEN"}, {}, 1},
        {{"-iTCP:80", "-sTCP:ESTABLISHED"}, {established}, 0},
    };
    for (const Case& c : cases) {
        RunResult r;
        EXPECT_EQ(listed_fds(s, c.args, &r), c.fds) << c.args[0] << "\n" << r.out << r.err;
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
    }
}

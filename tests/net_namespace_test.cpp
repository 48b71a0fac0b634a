// Sockets as container hosts have them: sockets held by a process that moved
// to another network namespace after making them, MPTCP and raw sockets, a
// UNIX-domain socket bound to the longest path Linux allows, and a small
// container-like set-up (a network and a mount namespace of its own) whose
// every descriptor the listing must show as /proc and ss do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "net_test_support.h"
#include "platform/devnum.h"
#include "support/run.h"

namespace {

// The socket helper's report: name -> descriptor, local port, peer port.
struct Reported {
    int fd = -1, port = 0, peer_port = 0;
};
using Report = std::map<std::string, Reported>;

// A net_sockets helper running until the object goes away.
struct Helper {
    std::unique_ptr<Background> proc;
    Report socks;
    bool ready = false;
    explicit Helper(const std::vector<std::string>& argv)
        : proc(std::make_unique<Background>(argv)) {
        std::string text = proc->read_until("ready");
        ready = text.find("ready\n") != std::string::npos;
        std::istringstream in(text);
        std::string name;
        Reported r;
        while (in >> name >> r.fd >> r.port >> r.peer_port) socks[name] = r;
    }
    pid_t pid() const { return proc->pid(); }
    int fd(const std::string& name) const {
        auto f = socks.find(name);
        return f == socks.end() ? -1 : f->second.fd;
    }
    int port(const std::string& name) const { return socks.at(name).port; }
    // The key of socket `name` in the listing's fields.
    std::pair<int, int> key(const std::string& name) const { return {pid(), fd(name)}; }
};

// Field output by (process, descriptor): letter -> value, the TCP/TPI
// fields joined by spaces under 'T'.
using Fields = std::map<std::pair<int, int>, std::map<char, std::string>>;
Fields fields_of(const std::string& out) {
    Fields f;
    int pid = -1, fd = -1;
    for (const std::string& l : split_lines(out)) {
        if (l.empty()) continue;
        if (l[0] == 'p') {
            pid = std::stoi(l.substr(1));
            fd = -1;
        }
        if (l[0] == 'f') fd = isdigit((unsigned char)l[1]) ? std::stoi(l.substr(1)) : -1;
        if (fd < 0) continue;
        std::string& v = f[{pid, fd}][l[0]];
        if (l[0] == 'T' && !v.empty()) v += ' ';
        v += l.substr(1);
    }
    return f;
}

std::string num(long n) { return std::to_string(n); }

// The listing of processes `pids` as fields: protocol, type, device, inode,
// offset, name, TCP state and queues.
Fields list(const std::vector<pid_t>& pids, std::vector<std::string> more = {}) {
    std::string which;
    for (pid_t p : pids) which += (which.empty() ? "" : ",") + num(p);
    std::vector<std::string> args = {"-w", "-n", "-P", "-o", "-Tqs", "-p", which, "-FpftDdinoPT"};
    args.insert(args.end(), more.begin(), more.end());
    RunResult r = run_vrix(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return fields_of(r.out);
}

// A path of exactly `len` bytes in `dir`.
std::string path_of_length(const std::string& dir, size_t len) {
    std::string p = dir + "/";
    return p + std::string(len - p.size(), 'u');
}

// Runs `argv` in the network namespace of process `pid`.
RunResult in_netns_of(pid_t pid, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {tool("nsenter"), "-t", num(pid), "-n"});
    return run_program(argv);
}

// Moved sockets: the helper makes its sockets, then enters a new network
// namespace. Each socket is still the one of the namespace it was made in,
// and is shown as ss shows it there.
TEST(NetNamespace, SocketsOfAProcessThatMovedToAnotherNamespace) {
    TempDir dir;
    Helper h({helper_path("net_sockets"), dir.file("s"), "--extra", "--unshare"});
    ASSERT_TRUE(h.ready) << "the helper did not start (no right to make a network namespace?)";
    Fields f = list({h.pid()});
    auto at = [&](const std::string& name) { return f[h.key(name)]; };
    std::string lp = num(h.port("unread_listen")), cp = num(h.port("unread_client"));
    EXPECT_EQ(at("unread_accepted")['n'], "127.0.0.1:" + lp + "->127.0.0.1:" + cp);
    EXPECT_EQ(at("unread_accepted")['T'], "ST=ESTABLISHED QR=300 QS=0");
    EXPECT_EQ(at("unread_client")['n'], "127.0.0.1:" + cp + "->127.0.0.1:" + lp);
    EXPECT_EQ(at("udp_connected")['n'], "127.0.0.1:" + num(h.port("udp_connected")) +
                                            "->127.0.0.1:" + num(h.port("udp_bound")));
    // The UNIX-domain pair's ends name each other.
    EXPECT_EQ(at("unix_pair_a")['n'], "->" + at("unix_pair_b")['d']);
    EXPECT_EQ(at("unix_pair_b")['n'], "->" + at("unix_pair_a")['d']);
    EXPECT_EQ(at("unix_client")['n'], "->" + at("unix_accepted")['d']);

    // -i :PORT selects the client by its foreign end, and the listener and
    // the accepted socket by their local one: in a listing of the whole
    // machine too, which reads most namespaces whole.
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole machine" : "-p");
        RunResult r =
            whole
                ? run_vrix({"-w", "-n", "-P", "-i", ":" + lp, "-FpfnT"})
                : run_vrix({"-w", "-n", "-P", "-a", "-p", num(h.pid()), "-i", ":" + lp, "-FpfnT"});
        std::set<int> got;
        for (auto& [key, v] : fields_of(r.out))
            if (key.first == h.pid()) got.insert(key.second);
        EXPECT_EQ(got, (std::set<int>{h.fd("unread_listen"), h.fd("unread_client"),
                                      h.fd("unread_accepted")}));
        EXPECT_EQ(fields_of(r.out)[h.key("unread_accepted")]['T'], "ST=ESTABLISHED QR=300 QS=0");
    }
}

// An ordinary user lists a process of its own that moved into a user and
// network namespace of its own: Linux tells such a user neither the
// sockets' namespace nor lets it enter one, and the sockets, made in the
// namespace the listing runs in, are found there.
TEST(NetNamespace, AnOrdinaryUsersMovedProcess) {
    std::string setpriv = tool("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
    std::vector<std::string> as_nobody = {setpriv, "--reuid=65534", "--regid=65534",
                                          "--clear-groups"};
    std::string path = "/tmp/vrix-moved-" + num(getpid()) + ".sock";
    struct Unlink {
        std::string p;
        ~Unlink() { unlink(p.c_str()); }
    } unlink_path{path};
    std::vector<std::string> argv = as_nobody;
    argv.insert(argv.end(), {helper_path("net_sockets"), path, "--extra", "--unshare"});
    Helper h(argv);
    if (!h.ready) GTEST_SKIP() << "an ordinary user cannot make a user and network namespace here";
    std::string lp = num(h.port("unread_listen")), cp = num(h.port("unread_client"));
    argv = as_nobody;
    argv.insert(argv.end(), {VRIX_BIN, "-w", "-n", "-P", "-Tqs", "-p", num(h.pid()), "-FpftdnT"});
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    Fields f = fields_of(r.out);
    EXPECT_EQ(f[h.key("unread_accepted")]['n'], "127.0.0.1:" + lp + "->127.0.0.1:" + cp);
    EXPECT_EQ(f[h.key("unread_accepted")]['T'], "ST=ESTABLISHED QR=300 QS=0");
    EXPECT_EQ(f[h.key("unread_client")]['n'], "127.0.0.1:" + cp + "->127.0.0.1:" + lp);
    EXPECT_EQ(f[h.key("unix_pair_a")]['n'], "->" + f[h.key("unix_pair_b")]['d']);
    EXPECT_EQ(f[h.key("unix_listen")]['n'], path);
}

// MPTCP sockets are shown as the TCP connections they are to their users:
// TCP with their state and both ends, and -i tcp selects them.
TEST(NetNamespace, MptcpSocketsAreShownAsTcp) {
    TempDir dir;
    Helper h({helper_path("net_sockets"), dir.file("s"), "--extra"});
    ASSERT_TRUE(h.ready);
    if (h.fd("mptcp_listen") < 0) GTEST_SKIP() << "this kernel makes no MPTCP sockets";
    Fields f = list({h.pid()});
    std::string lp = num(h.port("mptcp_listen")), cp = num(h.port("mptcp_client"));
    struct {
        const char* sock;
        std::string name, tcp;
    } wants[] = {
        {"mptcp_listen", "127.0.0.1:" + lp, "ST=LISTEN QR=0 QS=0"},
        {"mptcp_client", "127.0.0.1:" + cp + "->127.0.0.1:" + lp, "ST=ESTABLISHED QR=0 QS=0"},
        {"mptcp_accepted", "127.0.0.1:" + lp + "->127.0.0.1:" + cp, "ST=ESTABLISHED QR=0 QS=0"},
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(w.sock);
        auto& got = f[h.key(w.sock)];
        EXPECT_EQ(got['t'], "IPv4");
        EXPECT_EQ(got['P'], "TCP");
        EXPECT_EQ(got['n'], w.name);
        EXPECT_EQ(got['T'], w.tcp);
    }
    // A listing of the whole machine reads the sockets of most processes
    // from their namespace's dumps, and finds the same.
    RunResult all = run_vrix({"-w", "-n", "-P", "-Tqs", "-iTCP:" + lp, "-FpftPnT"});
    Fields whole = fields_of(all.out);
    for (const auto& w : wants) {
        SCOPED_TRACE(std::string("whole machine: ") + w.sock);
        auto& got = whole[h.key(w.sock)];
        EXPECT_EQ(got['P'], "TCP");
        EXPECT_EQ(got['n'], w.name);
        EXPECT_EQ(got['T'], w.tcp);
    }
    Fields tcp = list({h.pid()}, {"-a", "-iTCP:" + lp});
    EXPECT_EQ(tcp.size(), 3u) << "the MPTCP listener, client and accepted socket";
    for (const char* s : {"mptcp_listen", "mptcp_client", "mptcp_accepted"})
        EXPECT_EQ(tcp.count(h.key(s)), 1u) << s;
}

// A raw socket of protocol 6 or 17 has no TCP control block: it shows no
// TCP state, and -i TCP or -i UDP does not take it for a socket of those.
TEST(NetNamespace, RawSocketsAreNeitherTcpNorUdp) {
    TempDir dir;
    Helper h({helper_path("net_sockets"), dir.file("s"), "--extra"});
    ASSERT_TRUE(h.ready);
    if (h.fd("raw_tcp") < 0 || h.fd("raw_udp") < 0) GTEST_SKIP() << "no right to make raw sockets";
    Fields f = list({h.pid()});
    for (const char* s : {"raw_tcp", "raw_udp"}) {
        SCOPED_TRACE(s);
        auto& got = f[h.key(s)];
        EXPECT_EQ(got['t'], "IPv4");
        EXPECT_EQ(got['P'], "RAW");
        EXPECT_EQ(got['n'], "*:*");
        EXPECT_EQ(got['T'].find("ST="), std::string::npos) << got['T'];
    }
    for (const char* proto : {"-iTCP", "-iUDP"}) {
        Fields sel = list({h.pid()}, {"-a", proto});
        EXPECT_EQ(sel.count(h.key("raw_tcp")), 0u) << proto;
        EXPECT_EQ(sel.count(h.key("raw_udp")), 0u) << proto;
        EXPECT_FALSE(sel.empty()) << proto << " selects the helper's own sockets of it";
    }
}

// A UNIX-domain socket bound to a path of 107 bytes (Linux allows 108, with
// no NUL): the whole path is shown, and naming it selects the socket.
TEST(NetNamespace, UnixSocketBoundToTheLongestPath) {
    TempDir dir;
    std::string path = path_of_length(dir.path(), 107);
    Helper h({helper_path("net_sockets"), path});
    ASSERT_TRUE(h.ready);
    Fields f = list({h.pid()});
    EXPECT_EQ(f[h.key("unix_listen")]['n'], path);
    EXPECT_EQ(f[h.key("unix_accepted")]['n'], path);
    RunResult named = run_vrix({"-w", "-S", "2", "-p", num(h.pid()), "-a", "-Ff", path});
    EXPECT_EQ(named.status, 0) << named.err;
    std::vector<std::string> fds;
    for (const std::string& l : split_lines(named.out))
        if (!l.empty() && l[0] == 'f') fds.push_back(l.substr(1));
    EXPECT_EQ(fds,
              (std::vector<std::string>{num(h.fd("unix_listen")), num(h.fd("unix_accepted"))}));
}

// ---- the container-like set-up ----------------------------------------------

// What ss says about one socket.
struct SsSocket {
    std::string netid, state, local, peer;
    long rq = -1, wq = -1;
    uint64_t peer_ino = 0;  // UNIX domain
};

// ss's sockets of the namespace of `pid` (0: this process's), by inode.
// MPTCP sockets replace the TCP subflow that Linux lists under their inode.
void ss_sockets(pid_t pid, std::map<uint64_t, SsSocket>* out) {
    // Raw sockets are not told by inode; their holders (-p) are.
    for (const char* kinds : {"-Htuxane", "-HMane", "-Hwanp"}) {
        std::vector<std::string> argv = {tool("ss"), kinds};
        RunResult r = pid ? in_netns_of(pid, argv) : run_program(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        bool raw = std::string(kinds) == "-Hwanp";
        for (const std::string& line : split_lines(r.out)) {
            std::istringstream in(line);
            std::vector<std::string> w;
            for (std::string s; in >> s;) w.push_back(s);
            if (raw) w.insert(w.begin(), "raw");
            if (w.size() < 6) continue;
            SsSocket s;
            s.netid = w[0];
            s.state = w[1];
            s.rq = std::stol(w[2]);
            s.wq = std::stol(w[3]);
            uint64_t ino = 0;
            if (s.netid.rfind("u_", 0) == 0) {
                // u_str STATE RQ WQ PATH|* INODE PEERPATH|* PEERINODE
                if (w.size() < 8) continue;
                s.local = w[4];
                ino = std::stoull(w[5]);
                s.peer_ino = std::stoull(w[7]);
            } else {
                s.local = w[4];
                s.peer = w[5];
                for (const std::string& x : w)
                    if (x.rfind("ino:", 0) == 0) ino = std::stoull(x.substr(4));
                std::smatch m;
                static const std::regex holder("pid=([0-9]+),fd=([0-9]+)");
                if (raw && std::regex_search(line, m, holder)) {
                    char buf[64] = "";
                    std::string fd = "/proc/" + m[1].str() + "/fd/" + m[2].str();
                    ssize_t n = readlink(fd.c_str(), buf, sizeof(buf) - 1);
                    if (n > 8 && !strncmp(buf, "socket:[", 8)) ino = std::stoull(buf + 8);
                }
            }
            if (ino && (s.netid == "mptcp" || !out->count(ino))) (*out)[ino] = s;
        }
    }
}

// ss's end point as the listing writes it: the wildcard address as "*",
// IPv4-mapped addresses as IPv4 ones; "" for an unconnected peer.
std::string end_text(const std::string& ss_end, bool raw) {
    size_t colon = ss_end.rfind(':');
    std::string host = ss_end.substr(0, colon), port = ss_end.substr(colon + 1);
    if (host == "0.0.0.0" || host == "[::]" || host == "*") host = "*";
    if (host.rfind("[::ffff:", 0) == 0) host = host.substr(8, host.size() - 9);
    if (raw) port = "*";  // ss writes a raw socket's protocol as its port
    return host + ":" + port;
}

std::string listing_state(const std::string& ss_state) {
    if (ss_state == "ESTAB") return "ESTABLISHED";
    if (ss_state == "UNCONN") return "CLOSED";
    std::string s = ss_state;
    for (char& c : s)
        if (c == '-') c = '_';
    return s;
}

std::string type_of_mode(mode_t m) {
    if (S_ISREG(m)) return "VREG";
    if (S_ISDIR(m)) return "VDIR";
    if (S_ISCHR(m)) return "VCHR";
    if (S_ISBLK(m)) return "VBLK";
    if (S_ISFIFO(m)) return "FIFO";
    return "?";
}

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof(b), "0x%x", v);
    return b;
}

std::string fdinfo_pos(pid_t pid, int fd) {
    std::ifstream in("/proc/" + num(pid) + "/fdinfo/" + num(fd));
    std::string key, value;
    while (in >> key >> value)
        if (key == "pos:") return value;
    return "";
}

struct Container : ::testing::Test {
    TempDir dir;
    std::unique_ptr<Background> init;
    std::vector<std::unique_ptr<Helper>> helpers;
    std::vector<pid_t> pids;

    void SetUp() override {
        if (tool("unshare").empty() || tool("nsenter").empty() || tool("ss").empty())
            GTEST_SKIP() << "unshare, nsenter or ss is not installed";
        // The set-up's processes hold only their own descriptors, not those
        // this test process has open.
        for (int fd = 3; fd < 1024; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
        // The container's first process holds its network and mount
        // namespaces; a tmpfs is mounted in its mount namespace only.
        init = std::make_unique<Background>(std::vector<std::string>{
            tool("unshare"), "--net", "--mount", "--propagation", "private", tool("sleep"), "600"});
        std::string ns = "/proc/" + num(init->pid()) + "/ns/";
        for (int i = 0; i < 100 && readlink_of(ns + "net") == readlink_of("/proc/self/ns/net"); i++)
            usleep(20 * 1000);
        if (readlink_of(ns + "net") == readlink_of("/proc/self/ns/net"))
            GTEST_SKIP() << "cannot make a network namespace";
        ASSERT_EQ(mkdir(dir.file("mnt").c_str(), 0700), 0);
        std::string nsenter = tool("nsenter"), in = num(init->pid());
        ASSERT_EQ(
            run_program({nsenter, "-t", in, "-n", tool("ip"), "link", "set", "lo", "up"}).status,
            0);
        RunResult m = run_program(
            {nsenter, "-t", in, "-m", tool("mount"), "-t", "tmpfs", "vrixbox", dir.file("mnt")});
        ASSERT_EQ(m.status, 0) << m.err;
        std::string net_sockets = helper_path("net_sockets");
        // A service of the container, with a file on its own mount.
        start({nsenter, "-t", in, "-n", "-m", net_sockets, dir.file("a.sock"), "--extra", "--file",
               dir.file("mnt/data")});
        // A process whose sockets were made on the host before it moved in,
        // one bound to a path of 107 bytes.
        start({net_sockets, path_of_length(dir.path(), 107), "--extra", "--move", ns + "net"});
        // One that made its sockets in the container and then moved into a
        // namespace of its own.
        start({nsenter, "-t", in, "-n", "-m", net_sockets, dir.file("c.sock"), "--extra",
               "--unshare"});
        pids.insert(pids.begin(), init->pid());
    }
    void start(const std::vector<std::string>& argv) {
        helpers.push_back(std::make_unique<Helper>(argv));
        ASSERT_TRUE(helpers.back()->ready) << argv[0];
        pids.push_back(helpers.back()->pid());
    }
    static std::string readlink_of(const std::string& p) {
        char buf[256];
        ssize_t n = readlink(p.c_str(), buf, sizeof(buf));
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
};

TEST_F(Container, EveryDescriptorAgreesWithProcAndSs) {
    Fields f = list(pids);
    // ss of every namespace a socket of the set-up can be in: the host's
    // (this process's), the container's, and the one a helper moved into.
    std::map<uint64_t, SsSocket> ss;
    ss_sockets(0, &ss);
    for (pid_t p : pids) ss_sockets(p, &ss);

    size_t files = 0, inet = 0, unix_socks = 0;
    for (pid_t pid : pids) {
        std::string fddir = "/proc/" + num(pid) + "/fd";
        std::vector<int> fds;
        for (const std::string& l : split_lines(run_program({tool("ls"), fddir}).out))
            if (!l.empty()) fds.push_back(std::stoi(l));
        ASSERT_FALSE(fds.empty());
        for (int fd : fds) {
            SCOPED_TRACE("process " + num(pid) + " descriptor " + num(fd));
            std::string link = Container::readlink_of(fddir + "/" + num(fd));
            ASSERT_EQ(f.count({pid, fd}), 1u) << link;
            auto& got = f[{pid, fd}];
            uint64_t ino = 0;
            if (link.rfind("socket:[", 0) == 0) {
                ino = std::stoull(link.substr(8));
            } else if (link.rfind("pipe:[", 0) == 0) {
                EXPECT_EQ(got['t'], "PIPE");
                EXPECT_EQ(got['n'].substr(0, 2), "->");
                continue;
            } else if (link[0] == '/') {
                struct stat st {};
                ASSERT_EQ(stat((fddir + "/" + num(fd)).c_str(), &st), 0);
                EXPECT_EQ(got['t'], type_of_mode(st.st_mode));
                EXPECT_EQ(got['D'], hex(linux_dev_to_kdev(st.st_dev)));
                EXPECT_EQ(got['i'], num((long)st.st_ino));
                EXPECT_EQ(got['o'], "0t" + fdinfo_pos(pid, fd));
                EXPECT_EQ(got['n'], link);
                files++;
                continue;
            } else {
                continue;  // anonymous inodes and the like: none of the helpers hold one
            }
            if (got['t'] == "rte") continue;  // netlink sockets: ss lists no such socket
            ASSERT_EQ(ss.count(ino), 1u) << link << " " << got['n'];
            const SsSocket& s = ss[ino];
            if (s.netid.rfind("u_", 0) == 0) {
                unix_socks++;
                EXPECT_EQ(got['t'], "unix");
                std::string want = s.local != "*" ? s.local : "->(none)";
                if (s.local == "*" && s.peer_ino) {
                    // The peer is named by its socket's address, the DEVICE
                    // of the descriptor that holds it.
                    want = "";
                    for (auto& [key, v] : f)
                        if (Container::readlink_of("/proc/" + num(key.first) + "/fd/" +
                                                   num(key.second)) ==
                            "socket:[" + std::to_string(s.peer_ino) + "]")
                            want = "->" + v['d'];
                }
                EXPECT_EQ(got['n'], want);
                continue;
            }
            inet++;
            bool raw = s.netid == "raw", tcp = s.netid == "tcp" || s.netid == "mptcp";
            EXPECT_EQ(got['P'], raw ? "RAW" : tcp ? "TCP" : "UDP") << s.netid;
            std::string name = end_text(s.local, raw);
            std::string peer = end_text(s.peer, raw);
            if (peer != "*:*") name += "->" + peer;
            EXPECT_EQ(got['n'], name);
            if (!tcp) {
                EXPECT_EQ(got['T'], "");  // the field output has queues with a TCP state only
                continue;
            }
            long rq = s.rq, wq = s.wq;
            if (s.state == "LISTEN") rq = wq = 0;  // ss counts connections there
            bool fin = s.state == "CLOSE-WAIT" || s.state == "LAST-ACK" || s.state == "CLOSING";
            if (fin && rq > 0) rq--;  // the FIN, which Linux counts as a byte
            EXPECT_EQ(got['T'],
                      "ST=" + listing_state(s.state) + " QR=" + num(rq) + " QS=" + num(wq));
        }
    }
    // Every kind was there: files on the container's own mount among them.
    EXPECT_GE(files, pids.size());
    EXPECT_GE(inet, 3 * 14u);
    EXPECT_GE(unix_socks, 3 * 6u);
}

}  // namespace

// Portmapper naming (+M) against a real rpcbind that the test starts in a
// network namespace of its own, so that it answers on that namespace's
// loopback only and meets no other portmapper.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net_test_support.h"
#include "platform/image/image_builder.h"
#include "platform/kernel_layout.h"
#include "support/run.h"

namespace {

struct Portmap : ::testing::Test {
    std::string ip = tool("ip"), rpcbind = tool("rpcbind"), rpcinfo = tool("rpcinfo");
    std::string ns = "vrixpm" + std::to_string(getpid());
    bool ns_made = false;
    std::unique_ptr<Background> portmapper;

    // The namespace's name is a mount (/run/netns/NAME) that every other
    // listing would see in the mount table while the test runs: it is made
    // in a mount namespace of this test's own, which the commands it starts
    // share.
    static void SetUpTestSuite() {
        if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }

    void SetUp() override {
        if (ip.empty() || rpcbind.empty() || rpcinfo.empty())
            GTEST_SKIP() << "ip, rpcbind or rpcinfo is not installed";
        RunResult add = run_program({ip, "netns", "add", ns});
        if (add.status != 0) GTEST_SKIP() << "cannot create a network namespace: " << add.err;
        ns_made = true;
        ASSERT_EQ(run_program({ip, "-n", ns, "link", "set", "lo", "up"}).status, 0);
        portmapper = std::make_unique<Background>(
            std::vector<std::string>{ip, "netns", "exec", ns, rpcbind, "-f"});
        for (int i = 0; i < 50; i++) {
            if (run_program({ip, "netns", "exec", ns, rpcinfo, "-p", "127.0.0.1"}).status == 0)
                return;
            usleep(100 * 1000);
        }
        GTEST_SKIP() << "rpcbind did not start";
    }
    void TearDown() override {
        portmapper.reset();
        if (ns_made) run_program({ip, "netns", "delete", ns});
    }
    // Starts the socket helper in the namespace, registering mountd (100005
    // in the RPC program database) for its TCP listener; returns its report.
    std::string start_helper(std::unique_ptr<Background>* helper, const TempDir& dir) {
        *helper = std::make_unique<Background>(std::vector<std::string>{
            ip, "netns", "exec", ns, helper_path("net_sockets"), dir.file("s"), "--rpc", "100005"});
        return (*helper)->read_until("ready");
    }
    // Starts the helper so, and gives its TCP listener's descriptor and
    // port (the first line of its report).
    void start_registered(std::unique_ptr<Background>* helper, const TempDir& dir, int* fd,
                          int* port) {
        std::string report = start_helper(helper, dir);
        ASSERT_NE(report.find("rpc_registered"), std::string::npos) << report;
        std::istringstream in(report);
        std::string name;
        int peer;
        in >> name >> *fd >> *port >> peer;
        ASSERT_EQ(name, "tcp4_listen");
    }
    RunResult vrix_in_ns(std::vector<std::string> args) {
        args.insert(args.begin(), {ip, "netns", "exec", ns, VRIX_BIN});
        return run_program(args);
    }
};

std::map<int, std::string> names_by_fd(const std::string& out) {
    std::map<int, std::string> names;
    int fd = -1;
    for (const std::string& l : split_lines(out)) {
        if (l.size() > 1 && l[0] == 'f')
            fd = isdigit((unsigned char)l[1]) ? std::stoi(l.substr(1)) : -1;
        if (l.size() > 0 && l[0] == 'n' && fd >= 0) names[fd] = l.substr(1);
    }
    return names;
}

TEST_F(Portmap, RegisteredPortsOfLocalEndsCarryTheProgramName) {
    TempDir dir;
    std::unique_ptr<Background> helper;
    std::string report = start_helper(&helper, dir);
    ASSERT_NE(report.find("rpc_registered"), std::string::npos) << report;
    std::map<std::string, std::vector<int>> socks;  // name -> fd, port, peer port
    std::istringstream in(report);
    std::string name;
    int fd, port, peer;
    while (in >> name >> fd >> port >> peer) socks[name] = {fd, port, peer};
    std::string lp = std::to_string(socks["tcp4_listen"][1]);
    std::string cp = std::to_string(socks["tcp4_client"][1]);

    RunResult r = vrix_in_ns(
        {"+M", "-n", "-P", "-w", "-a", "-p", std::to_string(helper->pid()), "-iTCP:" + lp, "-Ffn"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto names = names_by_fd(r.out);
    std::string reg = lp + "[mountd]";
    EXPECT_EQ(names[socks["tcp4_listen"][0]], "*:" + reg);
    // A foreign end at 127.0.0.1 is on this host: it gets the form too.
    EXPECT_EQ(names[socks["tcp4_client"][0]], "127.0.0.1:" + cp + "->127.0.0.1:" + reg);
    EXPECT_EQ(names[socks["tcp4_accepted"][0]], "127.0.0.1:" + reg + "->127.0.0.1:" + cp);

    // Without +M the port is only its number.
    RunResult plain = vrix_in_ns(
        {"-n", "-P", "-w", "-a", "-p", std::to_string(helper->pid()), "-iTCP:" + lp, "-Ffn"});
    EXPECT_EQ(names_by_fd(plain.out)[socks["tcp4_listen"][0]], "*:" + lp);
}

// The portmapper asked is that of the listing's own network namespace: a
// socket of another namespace on the very port it registered (where no
// portmapper runs) shows only its port.
TEST_F(Portmap, RegistrationsNameOnlyPortsOfTheListingsOwnNamespace) {
    TempDir dir;
    std::unique_ptr<Background> helper;
    int fd = -1, port = 0;
    ASSERT_NO_FATAL_FAILURE(start_registered(&helper, dir, &fd, &port));
    std::string lp = std::to_string(port);
    std::string unshare = tool("unshare");
    if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
    // (Its loopback up, where the helper binds its IPv6 sockets.)
    Background other({unshare, "--net", tool("sh"), "-c",
                      ip + " link set lo up && exec " + helper_path("net_sockets") + " " +
                          dir.file("o") + " --port " + lp});
    std::istringstream other_in(other.read_until("ready"));
    std::string name;
    int other_fd = -1, other_port = 0, peer;
    other_in >> name >> other_fd >> other_port >> peer;
    ASSERT_EQ(name, "tcp4_listen");
    ASSERT_EQ(other_port, port);

    const struct {
        pid_t pid;
        int fd;
        std::string name;
    } wants[] = {{helper->pid(), fd, "*:" + lp + "[mountd]"}, {other.pid(), other_fd, "*:" + lp}};
    for (const auto& w : wants) {
        RunResult r = vrix_in_ns(
            {"+M", "-n", "-P", "-w", "-a", "-p", std::to_string(w.pid), "-iTCP:" + lp, "-Ffn"});
        ASSERT_EQ(r.status, 0) << w.pid << " " << r.out << r.err;
        EXPECT_EQ(names_by_fd(r.out)[w.fd], w.name) << w.pid;
    }
}

// Ends on other hosts never get the portmapper form: an image whose socket
// runs from a registered local port to the same port number elsewhere.
TEST_F(Portmap, RemoteEndsKeepTheirServiceName) {
    TempDir dir;
    std::unique_ptr<Background> helper;
    int fd = -1, port = 0;
    ASSERT_NO_FATAL_FAILURE(start_registered(&helper, dir, &fd, &port));

    using namespace kern;
    ImageBuilder img;
    KAddr a = 0x1000;
    auto at = [&](size_t len) {
        KAddr r = a;
        a += (KAddr)((len + 15) & ~size_t(15));
        return r;
    };
    domain dom{};
    dom.dom_family = KAF_INET;
    KAddr dom_at = at(sizeof dom);
    img.put(dom_at, dom);
    protosw pr{};
    pr.pr_type = kern::SOCK_STREAM;
    pr.pr_domain = dom_at;
    pr.pr_protocol = 6;
    KAddr pr_at = at(sizeof pr);
    img.put(pr_at, pr);
    inpcb pcb{};
    pcb.inp_lport = pcb.inp_fport = htons((uint16_t)port);
    inet_pton(AF_INET, "10.1.1.1", pcb.inp_laddr + 12);
    inet_pton(AF_INET, "10.2.2.2", pcb.inp_faddr + 12);
    KAddr pcb_at = at(sizeof pcb);
    img.put(pcb_at, pcb);
    kern::socket so{};
    so.so_type = kern::SOCK_STREAM;
    so.so_pcb = pcb_at;
    so.so_proto = pr_at;
    KAddr so_at = at(sizeof so);
    img.put(so_at, so);
    kern::file f{};
    f.f_flag = KFREAD | KFWRITE;
    f.f_type = DTYPE_SOCKET;
    f.f_data = so_at;
    f.f_count = 1;
    KAddr f_at = at(sizeof f);
    img.put(f_at, f);
    KAddr ofiles = at(4);
    img.put_u32(ofiles, f_at);
    filedesc fdt{};
    fdt.fd_ofiles = ofiles;
    fdt.fd_nfiles = 1;
    fdt.fd_lastfile = 0;
    fdt.fd_refcnt = 1;
    KAddr fdt_at = at(sizeof fdt);
    img.put(fdt_at, fdt);
    kinfo_proc p{};
    p.p_paddr = at(16);
    p.p_fd = fdt_at;
    p.p_pid = 10;
    p.p_pgid = 10;
    p.p_stat = SRUN;
    strcpy(p.p_comm, "remote");
    img.process(p);
    std::string err, path = dir.file("kernel.img");
    ASSERT_TRUE(img.write(path, &err)) << err;

    RunResult r = vrix_in_ns({"-m", path, "+M", "-n", "-P", "-w", "-Ffn"});
    std::string want =
        "10.1.1.1:" + std::to_string(port) + "[mountd]->10.2.2.2:" + std::to_string(port);
    EXPECT_EQ(names_by_fd(r.out)[0], want) << r.out << r.err;
}

}  // namespace

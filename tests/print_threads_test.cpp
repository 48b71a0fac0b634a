// The printing pass on several threads: a listing whose lines were rendered
// ahead on other threads is the listing one thread writes, byte for byte,
// its warnings and their order included.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/kernel_fixture.h"

using namespace kern;

class PrintThreads : public ImageListingTest {};

namespace {

constexpr int16_t TCP = 6, UDP = 17;
constexpr int PROCESSES = 60;
constexpr uint32_t NO_SUCH_USER = 54321;  // a user without a password entry

// Many processes of mixed kinds on a UFS root: named regular files (names
// that need escapes among them), a file the name cache does not know, a
// terminal, TCP sockets in several states with queues, a UDP socket, a
// UNIX socket; commands that need escapes; users with a name and one
// without.
struct MixedScene : KernelScene {
    KAddr tty = ufs_vnode(VCHR, root_mnt, {.number = 40, .dev = 0x400, .rdev = 0xc807});

    MixedScene() {
        in_root(tty, "tty");
        for (int i = 0; i < PROCESSES; ++i) process(mixed_process(i));
    }

    Proc mixed_process(int i) {
        Proc p{.pid = 1000 + 37 * ((i * 7) % PROCESSES),  // not walked in PID order
               .pgid = 1000,
               .uid = i % 5 == 3 ? NO_SUCH_USER : 0,
               .comm = i % 4 == 1 ? "tab\there" : "worker" + std::to_string(i),
               .cwd = root_vn};
        auto open_file = [&](KAddr vnode, uint32_t flags = KFREAD, uint64_t offset = 0) {
            p.files.push_back(file(flags, DTYPE_VNODE, vnode, offset));
        };
        for (int f = 0; f < 6; ++f) {
            std::string name = "file" + std::to_string(i) + "." + std::to_string(f);
            if (f == 2) name += "\x01\t\xff";
            const uint32_t number = 100 + static_cast<uint32_t>(i * 10 + f);
            open_file(in_root(ufs_vnode(VREG, root_mnt, {.number = number, .size = number}), name),
                      KFREAD, number * 3);
        }
        open_file(ufs_vnode(VREG, root_mnt, {.number = 9000u + i, .size = 1}));  // no name
        open_file(tty, KFREAD | KFWRITE);
        const char* peers[] = {"127.0.0.1", "10.1.2.3", "::1", "0.0.0.0"};
        for (int t = 0; t < 4; ++t)
            p.files.push_back(socket_file(
                inet_socket(TCP, "127.0.0.1", 2000 + i, peers[t], t == 3 ? 0 : 80 + t, t + 1,
                            static_cast<uint32_t>(t * 11), static_cast<uint32_t>(i))));
        p.files.push_back(socket_file(inet_socket(UDP, "127.0.0.1", 53, "0.0.0.0", 0, -1, 0, 0)));
        kern::socket unix_so{};
        unix_so.so_type = kern::SOCK_STREAM;
        unix_so.so_proto = protosw_of(KAF_UNIX, 0);
        p.files.push_back(socket_file(add(unix_so)));
        return p;
    }

    KAddr socket_file(KAddr so) { return file(KFREAD | KFWRITE, DTYPE_SOCKET, so); }

    KAddr protosw_of(int family, int16_t protocol) {
        domain d{};
        d.dom_family = family;
        protosw p{};
        p.pr_type = protocol == UDP ? kern::SOCK_DGRAM : kern::SOCK_STREAM;
        p.pr_domain = add(d);
        p.pr_protocol = protocol;
        return add(p);
    }

    // An Internet socket; `tcp_state` < 0 gives it no TCP control block.
    KAddr inet_socket(int16_t protocol, const char* laddr, int lport, const char* faddr, int fport,
                      int32_t tcp_state, uint32_t rcv, uint32_t snd) {
        const bool v6 = strchr(faddr, ':') != nullptr;
        inpcb pcb{};
        pcb.inp_lport = htons(static_cast<uint16_t>(lport));
        pcb.inp_fport = htons(static_cast<uint16_t>(fport));
        if (tcp_state >= 0) {
            tcpcb tp{};
            tp.t_state = tcp_state;
            pcb.inp_ppcb = add(tp);
        }
        auto fill = [v6](const char* text, uint8_t* field) {
            if (v6)
                inet_pton(AF_INET6, strchr(text, ':') ? text : "::ffff:127.0.0.1", field);
            else
                inet_pton(AF_INET, text, field + 12);
        };
        fill(laddr, pcb.inp_laddr);
        fill(faddr, pcb.inp_faddr);
        kern::socket so{};
        so.so_type = protocol == UDP ? kern::SOCK_DGRAM : kern::SOCK_STREAM;
        so.so_pcb = add(pcb);
        so.so_proto = protosw_of(v6 ? KAF_INET6 : KAF_INET, protocol);
        so.so_rcv_cc = rcv;
        so.so_snd_cc = snd;
        return add(so);
    }
};

}  // namespace

TEST_F(PrintThreads, ListingEqualsTheOneOfOneThread) {
    MixedScene s;
    const std::vector<std::vector<std::string>> forms = {
        {},          {"-T"},       {"-Tqs"},
        {"-Tq"},     {"-n", "-P"}, {"-l", "-R", "-g"},
        {"+c", "0"}, {"-o"},       {"-a", "-i", "TCP"},
        {"+L"},      {"-w"},       {"+f", "g"}};
    for (const auto& form : forms) {
        std::string label;
        for (const std::string& a : form) label += a + " ";
        const RunResult one = s.run(form, {"VRIX_PRINT_THREADS=1"});
        ASSERT_EQ(one.status, 0) << label << one.err;
        // Every process listed: the header, and the lines of each.
        const size_t lines = split_lines(one.out).size();
        if (form.size() < 2 || form[1] != "-i") {
            EXPECT_GT(lines, static_cast<size_t>(PROCESSES) * 15) << label;
        }
        for (const char* threads : {"VRIX_PRINT_THREADS=2", "VRIX_PRINT_THREADS=7"}) {
            const RunResult many = s.run(form, {threads});
            EXPECT_EQ(many.status, one.status) << label << threads;
            EXPECT_EQ(many.out, one.out) << label << threads;
            // The warnings of the user without a password entry, in order.
            EXPECT_EQ(many.err, one.err) << label << threads;
        }
    }
}

TEST_F(PrintThreads, WarningsOfAnUnknownUserStayInOrder) {
    MixedScene s;
    const RunResult r = s.run({}, {"VRIX_PRINT_THREADS=7"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string warning = "no pwd entry for UID " + std::to_string(NO_SUCH_USER);
    size_t warnings = 0;
    for (const std::string& line : split_lines(r.err))
        if (line.find(warning) != std::string::npos) ++warnings;
    // One a line of such a process, in the measuring and in the printing
    // pass.
    size_t lines = 0;
    for (const std::string& line : split_lines(r.out))
        if (line.find(" " + std::to_string(NO_SUCH_USER) + " ") != std::string::npos) ++lines;
    EXPECT_GT(lines, 0u) << r.out;
    EXPECT_EQ(warnings, 2 * lines) << r.err;
}

TEST_F(PrintThreads, AnUnusableThreadCountIsIgnoredWithAWarning) {
    MixedScene s;
    const RunResult one = s.run({"-n"}, {"VRIX_PRINT_THREADS=1"});
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string warning =
        "vrix: WARNING: VRIX_PRINT_THREADS ignored: not a number from 1 to 64\n";
    for (const char* bad : {"0", "65", "4x", "-3", " 2", "many"}) {
        const RunResult r = s.run({"-n"}, {std::string("VRIX_PRINT_THREADS=") + bad});
        EXPECT_EQ(r.status, 0) << bad;
        EXPECT_EQ(r.out, one.out) << bad;
        // The warning once, the others as they were.
        std::string rest = r.err;
        const size_t at = rest.find(warning);
        ASSERT_NE(at, std::string::npos) << bad;
        rest.erase(at, warning.size());
        EXPECT_TRUE(rest == one.err) << bad;
        // -w: without it.
        EXPECT_EQ(s.run({"-n", "-w"}, {std::string("VRIX_PRINT_THREADS=") + bad}).err, "") << bad;
    }
}

// Repeat mode releases each process once printed: the cycles after the
// first list the same again, however rendered.
TEST_F(PrintThreads, RepeatedCyclesEqualThoseOfOneThread) {
    MixedScene s;
    ASSERT_EQ(s.run({"-n"}).status, 0);  // writes the image
    auto first_cycles = [&](const char* threads) {
        // Killed after a few cycles of one second; each cycle is written out
        // whole before the pause.
        RunResult r = run_vrix({"-Di", "-m", s.image_path(), "-r", "1"}, {threads}, 4);
        std::vector<std::string> cycles;
        for (size_t from = 0, end; (end = r.out.find("=======\n", from)) != std::string::npos;
             from = end + 8)
            cycles.push_back(r.out.substr(from, end - from));
        return cycles;
    };
    const std::vector<std::string> one = first_cycles("VRIX_PRINT_THREADS=1");
    const std::vector<std::string> many = first_cycles("VRIX_PRINT_THREADS=7");
    ASSERT_GE(one.size(), 2u);
    ASSERT_GE(many.size(), 2u);
    EXPECT_GT(split_lines(one[1]).size(), static_cast<size_t>(PROCESSES) * 15);
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(many[i] == one[i]) << "cycle " << i + 1;
    EXPECT_TRUE(one[1] == one[0]);
}

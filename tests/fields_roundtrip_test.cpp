// The field stream against the column listing: both of one state are parsed
// into the same records, with newline and with NUL terminators; and the -F
// option's whole-program behaviour (help, unknown letters, -t, repeat
// markers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/devholder.h"
#include "support/kernel_fixture.h"
#include "support/run.h"

using namespace kern;

namespace {

// One listed file as both outputs can express it.
struct Rec {
    std::string pid, command, user, fd, mode, lock, type, device, sizeoff, node, name;
    bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
    return os << "{" << r.pid << "|" << r.command << "|" << r.user << "|" << r.fd << "|" << r.mode
              << "|" << r.lock << "|" << r.type << "|" << r.device << "|" << r.sizeoff << "|"
              << r.node << "|" << r.name << "}";
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The column listing: every column but COMMAND and NAME is right-justified
// under its title, so the header gives each column's right edge.
std::vector<Rec> parse_columns(const std::string& out) {
    std::vector<std::string> rows = split_lines(out);
    std::vector<Rec> v;
    if (rows.empty()) return v;
    const std::string& h = rows[0];
    auto end_of = [&](const char* title) { return h.find(title) + std::string(title).size(); };
    size_t pid_e = end_of(" PID"), user_e = end_of(" USER"), fd_e = end_of(" FD"),
           type_e = end_of(" TYPE"), dev_e = end_of(" DEVICE"), so_e = end_of(" SIZE/OFF"),
           node_e = end_of(" NODE"), name_at = h.find(" NAME") + 1;
    for (size_t i = 1; i < rows.size(); i++) {
        std::string r = rows[i];
        r.resize(std::max(r.size(), name_at), ' ');
        Rec x;
        // COMMAND is left-justified and holds no literal space (spaces are
        // escaped), so its text ends at the first space.
        size_t cmd_end = r.find(' ');
        x.command = r.substr(0, cmd_end);
        x.pid = trim(r.substr(cmd_end, pid_e - cmd_end));
        x.user = trim(r.substr(pid_e, user_e - pid_e));
        x.fd = trim(r.substr(user_e, fd_e - user_e));
        x.mode = std::string(1, r[fd_e]);
        x.lock = std::string(1, r[fd_e + 1]);
        x.type = trim(r.substr(fd_e + 2, type_e - fd_e - 2));
        x.device = trim(r.substr(type_e, dev_e - type_e));
        x.sizeoff = trim(r.substr(dev_e, so_e - dev_e));
        x.node = trim(r.substr(so_e, node_e - so_e));
        x.name = r.substr(name_at);
        v.push_back(x);
    }
    return v;
}

std::string majmin(const std::string& hex) {
    uint32_t d = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    return std::to_string((d >> 8) & 0xff) + "," +
           std::to_string(static_cast<int>(d & 0xffff00ffu));
}

// The field stream of "-F pcuLfaltdDrsoiPnT" (and 0): each field is a
// letter and a value ended by `term`; with NUL each set ends in a newline.
std::vector<Rec> parse_fields(const std::string& out, char term) {
    std::vector<std::map<char, std::string>> files;
    std::map<char, std::string> proc;
    std::vector<Rec> v;
    auto flush = [&](std::map<char, std::string>& f) {
        if (f.empty()) return;
        Rec x;
        x.pid = proc['p'];
        x.command = proc['c'].substr(0, 9);
        x.user = proc.count('L') ? proc['L'] : proc['u'];
        x.fd = f['f'];
        std::string a = f.count('a') ? f['a'] : " ", l = f.count('l') ? f['l'] : " ";
        x.mode = (a == " " && l != " ") ? "-" : a;
        x.lock = l;
        x.type = f['t'];
        x.device = f.count('r') ? majmin(f['r']) : f.count('D') ? majmin(f['D']) : f['d'];
        x.sizeoff = f.count('s') ? f['s'] : f['o'];
        x.node = f.count('i') ? f['i'] : f['P'];
        x.name = f['n'];
        if (f.count('T')) {
            // The column listing shows the TCP state after the NAME.
            const std::string& t = f['T'];
            if (t.rfind("ST=", 0) == 0) x.name += " (" + t.substr(3) + ")";
        }
        v.push_back(x);
        f.clear();
    };
    std::map<char, std::string> cur;
    size_t pos = 0;
    while (pos < out.size()) {
        if (term == '\0' && out[pos] == '\n') {  // the end of a set
            pos++;
            continue;
        }
        size_t end = out.find(term, pos);
        if (end == std::string::npos) end = out.size();
        std::string field = out.substr(pos, end - pos);
        pos = end + 1;
        char id = field[0];
        std::string val = field.substr(1);
        if (id == 'p') {
            flush(cur);
            proc.clear();
        } else if (id == 'f') {
            flush(cur);
        }
        if (id == 'p' || id == 'c' || id == 'u' || id == 'L')
            proc[id] = val;
        else if (id == 'T') {
            if (val.rfind("ST=", 0) == 0) cur['T'] = val;
        } else
            cur[id] = val;
    }
    flush(cur);
    return v;
}

// Compares the two outputs of the listing `base`; returns the records.
// Kernel addresses replaced by their order of first appearance: the live
// source numbers the objects of each run afresh (a pipe whose other end is
// in another process gets its address when that process is read), while the
// pairing of ends stays.
std::vector<Rec> by_address_order(std::vector<Rec> recs) {
    std::map<std::string, std::string> seen;
    static const std::regex kaddr("0x[0-9a-f]{8}");
    auto canon = [&](std::string& text) {
        std::string out;
        auto last = text.cbegin();
        for (std::sregex_iterator m(text.begin(), text.end(), kaddr), end; m != end; ++m) {
            out.append(last, text.cbegin() + m->position());
            auto [it, fresh] = seen.emplace(m->str(), "");
            if (fresh) it->second = "K" + std::to_string(seen.size());
            out += it->second;
            last = text.cbegin() + m->position() + m->length();
        }
        out.append(last, text.cend());
        text = out;
    };
    for (Rec& r : recs) {
        canon(r.device);
        canon(r.name);
    }
    return recs;
}

std::vector<Rec> expect_same_records(const std::vector<std::string>& base,
                                     bool live = false) {
    RunResult col = run_vrix(base);
    EXPECT_EQ(col.status, 0) << col.err;
    std::vector<Rec> want = parse_columns(col.out);
    if (live) want = by_address_order(want);
    EXPECT_FALSE(want.empty()) << col.out;
    for (const char* letters : {"-FpcuLfaltdDrsoiPnT", "-FpcuLfaltdDrsoiPnT0"}) {
        std::vector<std::string> args = base;
        args.push_back(letters);
        RunResult f = run_vrix(args);
        EXPECT_EQ(f.status, 0) << f.err;
        char term = std::string(letters).back() == '0' ? '\0' : '\n';
        std::vector<Rec> got = parse_fields(f.out, term);
        if (live) got = by_address_order(got);
        EXPECT_EQ(got, want) << letters << "\n" << col.out;
    }
    return want;
}

TEST(FieldsRoundtrip, ImageListingParsesBackToTheColumns) {
    KernelFixture s;
    KAddr mnt = s.mount("ufs", "/", "/dev/ad0s1a", 0x400);
    KAddr root = s.ufs_vnode(VDIR, mnt, {.number = 2, .nlink = 3, .dev = 0x400}, VROOT);
    KAddr a = s.ufs_vnode(VREG, mnt, {.number = 11, .size = 4096, .dev = 0x400});
    KAddr b = s.ufs_vnode(VREG, mnt, {.number = 12, .size = 7, .dev = 0x400});
    KAddr tty = s.ufs_vnode(VCHR, mnt, {.number = 13, .dev = 0x400, .rdev = 0x0c05});
    s.name(a, root, "data file");
    s.name(b, root, "b");
    s.name(tty, root, "ttyv5");
    KernelFixture::Proc p{.pid = 321, .pgid = 321, .uid = 0, .comm = "a-long-command", .cwd = root};
    p.files = {s.file(KFREAD, DTYPE_VNODE, a, 99), s.file(KFREAD | KFWRITE, DTYPE_VNODE, b, 5),
               s.file(KFWRITE, DTYPE_VNODE, tty)};
    s.process(p);
    KernelFixture::Proc q{.pid = 5, .pgid = 5, .uid = 65534, .comm = "other", .cwd = root};
    q.files = {s.file(KFREAD, DTYPE_VNODE, b)};
    s.process(q);
    s.run({});
    expect_same_records({"-Di", "-m", s.image_path()});
}

TEST(FieldsRoundtrip, LiveListingParsesBackToTheColumns) {
    TempDir dir;
    DevHolder h(dir.file("held file"));
    ASSERT_GT(h.pid(), 0) << h.error();
    std::vector<Rec> recs = expect_same_records({"-Di", "-p", std::to_string(h.pid())}, true);
    // The comparison covered a device, a regular file and a TCP socket.
    auto has = [&](auto pred) { return std::any_of(recs.begin(), recs.end(), pred); };
    EXPECT_TRUE(has([](const Rec& r) { return r.name == "/dev/null" && r.device == "1,3"; }));
    EXPECT_TRUE(has([&](const Rec& r) { return r.name == dir.file("held file"); }));
    EXPECT_TRUE(has([](const Rec& r) {
        return r.node == "TCP" && r.name.find(" (LISTEN)") != std::string::npos;
    }));
}

TEST(FieldsOption, HelpUnknownLettersAndTerse) {
    RunResult help = run_vrix({"-F?"});
    EXPECT_EQ(help.out, "");
    EXPECT_NE(help.err.find("\t a    access: r = read; w = write; u = read/write\n"),
              std::string::npos)
        << help.err;

    RunResult bad = run_vrix({"-Fpz"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind("vrix: unknown field: z\n", 0), 0u) << bad.err;

    RunResult terse = run_vrix({"-F", "-t"});
    EXPECT_EQ(terse.status, 1);
    EXPECT_EQ(terse.err.rfind("vrix: -f and -t are mutually exclusive\n", 0), 0u) << terse.err;
}

TEST(FieldsOption, RepeatCyclesEndWithTheMarkerLine) {
    KernelFixture s;
    KAddr mnt = s.mount("ufs", "/", "/dev/ad0s1a", 0x400);
    KAddr root = s.ufs_vnode(VDIR, mnt, {.number = 2, .nlink = 3, .dev = 0x400}, VROOT);
    KernelFixture::Proc p{.pid = 9, .pgid = 9, .comm = "rep", .cwd = root};
    s.process(p);
    s.run({});
    for (const char* f : {"-Fpf", "-Fpf0"}) {
        // Repeating every second until the run is stopped after three.
        RunResult r = run_vrix({"-Di", "-m", s.image_path(), f, "-r1"}, {}, 3);
        std::string set = f[4] == '0' ? std::string("p9\0\nfcwd\0\n", 10) : "p9\nfcwd\n";
        std::string cycle = set + "m\n";
        ASSERT_GE(r.out.size(), 2 * cycle.size()) << f;
        EXPECT_EQ(r.out.substr(0, 2 * cycle.size()), cycle + cycle) << f;
    }
}

}  // namespace

// Whole-program live listings: `vrix -p PID` of a helper that holds known
// files, each line checked against stat and /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "live_holder.h"
#include "platform/devnum.h"
#include "support/run.h"

namespace {

// Splitting on runs of whitespace drops the column padding, so columns can be picked by index. A
// blank column moves the later indexes down by one, and a NAME with spaces becomes several words.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// The listing's lines by FD text without its mode and lock letters
// ("cwd", "3", ...); a text seen twice (txt) keeps every line.
std::multimap<std::string, std::string> lines_by_fd(const std::string& out) {
    std::multimap<std::string, std::string> by_fd;
    for (const std::string& line : split_lines(out)) {
        std::vector<std::string> w = words(line);
        // Taking w[3] below needs at least four words; shorter lines and the heading are dropped
        // here.
        if (w.size() < 4 || w[0] == "COMMAND") continue;
        std::string fd = w[3];
        size_t digits = 0;
        while (digits < fd.size() && isdigit(static_cast<unsigned char>(fd[digits]))) ++digits;
        // "12uW" is keyed as "12", while "cwd" has no leading digit and is keyed whole. Lines with
        // the same key keep their listing order.
        by_fd.emplace(digits ? fd.substr(0, digits) : fd, line);
    }
    return by_fd;
}

std::string device_text(dev_t d) {
    uint32_t k = linux_dev_to_kdev(d);
    return std::to_string(kdev_major(k)) + "," + std::to_string(kdev_minor(k));
}

// Gives an empty string when the link can't be read. readlink adds no terminating null, so the
// text is built from the returned length.
std::string proc_link(pid_t pid, const std::string& what) {
    char buf[4096];
    std::string p = "/proc/" + std::to_string(pid) + "/" + what;
    ssize_t n = readlink(p.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

class LiveListing : public ::testing::Test {
protected:
    void SetUp() override {
        holder_ = std::make_unique<LiveHolder>(tmp_.path());
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // ready helper.
        ASSERT_TRUE(holder_->ok());
        pid_ = std::to_string(holder_->pid());
    }
    // The single line of descriptor `name`.
    std::string line_of(const std::multimap<std::string, std::string>& lines,
                        const std::string& name) {
        // A name the helper did not report gives -1, which normally matches no line. The count
        // check is not fatal: the caller then gets an empty string, or the first line when there
        // are several.
        auto range = lines.equal_range(std::to_string(holder_->fd(name)));
        EXPECT_EQ(std::distance(range.first, range.second), 1) << name;
        return range.first == range.second ? std::string() : range.first->second;
    }

    // Declared before holder_ so that it is destroyed after it: the helper is killed before its
    // directory object goes.
    TempDir tmp_;
    std::unique_ptr<LiveHolder> holder_;
    std::string pid_;
};

}  // namespace

TEST_F(LiveListing, FilesAndDirectoriesMatchStatAndProc) {
    RunResult r = run_vrix({"-p", pid_});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_by_fd(r.out);

    // FD text, TYPE, DEVICE, SIZE/OFF, NODE and NAME of the vnode files.
    const struct {
        const char* name;
        const char* fd_suffix;  // access mode and lock letters
        const char* type;
    } files[] = {
        {"ro", "r", "VREG"},     {"wo", "w", "VREG"},      {"rw", "u", "VREG"},
        {"dir", "r", "VDIR"},    {"null", "u", "VCHR"},    {"fifo", "u", "FIFO"},
        {"flock", "uW", "VREG"}, {"posixw", "uW", "VREG"}, {"posixr", "ur", "VREG"},
        {"ofd", "ur", "VREG"},   {"cloexec", "r", "VREG"}, {"dup_rw", "u", "VREG"},
    };
    for (const auto& f : files) {
        int fd = holder_->fd(f.name);
        // The kernel's own link for the helper's descriptor supplies both the path to stat and the
        // NAME expected in the listing.
        std::string link = proc_link(holder_->pid(), "fd/" + std::to_string(fd));
        struct stat st {};
        ASSERT_EQ(stat(link.c_str(), &st), 0) << f.name;
        std::vector<std::string> w = words(line_of(lines, f.name));
        // Exactly nine words means that no column is blank and the path has no spaces; the fixed
        // indexes below depend on that.
        ASSERT_EQ(w.size(), 9u) << f.name;
        // The command column holds only the first nine characters of live_holder.
        EXPECT_EQ(w[0], "live_hold");
        EXPECT_EQ(w[1], pid_);
        EXPECT_EQ(w[3], std::to_string(fd) + f.fd_suffix) << f.name;
        EXPECT_EQ(w[4], f.type) << f.name;
        // For a character device the column shows the device the node stands for (st_rdev), not
        // the one of the file system that holds the node (st_dev).
        EXPECT_EQ(w[5], S_ISCHR(st.st_mode) ? device_text(st.st_rdev) : device_text(st.st_dev))
            << f.name;
        // Character devices and FIFOs have no useful size, so their column shows an offset, "0t0"
        // here; the other files show st_size in plain decimal.
        bool offset = S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode);
        EXPECT_EQ(w[6], offset ? "0t0" : std::to_string(st.st_size)) << f.name;
        EXPECT_EQ(w[7], std::to_string(st.st_ino)) << f.name;
        EXPECT_EQ(w[8], link) << f.name;
    }

    // Directories and program text.
    auto cwd = lines.equal_range("cwd");
    // Must be fatal, because the next line dereferences the iterator, which an empty range does
    // not allow.
    ASSERT_NE(cwd.first, cwd.second);
    EXPECT_EQ(words(cwd.first->second).back(), tmp_.path());
    auto rtd = lines.equal_range("rtd");
    ASSERT_NE(rtd.first, rtd.second);
    EXPECT_EQ(words(rtd.first->second).back(), "/");
    std::vector<std::string> texts;
    for (auto [it, end] = lines.equal_range("txt"); it != end; ++it)
        texts.push_back(words(it->second).back());
    EXPECT_NE(std::find(texts.begin(), texts.end(), proc_link(holder_->pid(), "exe")), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), tmp_.file("mapped.bin")), texts.end());
    // The search above shows only that the mapped file is present; the count also rules out a
    // second txt line for it.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), tmp_.file("mapped.bin")), 1);
}

TEST_F(LiveListing, PipesKqueuesAnonymousAndDeletedFiles) {
    RunResult r = run_vrix({"-p", pid_});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_by_fd(r.out);
    std::smatch m;
    std::string rd = line_of(lines, "pipe_r"), wr = line_of(lines, "pipe_w");
    // The groups are the descriptor, its access letter, the end's own address and its peer's
    // address. The pattern has a 0 after DEVICE and then goes straight to NAME, with no NODE
    // between them.
    std::regex pipe_re(R"(\s(\d+)([rw])\s+PIPE\s+(0x[0-9a-f]+)\s+0\s+->(0x[0-9a-f]+)$)");
    ASSERT_TRUE(std::regex_search(rd, m, pipe_re)) << rd;
    // Copied into strings because the next regex_search overwrites m.
    std::string rd_addr = m[3], rd_peer = m[4];
    EXPECT_EQ(m[2], "r");
    ASSERT_TRUE(std::regex_search(wr, m, pipe_re)) << wr;
    EXPECT_EQ(m[2], "w");
    // Each end's DEVICE is its address (no leading zeros), NAME its peer's
    // (eight digits).
    EXPECT_EQ(std::stoul(std::string(m[4]), nullptr, 16), std::stoul(rd_addr, nullptr, 16));
    // Compared as numbers because the padding differs: 0x1a2b and 0x00001a2b are the same address
    // but not the same text.
    EXPECT_EQ(std::stoul(rd_peer, nullptr, 16), std::stoul(std::string(m[3]), nullptr, 16));

    EXPECT_TRUE(std::regex_search(
        line_of(lines, "epoll"), std::regex(R"(\du\s+KQUEUE\s+0x[0-9a-f]{8}\s+count=3, state=0$)")))
        << line_of(lines, "epoll");
    EXPECT_TRUE(std::regex_search(line_of(lines, "eventfd"),
                                  std::regex(R"(\du\s+VNON\s+\[eventfd\] \(anon_inode\)$)")))
        << line_of(lines, "eventfd");

    // A deleted file has no path: NAME is its mount point and device.
    std::vector<std::string> w = words(line_of(lines, "deleted"));
    // At least nine rather than exactly nine, since this NAME contains a space before its
    // parenthesis.
    ASSERT_GE(w.size(), 9u);
    EXPECT_EQ(w[4], "VREG");
    EXPECT_EQ(w[6], "4");
    // words() has split the NAME at its spaces, so the whole of it is cut from the line, starting
    // at its first word.
    std::string name = line_of(lines, "deleted").substr(line_of(lines, "deleted").find(w[8]));
    EXPECT_EQ(name.find("deleted.txt"), std::string::npos) << name;
    EXPECT_NE(name.find(" ("), std::string::npos) << name;
}

TEST_F(LiveListing, OffsetsAndFileFlags) {
    RunResult r = run_vrix({"-o", "+f", "g", "-p", pid_});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_by_fd(r.out);
    const struct {
        const char* name;
        const char* flags;
        const char* offset;
    } cases[] = {
        {"ro", "R", "0t0"},          {"wo", "W,AP", "0t6"},
        {"rw", "R,W", "0t1234"},     {"cloexec", "R,NB;CX", "0t0"},
        {"flock", "R,W,LCK", "0t0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> w = words(line_of(lines, c.name));
        // The flags column sits at index 5 and moves DEVICE to 6 and the offset to 7, so a full
        // line has ten words here instead of nine.
        ASSERT_GE(w.size(), 10u) << c.name;
        EXPECT_EQ(w[5], c.flags) << c.name;
        // Offsets are decimal after the "0t" prefix, so "0t1234" is a file position of 1234.
        EXPECT_EQ(w[7], c.offset) << c.name;
    }
}

TEST_F(LiveListing, WholeMachineListingHoldsTheHelper) {
    if (geteuid() != 0) GTEST_SKIP() << "lists every process only as root";
    RunResult r = run_vrix({});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t helper_lines = 0;
    for (const std::string& line : split_lines(r.out)) {
        std::vector<std::string> w = words(line);
        // The PID is compared as a whole word, so 123 does not also count the lines of 1234.
        if (w.size() > 1 && w[1] == pid_) ++helper_lines;
    }
    RunResult one = run_vrix({"-p", pid_});
    // The extra one is the heading, which the listing by PID contains but the count above leaves
    // out. With 20 helper lines, the second listing has 21.
    EXPECT_EQ(helper_lines + 1, split_lines(one.out).size());
}

TEST_F(LiveListing, ChrootedProcessShowsItsRootAndFullPaths) {
    if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
    // chroot must come before the open, so that "/ro.txt" is resolved inside the new root. vrix
    // runs outside it, so the same file is expected under its full path in the temporary
    // directory.
    ASSERT_TRUE(holder_->chroot_now(tmp_.path()));
    int fd = holder_->open_now("/ro.txt");  // inside the new root
    ASSERT_GE(fd, 0);
    RunResult r = run_vrix({"-p", pid_});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_by_fd(r.out);
    auto rtd = lines.equal_range("rtd");
    ASSERT_NE(rtd.first, rtd.second);
    EXPECT_EQ(words(rtd.first->second).back(), tmp_.path());
    auto cwd = lines.equal_range("cwd");
    ASSERT_NE(cwd.first, cwd.second);
    // chroot changes only the root; the working directory remains the one the helper already had.
    EXPECT_EQ(words(cwd.first->second).back(), tmp_.path());
    auto opened = lines.equal_range(std::to_string(fd));
    ASSERT_NE(opened.first, opened.second);
    EXPECT_EQ(words(opened.first->second).back(), tmp_.file("ro.txt"));
}

namespace {

// Per process of a -F pfsn listing: its descriptor names, its txt lines
// and the size of each file that has one.
struct FieldFiles {
    std::multimap<std::string, std::string> by_fd;  // FD text -> NAME
    std::map<std::string, std::string> size_of;     // NAME -> SIZE
    int txt = 0;
};
// Each output line is one field, named by its first letter. "p" and "f" set the current process
// and descriptor, and the later "s" and "n" lines belong to them. For example, p12, f3, s40, n/a
// stores "3" -> "/a" and "/a" -> "40" under process "12". A size is recorded only if it comes
// before its name.
std::map<std::string, FieldFiles> field_files(const std::string& out) {
    std::map<std::string, FieldFiles> procs;
    std::string pid, fd, size;
    for (const std::string& line : split_lines(out)) {
        if (line.empty()) continue;
        if (line[0] == 'p') pid = line.substr(1);
        if (line[0] == 'f') {
            fd = line.substr(1);
            // Without this, a file that has no size would inherit the one of the file before it.
            size.clear();
        }
        // Counted on the "f" line, so a txt entry counts even if no name follows.
        if (line[0] == 'f' && fd == "txt") ++procs[pid].txt;
        if (line[0] == 's') size = line.substr(1);
        if (line[0] == 'n') {
            procs[pid].by_fd.emplace(fd, line.substr(1));
            if (!size.empty()) procs[pid].size_of[line.substr(1)] = size;
        }
    }
    return procs;
}

}  // namespace

TEST(LiveListingMemHolder, HolderOfAnotherProcessesMemAndThatProcessAreBothListedWhole) {
    // A holder of the mem file of its own child (walked after it, having
    // the higher PID) among thousands of descriptors: reading the child's
    // address space for the mem file's size must not cost the holder its
    // descriptors, nor the child its mapped files. Listed alone, the holder
    // still shows the size, which comes from the child's address space.
    constexpr int NULLS = 2000;
    struct rlimit lim {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // An unprivileged process can't raise its soft limit above the hard one. The extra 64 leaves
    // room for the standard descriptors, the pipe and the mem file.
    if (lim.rlim_max < NULLS + 64) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        // Only the descriptors opened here (and the standard three).
        if (ready[1] > 3) close_range(3, unsigned(ready[1]) - 1, 0);
        // Together the two calls spare only ready[1], needed for the report. With ready[1] at 5,
        // the first closes 3 and 4 and this one closes 6 and up. At 3 there is nothing below to
        // close, and the first range would be reversed.
        close_range(unsigned(ready[1]) + 1, ~0u, 0);
        struct rlimit more = lim;
        more.rlim_cur = NULLS + 64;
        // Forked before the mem file and the /dev/null descriptors are opened, so the child holds
        // none of them.
        pid_t other = fork();
        if (other == 0) {
            for (;;) pause();
        }
        std::string mem = "/proc/" + std::to_string(other) + "/mem";
        bool ok =
            other > 0 && setrlimit(RLIMIT_NOFILE, &more) == 0 && open(mem.c_str(), O_RDONLY) >= 0;
        for (int i = 0; ok && i < NULLS; ++i) ok = open("/dev/null", O_RDONLY) >= 0;
        int msg = ok ? int(other) : -1;
        // Written only once everything is open, so the test's read also waits for the setup to
        // finish. A value of -1 reports that a step failed.
        if (write(ready[1], &msg, sizeof msg) != sizeof msg) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    int other = -1;
    bool got = read(ready[0], &other, sizeof other) == sizeof other;
    close(ready[0]);
    // Declared before the first assertion that follows the fork, so both processes are killed on
    // an early return as well. Only the holder is waited for, because the other process is not a
    // child of the test.
    struct Reap {
        pid_t holder;
        int other;
        ~Reap() {
            // The check matters: kill with -1 would signal every process the caller is allowed to
            // signal.
            if (other > 0) kill(other, SIGKILL);
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    } reap{holder, other};
    ASSERT_TRUE(got && other > 0) << "the holder did not get ready";
    const std::string hp = std::to_string(holder), op = std::to_string(other);

    // The baseline is the child's txt count when it is listed by itself and without the size
    // field.
    RunResult alone = run_vrix({"-F", "pfn", "-p", op});
    ASSERT_EQ(alone.status, 0) << alone.err;
    const int other_txt = field_files(alone.out)[op].txt;
    ASSERT_GT(other_txt, 0) << alone.out;

    std::string mem_size;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-F", "pfsn", "-p", hp + "," + op},
          std::vector<std::string>{"-F", "pfsn", "-p", hp}}) {
        RunResult r = run_vrix(args);
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("can't read"), std::string::npos);
        EXPECT_EQ(r.err.find("can't read"), std::string::npos) << r.err;
        auto procs = field_files(r.out);
        // operator[] makes an empty entry when the holder is not listed, so the counts below fail
        // instead of the lookup. Adding procs[op] later does not invalidate this reference, as
        // std::map keeps its elements in place.
        const FieldFiles& h = procs[hp];
        int nulls = 0, mems = 0;
        for (const auto& [fd, name] : h.by_fd) {
            // Descriptors 0 to 2 are inherited and may be /dev/null themselves, so they are left
            // out to make the count exactly NULLS.
            nulls += name == "/dev/null" && fd != "0" && fd != "1" && fd != "2";
            mems += name == "/proc/" + op + "/mem";
        }
        EXPECT_EQ(nulls, NULLS);
        EXPECT_EQ(mems, 1);
        auto sized = h.size_of.find("/proc/" + op + "/mem");
        std::string size = sized == h.size_of.end() ? "" : sized->second;
        EXPECT_NE(size, "");
        // The first run sets the expected size and the second, with the holder alone, must show
        // the same one.
        if (mem_size.empty()) mem_size = size;
        EXPECT_EQ(size, mem_size);
        // The last argument is both PIDs in the first run and only the holder's in the second,
        // where the child is not asked for and has no txt lines to compare.
        if (args.back() != hp) {
            EXPECT_EQ(procs[op].txt, other_txt);
        }
    }
}

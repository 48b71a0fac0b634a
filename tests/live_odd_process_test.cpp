// Live processes of unusual shapes: a thread group whose main thread has
// exited while another thread holds its files, and an address space of
// gigabytes, whose /proc/PID/mem size passes 32 bits.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "support/run.h"

namespace {

// The odd_process helper in one of its shapes, killed when the object goes.
class OddProcess {
public:
    // The child's standard output is the pipe, and the constructor blocks until the helper prints
    // "ready" and a number or its output ends. Only a number equal to the forked pid makes ready()
    // true, so a failed pipe, fork or exec all leave it false.
    explicit OddProcess(const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) return;
        std::string path = helper_path("odd_process");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // execv returns only on failure; _exit then ends the child without flushing stdio
            // buffers copied from the test.
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        // With the parent's write end still open, the read below would never see end of file if
        // the helper died before reporting.
        close(out[1]);
        FILE* from = fdopen(out[0], "r");
        int reported = 0;
        if (from && std::fscanf(from, "ready %d", &reported) == 1) ready_ = reported == pid_;
        if (from) std::fclose(from);
    }
    ~OddProcess() {
        // The guard matters: kill with -1 would signal every process the test may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    std::string pid() const { return std::to_string(pid_); }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The field stream of -F as one map per file: field letter to value; the
// process fields are copied into each of its files.
std::vector<std::map<char, std::string>> files_of(const std::string& out) {
    // For example, the lines p12, fcwd, n/, f3, n/tmp/x give two maps: {p:12, f:cwd, n:/} and
    // {p:12, f:3, n:/tmp/x}.
    std::vector<std::map<char, std::string>> files;
    std::map<char, std::string> proc;
    for (const std::string& line : split_lines(out)) {
        if (line.empty()) continue;
        char id = line[0];
        std::string value = line.substr(1);
        if (id == 'p') {
            proc = {{'p', value}};
        } else if (id == 'f') {
            files.push_back(proc);
            files.back()['f'] = value;
        } else if (!files.empty()) {
            files.back()[id] = value;
        } else {
            proc[id] = value;
        }
    }
    return files;
}

// The numbers of the descriptors open under /proc/PID/task/TID/fd.
std::set<std::string> descriptors_of(const std::string& pid, const std::string& tid) {
    std::set<std::string> fds;
    DIR* d = opendir(("/proc/" + pid + "/task/" + tid + "/fd").c_str());
    // A directory that can't be opened gives an empty set, the same as one with no descriptors, so
    // callers that need entries check for them.
    if (!d) return fds;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') fds.insert(e->d_name);
    closedir(d);
    return fds;
}

// The state letter follows the last ')', since the command name in parentheses may itself hold
// spaces and parentheses: "12 (a) b) Z 1" gives "Z". A file that is missing or too short gives "".
std::string stat_state(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? "" : text.substr(close + 2, 1);
}

}  // namespace

TEST(LiveOddProcess, MainThreadExitedWhileAnotherHoldsFiles) {
    TempDir dir;
    std::string held = dir.file("held-by-a-thread");
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the helper starts.
    std::ofstream(held) << "x";
    OddProcess p({"leader-exits", held});
    ASSERT_TRUE(p.ready());
    ASSERT_EQ(stat_state("/proc/" + p.pid() + "/stat"), "Z");
    // Its files are under its other thread alone.
    std::string tid;
    DIR* d = opendir(("/proc/" + p.pid() + "/task").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && p.pid() != e->d_name) tid = e->d_name;
    closedir(d);
    ASSERT_FALSE(tid.empty());
    // Read from /proc directly, as the independent answer that the listing's descriptors must
    // equal.
    std::set<std::string> want = descriptors_of(p.pid(), tid);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(descriptors_of(p.pid(), p.pid()).empty());

    RunResult r = run_vrix({"-w", "-n", "-P", "-p", p.pid(), "-F", "pftn"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The text entry is compared with a path free of symbolic links and dot components. realpath
    // allocates its result, hence the copy and the free.
    char* real = realpath(helper_path("odd_process").c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string program = real;
    free(real);
    std::set<std::string> got;
    bool cwd = false, txt = false, file = false, listener = false;
    int unix_peers = 0;
    for (const auto& f : files_of(r.out)) {
        EXPECT_EQ(f.at('p'), p.pid());
        const std::string& fd = f.at('f');
        const std::string name = f.count('n') ? f.at('n') : "";
        if (fd == "cwd") cwd = true;
        if (fd == "txt" && name == program) txt = true;
        if (name == held) file = true;
        // Its sockets, looked up in the name space that the thread shows.
        const std::string type = f.count('t') ? f.at('t') : "";
        if (type == "IPv4" && name.rfind("127.0.0.1:", 0) == 0) listener = true;
        if (type == "unix" && name.rfind("->0x", 0) == 0) unix_peers++;
        // Entries such as cwd and txt are left out, because the fd directory holds numbers only.
        if (!fd.empty() && fd[0] >= '0' && fd[0] <= '9') got.insert(fd);
    }
    EXPECT_EQ(got, want) << r.out;
    EXPECT_TRUE(file) << "the file the thread opened: " << r.out;
    EXPECT_TRUE(txt) << "the program text: " << r.out;
    EXPECT_TRUE(cwd) << r.out;
    EXPECT_TRUE(listener) << r.out;
    EXPECT_EQ(unix_peers, 2) << r.out;
}

TEST(LiveOddProcess, MemFileOfGigabytesOfAddressSpace) {
    OddProcess p({"large-memory"});
    ASSERT_TRUE(p.ready());
    // The size is the address space's text, data and stack pages.
    std::map<std::string, unsigned long long> kb;
    std::ifstream status("/proc/" + p.pid() + "/status");
    for (std::string line; std::getline(status, line);) {
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            kb[line.substr(0, colon)] = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
    }
    // The status values are in kB, so a quarter of each is its count of 4096-byte pages: 4194304
    // kB is 1048576 pages, or 4294967296 bytes, one more than 32 bits can hold.
    unsigned long long want = (kb["VmExe"] / 4 + kb["VmData"] / 4 + kb["VmStk"] / 4) * 4096ull;
    // 3221225472 bytes is already past 2147483647, the largest signed 32-bit value.
    ASSERT_GT(want, 3ull << 30);

    RunResult r = run_vrix({"-w", "-p", p.pid(), "-F", "pfsn"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Stays empty if no mem file is listed and becomes "none" if it is listed without a size, so a
    // failure tells the two apart.
    std::string size;
    for (const auto& f : files_of(r.out))
        if (f.count('n') && f.at('n') == "/proc/" + p.pid() + "/mem")
            size = f.count('s') ? f.at('s') : "none";
    EXPECT_EQ(size, std::to_string(want)) << r.out;
}

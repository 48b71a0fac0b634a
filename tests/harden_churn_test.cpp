// Churn: while helper processes open and close descriptors, fork and exit
// as fast as they can, repeated listings and many single listings end with
// the right exit status and write only well-formed lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/helper_process.h"
#include "support/run.h"

namespace {

constexpr int WORKERS = 4;

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The workers of the churn helper `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                     "/children");
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
}

// Checks a field stream written with -F0: every set is one line of fields,
// each a letter, its value and a NUL; a process set starts with p and the
// PID, a file set with f and the descriptor, and file sets follow their
// process set. Returns an empty string, or what is wrong.
std::string check_nul_field_stream(const std::string& out) {
    static const std::string PROCESS_LETTERS = "pgRcuL";
    static const std::string FILE_LETTERS = "falltFCGNdDrsoikPnT";
    bool in_process = false, process_has_file = true;
    size_t start = 0;
    int set_number = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        if (nl == std::string::npos) return "output does not end with a newline";
        std::string set = out.substr(start, nl - start);
        start = nl + 1;
        ++set_number;
        const std::string where = "set " + std::to_string(set_number) + ": ";
        if (set.empty() || set.back() != '\0') return where + "does not end with a NUL";
        std::vector<std::string> fields;
        for (size_t f = 0; f < set.size();) {
            size_t end = set.find('\0', f);
            fields.push_back(set.substr(f, end - f));
            f = end + 1;
        }
        const std::string& first = fields[0];
        if (first.empty()) return where + "empty field";
        if (first[0] == 'p') {
            if (!process_has_file) return where + "process set without a file set before it";
            if (!all_digits(first.substr(1))) return where + "bad PID " + first;
            in_process = true;
            process_has_file = false;
            for (const std::string& f : fields)
                if (f.empty() || PROCESS_LETTERS.find(f[0]) == std::string::npos)
                    return where + "field " + f + " in a process set";
        } else if (first[0] == 'f') {
            if (!in_process) return where + "file set before any process set";
            if (first.size() < 2) return where + "empty descriptor";
            process_has_file = true;
            for (const std::string& f : fields) {
                if (f.empty() || FILE_LETTERS.find(f[0]) == std::string::npos)
                    return where + "field " + f + " in a file set";
                if ((f[0] == 'a' || f[0] == 'l') && f.size() != 2)
                    return where + "field " + f + " is not one character";
            }
        } else {
            return where + "starts with " + first;
        }
    }
    if (!process_has_file) return "last process set has no file set";
    return "";
}

class Churn : public ::testing::Test {
protected:
    void SetUp() override {
        churn_ = std::make_unique<HelperProcess>(
            std::vector<std::string>{helper_path("harden_churn"), std::to_string(WORKERS)});
        ASSERT_TRUE(churn_->ready());
        for (int tries = 0; tries < 100 && workers_.size() < WORKERS; ++tries) {
            workers_ = children_of(churn_->pid());
            if (workers_.size() < WORKERS) usleep(10000);
        }
        ASSERT_EQ(workers_.size(), static_cast<size_t>(WORKERS));
    }
    std::unique_ptr<HelperProcess> churn_;
    std::vector<pid_t> workers_;
};

// +r 1 over the churning processes: 30 cycles, each a header and lines of
// the selected processes, separated by markers; when the helper goes, the
// next cycle lists nothing and the run ends by itself with status 0.
TEST_F(Churn, RepeatedListingOfChurningProcesses) {
    std::string pids = std::to_string(churn_->pid());
    std::set<std::string> selected = {pids};
    for (pid_t w : workers_) {
        pids += "," + std::to_string(w);
        selected.insert(std::to_string(w));
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t vrix = fork();
    if (vrix == 0) {
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(VRIX_BIN, "vrix", "+r", "1", "-p", pids.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text, line;
    int markers = 0, headers = 0, lines = 0;
    bool killed = false;
    const time_t deadline = time(nullptr) + 90;
    pollfd p{out[0], POLLIN, 0};
    while (time(nullptr) < deadline && poll(&p, 1, 1000) >= 0) {
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1)) {
            line = text.substr(0, nl);
            if (line == "=======") {
                ++markers;
                continue;
            }
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string s; words >> s;) w.push_back(s);
            if (!w.empty() && w[0] == "COMMAND") {
                ++headers;
                continue;
            }
            ++lines;
            ASSERT_GE(w.size(), 5u) << line;
            EXPECT_EQ(w[0], "harden_ch") << line;
            EXPECT_TRUE(selected.count(w[1])) << line;
        }
        if (markers >= 30 && !killed) {
            churn_.reset();  // the next cycle finds none of the processes
            killed = true;
        }
    }
    close(out[0]);
    int status = 0;
    // Its standard output closes a moment before the process can be reaped:
    // give the exit that long.
    pid_t done = 0;
    for (int i = 0; i < 100 && (done = waitpid(vrix, &status, WNOHANG)) == 0; ++i) usleep(100000);
    if (done == 0) {
        kill(vrix, SIGKILL);
        waitpid(vrix, &status, 0);
        FAIL() << "vrix +r 1 did not end after its processes went";
    }
    EXPECT_TRUE(killed) << markers << " markers";
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GE(headers, 30);
    EXPECT_GE(lines, 30);
}

// 200 listings of the churning process group with -F0 (the workers and
// the children they fork and lose), and a few of the whole machine, eight
// at a time: each exits with 0 and its stream parses.
TEST_F(Churn, ListingsInTheFieldStream) {
    constexpr int GROUP_RUNS = 200, WHOLE_RUNS = 16, PARALLEL = 8;
    const std::string pgid = std::to_string(churn_->pid());
    std::vector<RunResult> results(GROUP_RUNS + WHOLE_RUNS);
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < PARALLEL; ++t)
        threads.emplace_back([&] {
            for (int i; (i = next++) < GROUP_RUNS + WHOLE_RUNS;)
                results[i] = i < GROUP_RUNS ? run_vrix({"-F0", "-w", "-g", pgid}, {}, 60)
                                            : run_vrix({"-F0", "-w"}, {}, 60);
        });
    for (std::thread& t : threads) t.join();
    int churn_seen = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        const RunResult& r = results[i];
        ASSERT_EQ(r.status, 0) << "run " << i << ":\n" << r.err;
        std::string problem = check_nul_field_stream(r.out);
        ASSERT_EQ(problem, "") << "run " << i;
        if (r.out.find("p" + pgid + '\0') != std::string::npos) ++churn_seen;
    }
    EXPECT_EQ(churn_seen, GROUP_RUNS + WHOLE_RUNS)
        << "the churn helper was not listed in every run";
}

}  // namespace

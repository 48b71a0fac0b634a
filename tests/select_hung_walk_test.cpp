// Directory walks (+d, +D) and named files on a FUSE server that stops
// answering: each run ends within the time limit and the waits for a child
// that will not die, warns about what did not answer, and lists the rest.
// The server is mounted in a mount namespace of the test's own; ending it
// aborts the connection, which releases every process that waits on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "live_holder.h"
#include "support/helper_process.h"
#include "support/run.h"

namespace {

constexpr int LIMIT = 2;  // -S
// What a call that does not answer may add to a run: the time limit, three
// waits of max(2, LIMIT / 3) for the child that will not die, and room for
// a loaded machine. Each test runs a listing that touches nothing hung
// beside the others, as the base to add it to.
constexpr double HUNG_CALL = LIMIT + 3 * 2 + 1;

struct Timed {
    RunResult r;
    double seconds;
};

// Runs every argument list at once; the results in the same order.
std::vector<Timed> run_all(const std::vector<std::vector<std::string>>& runs) {
    std::vector<std::future<Timed>> pending;
    for (const auto& args : runs)
        pending.push_back(std::async(std::launch::async, [args] {
            auto t0 = std::chrono::steady_clock::now();
            RunResult r = run_vrix(args, {}, 120);
            return Timed{
                r, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
        }));
    std::vector<Timed> out;
    for (auto& p : pending) out.push_back(p.get());
    return out;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A private mount namespace, a hungfs server in MODE on tmp/mnt and a
// holder with the directory dead open; every process that waited on the
// server has ended once the object is gone (checked there).
class HungWalk : public ::testing::TestWithParam<const char*> {
protected:
    TempDir tmp;
    std::string mnt = tmp.file("mnt"), dead = mnt + "/dead", live = tmp.file("live");
    std::unique_ptr<HelperProcess> server;
    std::unique_ptr<LiveHolder> holder;
    int dead_fd = -1, live_fd = -1;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting FUSE needs root";
        ASSERT_TRUE(enter_private_mount_namespace());
        become_subreaper();  // whatever the runs leave behind becomes ours
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        close(open(live.c_str(), O_CREAT | O_WRONLY, 0644));
        server = std::make_unique<HelperProcess>(
            std::vector<std::string>{helper_path("hungfs"), GetParam(), mnt});
        if (!server->ready()) GTEST_SKIP() << "no FUSE here";
        holder = std::make_unique<LiveHolder>(tmp.path());
        ASSERT_TRUE(holder->ok());
        dead_fd = holder->open_now(dead, true);  // O_PATH: the lookup only
        live_fd = holder->open_now(live);
        ASSERT_GE(dead_fd, 0);
        ASSERT_GE(live_fd, 0);
    }

    void TearDown() override {
        if (holder) holder->end();
        server.reset();  // closes /dev/fuse: the connection is aborted
        umount2(mnt.c_str(), MNT_DETACH);
        std::vector<pid_t> left = children_left_after(10);
        EXPECT_TRUE(left.empty()) << left.size() << " processes still alive";
    }

    // A run at the time limit over `names`, of the holder's files only, so
    // that the rest of the machine weighs little on its time.
    std::vector<std::string> args(const std::vector<std::string>& names) const {
        std::vector<std::string> a = {"-S", std::to_string(LIMIT),        "-Fpfn", "-a",
                                      "-p", std::to_string(holder->pid())};
        a.insert(a.end(), names.begin(), names.end());
        return a;
    }
    // The holder's set with its descriptor `fd` named `name`.
    bool listed(const RunResult& r, int fd, const std::string& name) const {
        std::string set = "p" + std::to_string(holder->pid()) + "\n";
        size_t at = r.out.find(set);
        return at != std::string::npos &&
               r.out.find("f" + std::to_string(fd) + "\nn" + name + "\n", at) != std::string::npos;
    }
};

TEST_P(HungWalk, WalksEndInTimeWarnAndListWhatTheyEntered) {
    std::vector<Timed> t = run_all({
        args({"+D", dead}),
        args({"+d", dead}),
        args({"+D", mnt}),
        args({"+d", mnt}),
        args({live}),
    });
    const double base = t.back().seconds;
    t.pop_back();
    const bool all_hang = std::string(GetParam()) == "-a";
    const std::string dir_timed_out =
        "vrix: WARNING: can't opendir(" + dead + "): Connection timed out\n";
    const std::string entry_timed_out =
        "vrix: WARNING: can't lstat(" + mnt + "/slow/x): Connection timed out\n";
    struct Want {
        const char* what;
        int status;         // the parent and live are entered but not held
        int dir_warning;    // reading dead did not answer
        int entry_warning;  // the lstat of slow/x did not answer (-a)
    } want[] = {
        {"+D dead", 0, 1, 0},
        {"+d dead", 0, 1, 0},
        {"+D parent", 1, 1, all_hang ? 1 : 0},
        {"+d parent", 1, 0, 0},  // reads only the parent, which answers
    };
    for (size_t i = 0; i < t.size(); i++) {
        const Want& w = want[i];
        SCOPED_TRACE(w.what);
        const RunResult& r = t[i].r;
        RecordProperty(std::string("seconds ") + w.what, std::to_string(t[i].seconds));
        ASSERT_NE(r.status, 128 + SIGKILL) << "the run hung";
        // Each call that did not answer cost one time limit and left one
        // child behind; the walk went on past it.
        int hung = w.dir_warning + w.entry_warning;
        EXPECT_LT(t[i].seconds, base + hung * HUNG_CALL + 2);
        EXPECT_EQ(count(r.err, "may be hung.\n"), hung) << r.err;
        EXPECT_EQ(count(r.err, dir_timed_out), w.dir_warning) << r.err;
        EXPECT_EQ(count(r.err, entry_timed_out), w.entry_warning) << r.err;
        EXPECT_EQ(count(r.err, "vrix: "), hung * 2) << r.err;  // nothing else
        // The directory dead was entered (its status is cached) and is
        // held: listed.
        EXPECT_EQ(r.status, w.status) << r.err;
        EXPECT_TRUE(listed(r, dead_fd, dead)) << r.out;
    }
}

// A name on the hung part: its readlink does not answer in -a, and its
// status is then not asked for again; in -r everything but directory
// reads answers, so the name is entered.
TEST_P(HungWalk, NamedFilesCostOneTimeLimit) {
    const std::string file = dead + "/file";
    std::vector<Timed> t = run_all({args({file, live}), args({live})});
    const RunResult& r = t[0].r;
    RecordProperty("seconds", std::to_string(t[0].seconds));
    ASSERT_NE(r.status, 128 + SIGKILL) << "the run hung";
    EXPECT_LT(t[0].seconds, t[1].seconds + HUNG_CALL + 2);
    EXPECT_EQ(r.status, 1) << r.err;  // file is not held (or not entered)
    EXPECT_TRUE(listed(r, live_fd, live)) << r.out;
    if (std::string(GetParam()) == "-a") {
        EXPECT_EQ(r.err.find("vrix: status error on " + file + ": Connection timed out\n"),
                  r.err.find("vrix: status error"))
            << r.err;
        EXPECT_NE(r.err.find("vrix: status error on " + file + ": Connection timed out\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(count(r.err, "may be hung.\n"), 1) << r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }
}

// -r: only directory reads hang; -a: attributes and lookups below the
// root hang too, and the status of dead is had only from the cache.
INSTANTIATE_TEST_SUITE_P(Modes, HungWalk, ::testing::Values("-r", "-a"), [](const auto& info) {
    return std::string(info.param) == "-r" ? "ReaddirHangs" : "AllHang";
});

}  // namespace

// Selection over the running system: helper processes that hold chosen
// files open are found by PID, process group, user, command name, descriptor
// and file name, alone and combined with -a.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/helper_process.h"
#include "support/run.h"

using V = std::vector<std::string>;

namespace {

// A holdfiles helper, optionally run as user 5.
struct Holder {
    HelperProcess proc;
    Holder(const V& files, bool as_user5 = false) : proc(argv(files, as_user5)) {}
    static V argv(const V& files, bool as_user5) {
        V a;
        if (as_user5) a = {"/usr/bin/setpriv", "--reuid=5", "--regid=5", "--clear-groups"};
        a.push_back(helper_path("holdfiles"));
        a.insert(a.end(), files.begin(), files.end());
        return a;
    }
    bool ready() const { return proc.ready(); }
    std::string pid() const { return std::to_string(proc.pid()); }
};

class SelectLive : public ::testing::Test {
protected:
    TempDir dir;
    std::string f1 = dir.file("f1"), f2 = dir.file("f2"), sub = dir.file("sub");
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the helpers' users and groups need root";
        for (const std::string& f : {f1, f2}) close(open(f.c_str(), O_CREAT | O_WRONLY, 0644));
        mkdir(sub.c_str(), 0755);
        close(open((sub + "/f3").c_str(), O_CREAT | O_WRONLY, 0644));
        chmod(dir.path().c_str(), 0755);
    }
    // The PIDs that a terse listing gives, sorted.
    static V pids(V args) {
        args.insert(args.begin(), "-t");
        V v = split_lines(run_vrix(args).out);
        std::sort(v.begin(), v.end());
        return v;
    }
    // Of `pids`, those listed.
    static V among(const V& listed, V pids) {
        V v;
        for (const std::string& p : pids)
            if (std::find(listed.begin(), listed.end(), p) != listed.end()) v.push_back(p);
        std::sort(v.begin(), v.end());
        return v;
    }
    static V sorted(V v) {
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_F(SelectLive, HelpersAreFoundByProcessUserCommandAndName) {
    Holder a({f1}), b({f2, f1}), c({sub + "/f3"}, true);
    ASSERT_TRUE(a.ready() && b.ready());
    if (!c.ready()) GTEST_SKIP() << "cannot run a helper as another user";
    const std::string A = a.pid(), B = b.pid(), C = c.pid();
    const V all = {A, B, C};

    EXPECT_EQ(pids({"-p", A}), V{A});
    EXPECT_EQ(pids({"-p", A + "," + C}), sorted({A, C}));
    EXPECT_EQ(pids({"-g", B}), V{B});
    EXPECT_EQ(pids({"-g", B, "-p", A}), sorted({A, B}));
    EXPECT_EQ(pids({"-a", "-g", B, "-p", A}), V{});
    EXPECT_EQ(among(pids({"-u", "5"}), all), V{C});
    EXPECT_EQ(among(pids({"-u", "^5", "-c", "holdf"}), all), sorted({A, B}));
    EXPECT_EQ(among(pids({"-u", "^root"}), all), V{C});
    EXPECT_EQ(among(pids({"-c", "holdfiles"}), all), sorted(all));
    EXPECT_EQ(among(pids({"-c", "/^HOLD/i"}), all), sorted(all));
    EXPECT_EQ(among(pids({"-a", "-c", "/^hold/", "-u", "5"}), all), V{C});
    EXPECT_EQ(pids({f1}), sorted({A, B}));
    EXPECT_EQ(pids({"-a", "-p", B, f1}), V{B});
    EXPECT_EQ(pids({"+D", dir.path()}), sorted(all));
    EXPECT_EQ(pids({"+d", dir.path()}), sorted({A, B}));
    EXPECT_EQ(among(pids({"/"}), all), sorted(all));  // the mount point of their files
}

TEST_F(SelectLive, DescriptorSetsPickTheHeldFiles) {
    Holder b({f2, f1});
    ASSERT_TRUE(b.ready());
    RunResult r = run_vrix({"-Fpfn", "-a", "-p", b.pid(), "-d", "3-4"});
    EXPECT_EQ(r.out, "p" + b.pid() + "\nf3\nn" + f2 + "\nf4\nn" + f1 + "\n");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    r = run_vrix({"-Fpfn", "-a", "-p", b.pid(), "-d", "4,cwd"});
    EXPECT_EQ(r.out, "p" + b.pid() + "\nfcwd\nn" + std::string(cwd) + "\nf4\nn" + f1 + "\n");
    // The one requested process is printed as soon as it was examined, and
    // an unmatched PID is still reported.
    r = run_vrix({"-V", "-t", "-p", b.pid() + ",999999999"});
    EXPECT_EQ(r.out, b.pid() + "\nvrix: process ID not located: 999999999\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace

// Guarded calls: the child's requests and responses, its reuse, time-outs,
// a dead child, -O, -b, and symbolic-link resolution.
#include "sys/guarded.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "app/settings.h"
#include "support/run.h"

namespace {

// A directory every test machine has, whose calls go to the child ("/"
// itself is answered in the calling process).
constexpr const char* kDir = "/proc";

class GuardedTest : public ::testing::Test {
protected:
    void SetUp() override {
        Pn = const_cast<char*>("vrix");
        Fblock = Fovhd = Fwarn = 0;
        TmLimit = TMLIMIT_DEFAULT;
    }
    void TearDown() override {
        childx();
        Fblock = Fovhd = Fwarn = 0;
        TmLimit = TMLIMIT_DEFAULT;
    }
    static bool reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }
    // Starts the child and stops it, so that it answers nothing more; its PID.
    static pid_t stopped_child() {
        struct stat sb {};
        EXPECT_EQ(statsafely(kDir, &sb), 0);
        EXPECT_GT(Cpid, 1);
        if (Cpid > 1) EXPECT_EQ(kill(Cpid, SIGSTOP), 0);
        return Cpid;
    }
    void touch(const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0644)); }
};

TEST_F(GuardedTest, StatsGoThroughOneReusedChild) {
    TempDir d;
    touch(d.file("f"));
    struct stat direct {
    }, guarded{};
    ASSERT_EQ(stat(d.file("f").c_str(), &direct), 0);
    ASSERT_EQ(statsafely(d.file("f").c_str(), &guarded), 0);
    EXPECT_EQ(guarded.st_ino, direct.st_ino);
    EXPECT_EQ(guarded.st_dev, direct.st_dev);
    EXPECT_TRUE(S_ISREG(guarded.st_mode));
    pid_t child = Cpid;
    ASSERT_GT(child, 1);
    ASSERT_EQ(symlink("f", d.file("l").c_str()), 0);
    ASSERT_EQ(lstatsafely(d.file("l").c_str(), &guarded), 0);
    EXPECT_TRUE(S_ISLNK(guarded.st_mode));
    errno = 0;
    EXPECT_NE(statsafely(d.file("missing").c_str(), &guarded), 0);
    EXPECT_EQ(errno, ENOENT);
    char link[64] = {};
    EXPECT_EQ(doinchild(doreadlink, d.file("l").c_str(), link, sizeof link - 1), 1);
    EXPECT_STREQ(link, "f");
    EXPECT_EQ(Cpid, child);
    childx();
    EXPECT_EQ(Cpid, 0);
    EXPECT_TRUE(reaped(child));
    for (int fd : Pipes) EXPECT_EQ(fd, -1);
}

// A child let go ends on its own; a call after it has a child of its own,
// and childx() waits for both.
TEST_F(GuardedTest, AChildLetGoEndsAndALaterCallStartsAnother) {
    struct stat sb {};
    ASSERT_EQ(statsafely(kDir, &sb), 0);
    pid_t first = Cpid;
    ASSERT_GT(first, 1);
    childx_release();
    EXPECT_EQ(Cpid, 0);
    for (int fd : Pipes) EXPECT_EQ(fd, -1);
    // Let go, not stopped: it ends without a signal (a stopped child would
    // not, and would be ended by childx() instead).
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, (id_t)first, &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_EXITED);
    ASSERT_EQ(statsafely(kDir, &sb), 0);
    pid_t second = Cpid;
    ASSERT_GT(second, 1);
    EXPECT_NE(second, first);
    childx();
    EXPECT_EQ(Cpid, 0);
    EXPECT_TRUE(reaped(first));
    EXPECT_TRUE(reaped(second));
}

TEST_F(GuardedTest, AChildThatDoesNotAnswerTimesOutAndIsReplaced) {
    TmLimit = 2;
    struct stat sb {};
    pid_t stuck = stopped_child();
    ASSERT_GT(stuck, 1);
    errno = 0;
    testing::internal::CaptureStderr();
    EXPECT_NE(statsafely(kDir, &sb), 0);
    int e = errno;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, ETIMEDOUT);
    EXPECT_EQ(err, "");  // the third attempt's SIGKILL ends even a stopped child
    EXPECT_EQ(Cpid, 0);
    EXPECT_TRUE(reaped(stuck));
    ASSERT_EQ(statsafely(kDir, &sb), 0);
    EXPECT_NE(Cpid, stuck);
    EXPECT_EQ(signal(SIGALRM, SIG_DFL), SIG_DFL);  // no handler left behind
}

// A readlink that did not answer marks its path: the stat of the same name
// fails at once instead of waiting a second time, until the next cycle.
TEST_F(GuardedTest, AFailedReadlinkIsNotFollowedByAStatOfTheSamePath) {
    TmLimit = 2;
    TempDir d;
    touch(d.file("f"));
    std::string path = d.file("f");
    struct stat sb {};
    pid_t stuck = stopped_child();
    ASSERT_GT(stuck, 1);
    EXPECT_EQ(Readlink(path.data()), path.data());  // unresolved, after one time-out
    EXPECT_EQ(Cpid, 0);
    errno = 0;
    EXPECT_NE(statsafely(path.c_str(), &sb), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_NE(lstatsafely(d.file("f/x").c_str(), &sb), 0);  // below it: the same
    EXPECT_EQ(Cpid, 0);                                     // no call was made
    EXPECT_EQ(statsafely(kDir, &sb), 0);                    // elsewhere: a new child
    forget_unanswered();
    EXPECT_EQ(statsafely(path.c_str(), &sb), 0);
}

TEST_F(GuardedTest, ADeadChildFailsOneCallWithEchild) {
    struct stat sb {};
    ASSERT_EQ(statsafely(kDir, &sb), 0);
    pid_t dead = Cpid;
    ASSERT_EQ(kill(dead, SIGKILL), 0);
    usleep(100000);
    errno = 0;
    EXPECT_NE(statsafely(kDir, &sb), 0);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(Cpid, 0);
    EXPECT_TRUE(reaped(dead));
    EXPECT_EQ(statsafely(kDir, &sb), 0);
}

TEST_F(GuardedTest, InProcessCallsMakeNoChild) {
    Fovhd = 1;
    struct stat sb {};
    EXPECT_EQ(statsafely(kDir, &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    errno = 0;
    EXPECT_NE(lstatsafely("/nonexistent-path-for-test", &sb), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Cpid, 0);
}

// Calls on "/" itself are made here, with the answers the child would give,
// and none of them starts a child; -b still avoids them.
TEST_F(GuardedTest, CallsOnTheRootAreMadeWithoutAChild) {
    struct stat direct {
    }, here{};
    ASSERT_EQ(stat("/", &direct), 0);
    ASSERT_EQ(statsafely("/", &here), 0);
    EXPECT_EQ(here.st_ino, direct.st_ino);
    EXPECT_EQ(here.st_dev, direct.st_dev);
    EXPECT_TRUE(S_ISDIR(here.st_mode));
    ASSERT_EQ(lstatsafely("/", &here), 0);
    EXPECT_EQ(here.st_ino, direct.st_ino);
    char link[16];
    errno = 0;
    EXPECT_EQ(doinchild(doreadlink, "/", link, sizeof link), -1);
    EXPECT_EQ(errno, EINVAL);
    char root[] = "/";
    EXPECT_EQ(Readlink(root), root);
    guarded_calls_ahead({stat_call("/")});
    guarded_calls_done();
    EXPECT_EQ(Cpid, 0);
    // Only "/" itself: a path below it goes to the child.
    ASSERT_EQ(statsafely("/proc/self", &here), 0);
    EXPECT_GT(Cpid, 1);
    childx();
    Fblock = 1;
    testing::internal::CaptureStderr();
    EXPECT_NE(statsafely("/", &here), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vrix: avoiding stat(/): -b was specified.\n");
    EXPECT_EQ(Cpid, 0);
}

TEST_F(GuardedTest, BlockAvoidanceFailsStatsAndLeavesPathsUnresolved) {
    Fblock = 1;
    struct stat sb {};
    char path[] = "/a\033b";
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(statsafely(path, &sb), 1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(lstatsafely("/x", &sb), 1);
    EXPECT_EQ(Readlink(path), path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vrix: avoiding stat(/a^[b): -b was specified.\n"
              "vrix: avoiding stat(/x): -b was specified.\n"
              "vrix: avoiding readlink(/a^[b): -b was specified.\n");
    Fwarn = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(statsafely(path, &sb), 1);
    EXPECT_EQ(Readlink(path), path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Cpid, 0);
}

// Calls made ahead are answered in one exchange and kept: with the child
// gone, the same calls still give what the child answered, a link is
// resolved through them, and once they are done the child is asked again.
TEST_F(GuardedTest, CallsMadeAheadAreKeptUntilDone) {
    TempDir d;
    touch(d.file("f"));
    ASSERT_EQ(symlink("f", d.file("l").c_str()), 0);
    const std::string f = d.file("f"), l = d.file("l"), missing = d.file("missing");
    std::vector<GuardedCall> ahead{stat_call(f.c_str()), stat_call(missing.c_str())};
    readlink_calls(l.c_str(), &ahead);
    ASSERT_GE(ahead.size(), 3u);
    EXPECT_EQ(ahead.back().path, l);
    guarded_calls_ahead(ahead);
    pid_t child = Cpid;
    ASSERT_GT(child, 1);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);

    struct stat direct {
    }, kept{};
    ASSERT_EQ(stat(f.c_str(), &direct), 0);
    ASSERT_EQ(statsafely(f.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, direct.st_ino);
    EXPECT_EQ(kept.st_dev, direct.st_dev);
    errno = 0;
    EXPECT_NE(statsafely(missing.c_str(), &kept), 0);
    EXPECT_EQ(errno, ENOENT);
    // A call not made ahead goes to the child, which is gone.
    errno = 0;
    EXPECT_NE(lstatsafely(f.c_str(), &kept), 0);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(Cpid, 0);
    // The link's components were read ahead (what follows, in a new child).
    std::string link = l;
    char* resolved = Readlink(link.data());
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(std::string(resolved), f);
    if (resolved != link.data()) std::free(resolved);

    guarded_calls_done();
    ASSERT_GT(Cpid, 1);
    ASSERT_EQ(kill(Cpid, SIGKILL), 0);
    ASSERT_EQ(waitpid(Cpid, nullptr, 0), Cpid);
    errno = 0;
    EXPECT_NE(statsafely(f.c_str(), &kept), 0);  // no longer kept: asked of the child
    EXPECT_EQ(errno, ECHILD);
}

// A call ahead that does not return within the time limit is kept as timed
// out, and the calls after it are left to be asked one by one.
TEST_F(GuardedTest, ACallAheadThatDoesNotReturnIsKeptAsTimedOut) {
    TmLimit = 2;
    TempDir d;
    touch(d.file("f"));
    struct stat sb {};
    pid_t stuck = stopped_child();
    ASSERT_GT(stuck, 1);
    guarded_calls_ahead({stat_call(kDir), stat_call(d.file("f").c_str())});
    EXPECT_EQ(Cpid, 0);
    EXPECT_TRUE(reaped(stuck));
    errno = 0;
    EXPECT_NE(statsafely(kDir, &sb), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(Cpid, 0);  // answered at once, as kept
    EXPECT_EQ(statsafely(d.file("f").c_str(), &sb), 0);
    EXPECT_GT(Cpid, 1);
    guarded_calls_done();
    EXPECT_EQ(statsafely(kDir, &sb), 0);
    EXPECT_EQ(signal(SIGALRM, SIG_DFL), SIG_DFL);
}

// -O and -b make nothing ahead.
TEST_F(GuardedTest, NoCallsAheadInProcessOrWithBlockAvoidance) {
    for (int* flag : {&Fovhd, &Fblock}) {
        *flag = 1;
        guarded_calls_ahead({stat_call(kDir)});
        EXPECT_EQ(Cpid, 0);
        guarded_calls_done();
        *flag = 0;
    }
}

// Reads `dir` with readdirsafely: name -> (error, device, inode, mode).
using Listing = std::map<std::string, std::tuple<int, dev_t, ino_t, mode_t>>;
int read_dir(const std::string& dir, Listing* out) {
    out->clear();
    return readdirsafely(
        dir.c_str(),
        [&](const char* name, int err, const struct stat& sb) {
            (*out)[name] = {err, err ? 0 : sb.st_dev, err ? 0 : sb.st_ino, err ? 0 : sb.st_mode};
        },
        nullptr);
}

// Directory reads, in the child and in-process (-O): every entry with the
// status lstat gives, over replies of many entries each.
TEST_F(GuardedTest, DirectoryReadsGiveEveryEntryWithItsLstat) {
    TempDir d;
    std::string dir = d.file("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    Listing want;
    // Names long enough that the entries fill several replies.
    for (int i = 0; i < 1500; i++) touch(dir + "/" + std::string(200, 'a') + std::to_string(i));
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub", (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    DIR* dp = opendir(dir.c_str());
    ASSERT_NE(dp, nullptr);
    while (dirent* e = readdir(dp)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        struct stat sb {};
        ASSERT_EQ(lstat((dir + "/" + e->d_name).c_str(), &sb), 0);
        want[e->d_name] = {0, sb.st_dev, sb.st_ino, sb.st_mode};
    }
    closedir(dp);
    ASSERT_EQ(want.size(), 1503u);
    for (int in_process : {0, 1}) {
        SCOPED_TRACE(in_process ? "-O" : "child");
        childx();
        Fovhd = in_process;
        Listing got;
        ASSERT_EQ(read_dir(dir, &got), 0);
        EXPECT_EQ(got, want);
        pid_t child = Cpid;
        EXPECT_EQ(read_dir(dir + "/sub", &got), 0);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(Cpid, child);  // one child serves every read
        EXPECT_EQ(child == 0, in_process == 1);
    }
}

TEST_F(GuardedTest, DirectoryReadsThatCannotBeMade) {
    TempDir d;
    touch(d.file("f"));
    ASSERT_EQ(mkdir(d.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub", d.file("link").c_str()), 0);
    std::string deep(5000, 'x');
    struct Case {
        std::string dir;
        int block;
        int err;
    } cases[] = {
        {d.file("missing"), 0, ENOENT}, {d.file("f"), 0, ENOTDIR},
        {d.file("link"), 0, ENOTDIR},  // a symbolic link is not followed
        {"/" + deep, 0, ENAMETOOLONG},  {d.file("sub"), 1, EAGAIN},  // -b
    };
    for (int in_process : {0, 1})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.dir.substr(0, 80) + (in_process ? " -O" : ""));
            Fovhd = in_process;
            Fblock = c.block;
            Listing got;
            errno = 0;
            EXPECT_EQ(read_dir(c.dir, &got), -1);
            EXPECT_EQ(errno, c.err);
            EXPECT_TRUE(got.empty());
            Fblock = 0;
        }
}

TEST_F(GuardedTest, ADirectoryReadThatDoesNotAnswerTimesOut) {
    TmLimit = 2;
    TempDir d;
    touch(d.file("f"));
    struct stat sb {};
    pid_t stuck = stopped_child();
    ASSERT_GT(stuck, 1);
    std::string name = "not set";
    int calls = 0;
    errno = 0;
    EXPECT_EQ(readdirsafely(
                  d.path().c_str(), [&](const char*, int, const struct stat&) { calls++; }, &name),
              -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(name, "");  // no entry's lstat was under way
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(Cpid, 0);
    EXPECT_TRUE(reaped(stuck));
    Listing got;
    EXPECT_EQ(read_dir(d.path(), &got), 0);  // a new child
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(signal(SIGALRM, SIG_DFL), SIG_DFL);
}

TEST_F(GuardedTest, OversizedResultBufferIsFatal) {
    char buf[2048];
    EXPECT_EXIT(doinchild(dostat, kDir, buf, 2000), testing::ExitedWithCode(1),
                "vrix: doinchild error; response buffer too large: 2000");
}

TEST_F(GuardedTest, ReadabilityWarnsOnlyWhenAsked) {
    EXPECT_EQ(is_readable("/", 1), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(is_readable("/nonexistent-for-test", 0), 0);
    EXPECT_EQ(is_readable("/nonexistent-for-test", 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vrix: WARNING: access /nonexistent-for-test: No such file or directory\n");
}

class ReadlinkTest : public GuardedTest {
protected:
    TempDir d;
    std::string resolve(const std::string& p, std::string* err = nullptr) {
        std::string copy = p;
        testing::internal::CaptureStderr();
        char* r = Readlink(copy.data());
        std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        if (!r) return "(null)";
        std::string out = r;
        if (r != copy.data()) std::free(r);
        return out;
    }
};

TEST_F(ReadlinkTest, ResolvesRelativeAndAbsoluteLinksComponentByComponent) {
    ASSERT_EQ(mkdir(d.file("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(d.file("z").c_str(), 0755), 0);
    ASSERT_EQ(symlink("z", d.file("a/b").c_str()), 0);
    ASSERT_EQ(symlink("/x", d.file("a/c").c_str()), 0);
    ASSERT_EQ(symlink(d.file("z").c_str(), d.file("abs").c_str()), 0);
    ASSERT_EQ(symlink("self", d.file("self").c_str()), 0);
    EXPECT_EQ(resolve(d.file("a")), d.file("a"));
    EXPECT_EQ(resolve(d.file("a/b")), d.file("a/z"));
    EXPECT_EQ(resolve(d.file("a/c")), "/x");
    EXPECT_EQ(resolve(d.file("abs/q")), d.file("z/q"));  // later components are kept
    EXPECT_EQ(resolve(d.file("self")), d.file("self"));

    std::string plain = d.file("a");
    char* same = Readlink(plain.data());
    EXPECT_EQ(same, plain.data());  // nothing resolved: the argument itself
}

TEST_F(ReadlinkTest, LinkLoopsAndLongPathsFail) {
    ASSERT_EQ(symlink("l2", d.file("l1").c_str()), 0);
    ASSERT_EQ(symlink("l1", d.file("l2").c_str()), 0);
    std::string err;
    EXPECT_EQ(resolve(d.file("l1"), &err), "(null)");
    EXPECT_EQ(err,
              "vrix: too many (> 32) symbolic links in readlink() path: " + d.file("l1") + "\n");

    std::string first(1100, 'x');
    EXPECT_EQ(resolve("/" + first, &err), "(null)");
    EXPECT_EQ(err, "vrix: readlink() path too long: /" + first + "\n");
    std::string many;
    for (int i = 0; i < 120; i++) many += "/abcdefghi";
    EXPECT_EQ(resolve(many, &err), "(null)");
    EXPECT_EQ(err, "vrix: readlink() path too long: " + many + "\n");

    // A failure leaves no state behind: the next resolution starts afresh.
    EXPECT_EQ(resolve(d.file("l1") + "x", &err), d.file("l1x"));
    EXPECT_EQ(err, "");
}

}  // namespace

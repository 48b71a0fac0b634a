// Guarded calls: the child's requests and responses, its reuse, time-outs,
// a dead child, -O, -b, and symbolic-link resolution.
#include "sys/guarded.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "support/run.h"

namespace {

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

TEST_F(GuardedTest, AChildThatDoesNotAnswerTimesOutAndIsReplaced) {
    TmLimit = 2;
    struct stat sb {};
    ASSERT_EQ(statsafely("/", &sb), 0);
    pid_t stuck = Cpid;
    ASSERT_EQ(kill(stuck, SIGSTOP), 0);
    errno = 0;
    testing::internal::CaptureStderr();
    EXPECT_NE(statsafely("/", &sb), 0);
    int e = errno;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, ETIMEDOUT);
    EXPECT_EQ(err, "");  // the third attempt's SIGKILL ends even a stopped child
    EXPECT_EQ(Cpid, 0);
    EXPECT_TRUE(reaped(stuck));
    ASSERT_EQ(statsafely("/", &sb), 0);
    EXPECT_NE(Cpid, stuck);
    EXPECT_EQ(signal(SIGALRM, SIG_DFL), SIG_DFL);  // no handler left behind
}

TEST_F(GuardedTest, ADeadChildFailsOneCallWithEchild) {
    struct stat sb {};
    ASSERT_EQ(statsafely("/", &sb), 0);
    pid_t dead = Cpid;
    ASSERT_EQ(kill(dead, SIGKILL), 0);
    usleep(100000);
    errno = 0;
    EXPECT_NE(statsafely("/", &sb), 0);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(Cpid, 0);
    EXPECT_TRUE(reaped(dead));
    EXPECT_EQ(statsafely("/", &sb), 0);
}

TEST_F(GuardedTest, InProcessCallsMakeNoChild) {
    Fovhd = 1;
    struct stat sb {};
    EXPECT_EQ(statsafely("/", &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    errno = 0;
    EXPECT_NE(lstatsafely("/nonexistent-path-for-test", &sb), 0);
    EXPECT_EQ(errno, ENOENT);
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

TEST_F(GuardedTest, OversizedResultBufferIsFatal) {
    char buf[2048];
    EXPECT_EXIT(doinchild(dostat, "/", buf, 2000), testing::ExitedWithCode(1),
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

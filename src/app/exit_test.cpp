// Exit, the alarm handler and the format copies of the run driver.
#include <gtest/gtest.h>
#include <signal.h>

#include "app/driver.h"
#include "app/settings.h"
#include "devices/dcache.h"
#include "sys/guarded.h"

namespace {

class ExitTest : public ::testing::Test {
protected:
    void SetUp() override {
        static char pn[] = "vrix";
        static char path[] = "/home/u/.vrix_h";
        Pn = pn;
        DCpath[0] = path;
        DCpathX = 0;
        Fwarn = 0;
        DCrebuilt = 0;
    }
};

TEST_F(ExitTest, AnnouncesARewrittenDeviceCacheFile) {
    DCrebuilt = 1;
    EXPECT_EXIT(Exit(3), ::testing::ExitedWithCode(3),
                "^vrix: WARNING: /home/u/\\.vrix_h was updated\\.\n$");
}

TEST_F(ExitTest, IsSilentWithoutARewriteOrWithWarningsOff) {
    EXPECT_EXIT(Exit(0), ::testing::ExitedWithCode(0), "^$");
    DCrebuilt = 1;
    Fwarn = 1;
    EXPECT_EXIT(Exit(1), ::testing::ExitedWithCode(1), "^$");
}

TEST_F(ExitTest, FlushesBufferedStandardOutput) {
    EXPECT_EXIT(
        {
            // Standard output goes to standard error here so that the death
            // test can see it.
            dup2(2, 1);
            fputs("listing", stdout);
            Exit(0);
        },
        ::testing::ExitedWithCode(0), "^listing$");
}

TEST(HandleInt, ReturnsToTheRecoveryPointWithOne) {
    struct sigaction sa {}, old{};
    sa.sa_handler = handleint;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    volatile int returns = 0;
    int v = sigsetjmp(Jmp_buf, 1);
    returns = returns + 1;
    if (v == 0) raise(SIGALRM);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(returns, 2);
    // The signal mask was restored: SIGALRM is not left blocked.
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGALRM));
}

TEST(SvFmtStr, MakesAnIndependentCopy) {
    char text[] = "0t%llu";
    char* copy = sv_fmt_str(text);
    text[0] = 'x';
    EXPECT_STREQ(copy, "0t%llu");
    free(copy);
}

}  // namespace

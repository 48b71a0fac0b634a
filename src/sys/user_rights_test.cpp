// Acting with the real user's rights, in a forked process whose real user
// is an ordinary one and whose effective and saved user IDs are root's: the
// state of a program installed set-user-ID root.
#include "sys/user_rights.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "app/settings.h"
#include "support/run.h"

namespace {

constexpr uid_t kNobody = 65534;

// Runs `body` in a child with real user kNobody and root's effective and
// saved user IDs (and, with `group`, the same for the group IDs). Returns
// the child's exit status: 0 when every check held.
int as_setuid_root(const std::function<int()>& body, bool group = false) {
    pid_t pid = fork();
    if (pid == 0) {
        if ((group && setresgid(kNobody, 0, 0) != 0) || setresuid(kNobody, 0, 0) != 0) _exit(1);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In the child: a check that fails is reported on standard error and ends
// the body with status 1.
#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                     \
        }                                                                                 \
    } while (0)

class UserRights : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to take another real user";
        chmod(dir_.path().c_str(), 0755);
        std::ofstream(secret_) << "s\n";
        chmod(secret_.c_str(), 0600);
        std::ofstream(public_) << "p\n";
        chmod(public_.c_str(), 0644);
        mkdir(own_.c_str(), 0755);
        ASSERT_EQ(chown(own_.c_str(), kNobody, kNobody), 0);
        mkdir(hidden_.c_str(), 0700);
        std::ofstream(hidden_ + "/x") << "x\n";
    }
    TempDir dir_;
    std::string secret_ = dir_.file("secret"), public_ = dir_.file("public"),
                own_ = dir_.file("own"), hidden_ = dir_.file("hidden");
};

TEST_F(UserRights, FilesAreOpenedCreatedAndRemovedAsTheRealUser) {
    EXPECT_FALSE(holds_privilege());
    int failed = as_setuid_root([&] {
        CHECK(holds_privilege());
        CHECK(open_as_user(secret_.c_str(), O_RDONLY) < 0 && errno == EACCES);
        int fd = open_as_user(public_.c_str(), O_RDONLY);
        CHECK(fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC));
        char c = 0;
        CHECK(read(fd, &c, 1) == 1 && c == 'p');
        close(fd);
        // Created only where the user may write, and the user's.
        std::string made = dir_.file("made"), mine = own_ + "/made";
        CHECK(open_as_user(made.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600) < 0 && errno == EACCES);
        CHECK(access(made.c_str(), F_OK) != 0);
        fd = open_as_user(mine.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        struct stat sb {};
        CHECK(fd >= 0 && fstat(fd, &sb) == 0 && sb.st_uid == kNobody && sb.st_gid == 0);
        close(fd);
        CHECK(unlink_as_user(public_.c_str()) != 0 && errno == EACCES);
        CHECK(access(public_.c_str(), F_OK) == 0);
        CHECK(unlink_as_user(mine.c_str()) == 0 && access(mine.c_str(), F_OK) != 0);
        struct stat hs;
        CHECK(lstat_as_user((hidden_ + "/x").c_str(), &hs) != 0 && errno == EACCES);
        // The privilege is still there for what needs it.
        fd = open(secret_.c_str(), O_RDONLY);
        CHECK(fd >= 0);
        close(fd);
        return 0;
    });
    EXPECT_EQ(failed, 0);
}

TEST_F(UserRights, AnOpenThatHangsTimesOut) {
    std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    int failed = as_setuid_root([&] {
        TmLimit = 2;
        auto start = std::chrono::steady_clock::now();
        // No writer ever comes: the open would wait for ever.
        CHECK(open_as_user(fifo.c_str(), O_RDONLY) < 0 && errno == ETIMEDOUT);
        CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(10));
        return 0;
    });
    EXPECT_EQ(failed, 0);
}

TEST_F(UserRights, FileSystemRightsAreTakenAndGivenBack) {
    std::string x = hidden_ + "/x";
    int failed = as_setuid_root([&] {
        struct stat sb {};
        CHECK(stat(x.c_str(), &sb) == 0);
        user_fs_rights(true);
        bool hidden = stat(x.c_str(), &sb) != 0 && errno == EACCES;
        user_fs_rights(false);
        CHECK(hidden);
        CHECK(stat(x.c_str(), &sb) == 0);
        return 0;
    });
    EXPECT_EQ(failed, 0);
}

TEST_F(UserRights, PrivilegeGivenUpForGoodCannotBeTakenBack) {
    int failed = as_setuid_root(
        [&] {
            drop_privileges_for_good();
            uid_t r, e, s;
            gid_t gr, ge, gs;
            CHECK(getresuid(&r, &e, &s) == 0 && r == kNobody && e == kNobody && s == kNobody);
            CHECK(getresgid(&gr, &ge, &gs) == 0 && gr == kNobody && ge == kNobody && gs == kNobody);
            CHECK(!holds_privilege());
            CHECK(setresuid(0, 0, 0) != 0 && setresgid(0, 0, 0) != 0);
            CHECK(open(secret_.c_str(), O_RDONLY) < 0 && errno == EACCES);
            return 0;
        },
        true);
    EXPECT_EQ(failed, 0);
}

}  // namespace

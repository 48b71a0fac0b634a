#include "output/users.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "app/settings.h"
#include "output/fields.h"
#include "records/records.h"
#include "support/run.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class UserNames : public ::testing::Test {
protected:
    void SetUp() override {
        Pn = const_cast<char*>("vrix");
        Futol = 1;
        Fwarn = 0;
        CkPasswd = 0;
    }
    void TearDown() override {
        Futol = 1;
        Fwarn = 0;
    }
};

TEST_F(UserNames, NumbersWithDashL) {
    Futol = 0;
    int ty = -1;
    EXPECT_STREQ(printuid(0, &ty), "       0");
    EXPECT_EQ(ty, 1);
    EXPECT_STREQ(printuid(1000, nullptr), "    1000");
    EXPECT_STREQ(printuid(123456789, &ty), "12345678");  // cut to 8 characters
    EXPECT_STREQ(printuid(4294967295u, &ty), "42949672");
}

TEST_F(UserNames, LoginNamesAreCached) {
    struct passwd* pw = getpwuid(0);
    if (!pw) GTEST_SKIP() << "no password entry for user ID 0";
    std::string login(pw->pw_name, 0, 16);
    int ty = -1;
    CkPasswd = 1;  // the first call of a repeat cycle checks the file as well
    char* first = printuid(0, &ty);
    EXPECT_EQ(std::string(first), login);
    EXPECT_EQ(ty, 0);
    ty = -1;
    EXPECT_EQ(printuid(0, &ty), first);  // the cached entry
    EXPECT_EQ(ty, 0);
    CkPasswd = 1;  // an unchanged password file keeps the cache
    EXPECT_EQ(printuid(0, nullptr), first);
    EXPECT_EQ(CkPasswd, 0);
}

TEST_F(UserNames, EveryPasswordEntryIsFoundAgainInTheCache) {
    EXPECT_EQ(ucache_bucket(0), 0);
    EXPECT_EQ(ucache_bucket(121), 0);
    EXPECT_EQ(ucache_bucket(1000), 693);
    // Every user ID of the database, each looked up twice: chains that hold
    // several entries must give each its own name.
    std::map<uint32_t, std::string> expected;
    setpwent();
    while (struct passwd* pw = getpwent()) expected.emplace(pw->pw_uid, "");
    endpwent();
    if (expected.empty()) GTEST_SKIP() << "empty password database";
    for (auto& [uid, login] : expected) login = std::string(getpwuid(uid)->pw_name).substr(0, 16);
    for (int round = 0; round < 2; ++round)
        for (const auto& [uid, login] : expected)
            EXPECT_EQ(std::string(printuid(uid, nullptr)), login) << uid;
}

TEST_F(UserNames, MissingEntryWarnsAtEveryLookup) {
    const uint32_t nobody = 3999999999u;
    if (getpwuid(nobody)) GTEST_SKIP() << "user ID has a password entry here";
    int ty = -1;
    CaptureStderr();
    EXPECT_STREQ(printuid(nobody, &ty), "39999999");
    EXPECT_EQ(ty, 1);
    printuid(nobody, nullptr);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err,
              "vrix: no pwd entry for UID 3999999999\n"
              "vrix: no pwd entry for UID 3999999999\n");

    Fwarn = 1;
    CaptureStderr();
    EXPECT_STREQ(printuid(nobody, nullptr), "39999999");
    EXPECT_EQ(GetCapturedStderr(), "");
}

// Repeat mode: a changed password file makes the next cycle look names up
// again. The test runs in a child with its own mount namespace, where a
// temporary file is bind-mounted over /etc/passwd.
int passwd_change_child(const std::string& file) {
    auto write_passwd = [&](const char* login, time_t mtime) {
        FILE* f = fopen(file.c_str(), "w");  // rewritten in place: the bind keeps the inode
        if (!f) return false;
        fprintf(f, "root:x:0:0:root:/root:/bin/sh\n%s:x:4000:4000::/:/bin/sh\n", login);
        fclose(f);
        struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
        return utimes(file.c_str(), times) == 0;
    };
    if (!write_passwd("alpha", 1000000000)) return 10;
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount(file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return 77;
    CkPasswd = 1;
    if (std::string(printuid(4000, nullptr)) != "alpha") return 11;
    CkPasswd = 1;  // unchanged file: the cached name stays
    if (std::string(printuid(4000, nullptr)) != "alpha") return 12;
    if (!write_passwd("beta", 1000000100)) return 10;                // a new modification time
    if (std::string(printuid(4000, nullptr)) != "alpha") return 13;  // not checked: cached
    CkPasswd = 1;
    if (std::string(printuid(4000, nullptr)) != "beta") return 14;
    sleep(1);  // whole seconds: let the status-change time move on
    if (!write_passwd("gamma", 1000000100)) return 10;  // the same modification time
    CkPasswd = 1;
    if (std::string(printuid(4000, nullptr)) != "gamma") return 15;
    return 0;
}

// A login name with a control byte: the cache keeps it as it is, and the L
// field of the field output writes it in printable form, as the USER column
// does, so that it cannot act on a terminal or break the field stream.
int hostile_login_child(const std::string& file) {
    FILE* f = fopen(file.c_str(), "w");
    if (!f) return 10;
    fprintf(f, "root:x:0:0:root:/root:/bin/sh\nev\x1bil:x:4001:4001::/:/bin/sh\n");
    fclose(f);
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount(file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return 77;
    if (std::string(printuid(4001, nullptr)) != "ev\x1bil") return 11;
    int help = 0;
    if (enter_fields("L", &help) != 0) return 12;
    FieldSel[FLD_PID].selected = 1;
    Selall = 1;
    lfile lf{};
    lf.sel_kinds = SEL_BY_NAME;
    lf.tcp_kind = -1;
    lproc lp{};
    lp.pid = 7;
    lp.uid = 4001;
    lp.state = LP_SELECTED;
    lp.files = &lf;
    Lp = &lp;
    testing::internal::CaptureStdout();
    print_proc_fields();
    if (testing::internal::GetCapturedStdout() != "p7\nLev^[il\n") return 13;
    return 0;
}

// Runs `child` in a child process with the path of a password file to write
// in a fresh temporary directory; returns its exit code, -1 when it did not
// exit normally.
int exit_code_of(int (*child)(const std::string&)) {
    TempDir dir;
    pid_t pid = fork();
    if (pid == 0) _exit(child(dir.file("passwd")));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(UserNames, LoginNamesAreWrittenPrintableInFields) {
    int code = exit_code_of(hostile_login_child);
    if (code == 77) GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ(code, 0) << "failed step (see hostile_login_child)";
}

TEST_F(UserNames, ChangedPasswordFileFlushesTheCache) {
    int code = exit_code_of(passwd_change_child);
    if (code == 77) GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ(code, 0) << "failed step (see passwd_change_child)";
}

}  // namespace

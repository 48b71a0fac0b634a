// The device cache under privilege: a copy of vrix installed set-user-ID
// root or set-group-ID and run by an ordinary user created for the test
// honours or ignores the user's paths as the trust rule says, and never
// writes a file of the user's choosing with its privilege.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/run.h"

namespace {

// Names of this test process's own: ctest runs the cases of this file as
// separate processes at the same time.
const std::string kUserName = "vrixdc" + std::to_string(getpid());
const std::string kGroupName = "vrixdg" + std::to_string(getpid());
// The pointers stay good for the whole run: the strings are constants of this file, initialised
// before them in order of definition.
const char* const kUser = kUserName.c_str();
const char* const kGroup = kGroupName.c_str();

// The host name up to its first dot, so "a.b.c" gives "a". A name without a dot, or one that
// starts with a dot, is kept whole. The zeroed buffer is one byte longer than the length passed,
// so the text is terminated even when the name is cut.
std::string short_host() {
    char host[1025] = {};
    gethostname(host, 1024);
    std::string h(host);
    if (!h.empty() && h[0] != '.') h = h.substr(0, h.find('.'));
    return h;
}

// The group lasts for the whole suite, while each test gets a new user, home and binary directory.
// A test calls install() first, then hands the path it returns to as_user().
class PrivilegedCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        run_program({"/usr/sbin/groupadd", kGroup});
    }
    static void TearDownTestSuite() {
        if (geteuid() != 0) return;
        run_program({"/usr/sbin/userdel", "-f", kUser});
        run_program({"/usr/sbin/groupdel", kGroup});
    }

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user and a privileged binary";
        // The ordinary user must be able to pass through this directory to reach both the home and
        // the binary.
        chmod(dir.path().c_str(), 0755);
        home = dir.file("home");
        bindir = dir.file("bin");
        std::filesystem::create_directory(home);
        std::filesystem::create_directory(bindir);
        chmod(bindir.c_str(), 0755);
        // -M because the home directory is made above; -U makes a group with the user's name,
        // which as_user() passes to --regid.
        RunResult r = run_program(
            {"/usr/sbin/useradd", "-M", "-U", "-d", home, "-s", "/bin/sh", kUser});
        ASSERT_EQ(r.status, 0) << r.err;
        const passwd* pw = getpwnam(kUser);
        ASSERT_NE(pw, nullptr);
        // Copied out at once, since getpwnam returns a pointer to storage that later lookups may
        // overwrite.
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
        personal = home + "/.vrix_" + short_host();
    }
    // Also runs after a skipped SetUp, hence the second check for root. The results are ignored,
    // as userdel may already have removed the user's group.
    void TearDown() override {
        if (geteuid() == 0) {
            run_program({"/usr/sbin/userdel", "-f", kUser});
            run_program({"/usr/sbin/groupdel", kUser});
        }
    }

    // Installs a copy of vrix with the given owner, group and mode.
    std::string install(const char* group_name, mode_t mode) {
        std::string bin = bindir + "/vrix";
        std::filesystem::copy_file(VRIX_BIN, bin, std::filesystem::copy_options::overwrite_existing);
        const struct group* gr = getgrnam(group_name);
        EXPECT_NE(gr, nullptr);
        // The owner goes before the mode: chown clears the set-ID bits of an executable, so the
        // other order would install an unprivileged copy.
        EXPECT_EQ(chown(bin.c_str(), 0, gr ? gr->gr_gid : 0), 0);
        EXPECT_EQ(chmod(bin.c_str(), mode), 0);
        return bin;
    }

    // setpriv changes the IDs and drops the supplementary groups before it executes `bin`, so any
    // privilege the program then has comes from the file's own set-ID bits, and its real IDs are
    // the user's.
    RunResult as_user(const std::string& bin, std::vector<std::string> args,
                      const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv{"/usr/bin/setpriv", std::string("--reuid=") + kUser,
                                      std::string("--regid=") + kUser, "--clear-groups", "--", bin};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, env);
    }

    TempDir dir;
    std::string home, bindir, personal;
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(PrivilegedCache, SetuidRootAcceptsOnlyTheSafeLetters) {
    std::string bin = install("root", 04755);
    for (const char* arg : {"-Db", "-Du", "-Dr/tmp/x"}) {
        SCOPED_TRACE(arg);
        RunResult r = as_user(bin, {arg});
        EXPECT_EQ(r.status, 1);
        // `arg + 2` skips "-D": for "-Dr/tmp/x" the message must end in "r/tmp/x".
        EXPECT_NE(r.err.find(std::string("vrix: -D option restricted to root: ") + (arg + 2) + "\n"),
                  std::string::npos)
            << r.err;
    }
    RunResult r = as_user(bin, {"-Di", "-p", "1"});
    EXPECT_EQ(r.err.find("restricted"), std::string::npos) << r.err;
}

TEST_F(PrivilegedCache, SetuidRootIgnoresEnvironmentPathsAndGivesTheFileToTheUser) {
    std::string bin = install("root", 04755);
    std::string chosen = home + "/chosen";
    RunResult r = as_user(bin, {"-p", "1"},
                          {"VRIXDEVCACHE=" + chosen, "VRIXPERSDCPATH=../../etc"});
    EXPECT_NE(r.err.find("vrix: WARNING: ignoring environment: VRIXDEVCACHE=" + chosen + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("vrix: WARNING: ignoring environment: VRIXPERSDCPATH../../etc\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(chosen));
    struct stat sb{};
    ASSERT_EQ(stat(personal.c_str(), &sb), 0) << r.err;
    EXPECT_EQ(sb.st_uid, uid);
    EXPECT_EQ(sb.st_gid, gid);
    // The mask keeps the set-ID and sticky bits in the comparison, so none of them may be set
    // either.
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
}

TEST_F(PrivilegedCache, SymlinkInPlaceOfTheCacheIsReplacedNotFollowed) {
    std::string bin = install("root", 04755);
    std::string victim = dir.file("victim");
    ASSERT_EQ(system(("echo keep > " + victim).c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), personal.c_str()), 0);
    as_user(bin, {"-p", "1"});
    RunResult cat = run_program({"/bin/cat", victim});
    EXPECT_EQ(cat.out, "keep\n");
    struct stat sb{};
    // lstat, because stat would follow a link left in place and find the victim, itself a regular
    // file.
    ASSERT_EQ(lstat(personal.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
}

TEST_F(PrivilegedCache, SetgidWritesOnlyWithTheUsersOwnGroup) {
    std::string bin = install(kGroup, 02755);
    std::string chosen = home + "/chosen";
    // -D paths are honoured for reading; the file written carries the
    // user's own group, never the privileged one.
    RunResult r = as_user(bin, {"-Du" + chosen, "-p", "1"}, {"VRIXDEVCACHE=" + home + "/env"});
    struct stat sb{};
    const struct group* gr = getgrnam(kGroup);
    ASSERT_NE(gr, nullptr);
    // Not every one of these files need exist, so only those found are checked; the last
    // expectation makes sure that at least `chosen` was.
    for (const std::string& p : {chosen, home + "/env", personal}) {
        if (stat(p.c_str(), &sb) == 0) {
            SCOPED_TRACE(p);
            EXPECT_EQ(sb.st_uid, uid);
            EXPECT_NE(sb.st_gid, gr->gr_gid);
        }
    }
    EXPECT_TRUE(std::filesystem::exists(chosen)) << r.err;
}

}  // namespace

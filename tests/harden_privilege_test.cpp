// Privilege: a copy of vrix installed set-group-ID opens a memory file the
// user names with the user's own group only, and one installed set-user-ID
// root and run by an ordinary user lists only that user's processes, even
// when a selection names others.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/run.h"

namespace {

// Names of this process's own: ctest runs the cases side by side.
const std::string kUser = "vrixhu" + std::to_string(getpid());
const std::string kGroup = "vrixhg" + std::to_string(getpid());

class Privilege : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() == 0) run_program({"/usr/sbin/groupadd", kGroup});
    }
    static void TearDownTestSuite() {
        if (geteuid() == 0) run_program({"/usr/sbin/groupdel", kGroup});
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user and a privileged binary";
        chmod(dir_.path().c_str(), 0755);
        RunResult r = run_program({"/usr/sbin/useradd", "-M", "-U", "-d", dir_.path(), kUser});
        ASSERT_EQ(r.status, 0) << r.err;
        const passwd* pw = getpwnam(kUser.c_str());
        ASSERT_NE(pw, nullptr);
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        const group* gr = getgrnam(kGroup.c_str());
        ASSERT_NE(gr, nullptr);
        privileged_gid_ = gr->gr_gid;
    }
    void TearDown() override {
        if (geteuid() != 0) return;
        run_program({"/usr/sbin/userdel", "-f", kUser});
        run_program({"/usr/sbin/groupdel", kUser});
    }
    // A copy of `program` owned by root and `gid` with `mode`.
    std::string install(const std::string& program, gid_t gid, mode_t mode) {
        std::string bin = dir_.file(std::filesystem::path(program).filename());
        std::filesystem::copy_file(program, bin, std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(chown(bin.c_str(), 0, gid), 0);
        EXPECT_EQ(chmod(bin.c_str(), mode), 0);
        return bin;
    }
    // A copy of vrix installed so, once a copy of id installed the same way
    // showed that the set-ID bits take effect here.
    std::string install_vrix(gid_t gid, mode_t mode) {
        std::string id = install("/usr/bin/id", gid, mode);
        RunResult r = as_user(id, {(mode & S_ISUID) ? "-u" : "-g"});
        std::string want = std::to_string((mode & S_ISUID) ? 0 : gid) + "\n";
        if (r.out != want) return "";
        return install(VRIX_BIN, gid, mode);
    }
    // A copy of a small kernel image owned by root and `gid`, mode 0640.
    std::string image(const std::string& name, gid_t gid) {
        std::string path = dir_.file(name);
        std::filesystem::copy_file(
            std::string(VRIX_SOURCE_DIR) + "/tests/fuzz-corpus/image/process.img", path,
            std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(chown(path.c_str(), 0, gid), 0);
        EXPECT_EQ(chmod(path.c_str(), 0640), 0);
        return path;
    }
    RunResult as_user(const std::string& bin, std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/setpriv",
                                      "--reuid=" + kUser,
                                      "--regid=" + kUser,
                                      "--clear-groups",
                                      "--",
                                      bin};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    }
    TempDir dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0, privileged_gid_ = 0;
};

TEST_F(Privilege, SetgidReadsTheNamedMemoryFileWithTheUsersOwnGroup) {
    std::string bin = install_vrix(privileged_gid_, 02755);
    if (bin.empty()) GTEST_SKIP() << "set-ID bits have no effect here";
    // Readable by the privileged group only: the group is given up before
    // the file is opened, so the user cannot read it through vrix.
    std::string privileged = image("privileged.img", privileged_gid_);
    RunResult r = as_user(bin, {"-m", privileged, "-w"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("vrix: kvm_open (namelist="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("core = " + privileged + "): Permission denied\n"), std::string::npos)
        << r.err;
    // Readable by the user's own group: opened and read.
    std::string own = image("own.img", gid_);
    r = as_user(bin, {"-m", own, "-w"});
    // In a sanitizer build the leak checker cannot run in a set-ID process
    // and fails the exit; the listing itself is what counts.
    if (r.err.find("LeakSanitizer has encountered a fatal error") == std::string::npos) {
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(r.err.find("kvm_open"), std::string::npos) << r.err;
}

TEST_F(Privilege, SetuidRootListsOnlyTheUsersOwnProcesses) {
    std::string bin = install_vrix(0, 04755);
    if (bin.empty()) GTEST_SKIP() << "set-ID bits have no effect here";
    // The whole listing, while the user has a process of its own (vrix
    // does not list itself): every process set is the user's.
    RunResult r = as_user(
        "/bin/sh",
        {"-c", "/bin/sleep 60 & s=$!; \"$0\" \"$@\"; e=$?; kill $s; exit $e", bin, "-Fpu", "-w"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> uids;
    int processes = 0;
    for (const std::string& line : split_lines(r.out)) {
        if (line[0] == 'p') processes++;
        if (line[0] == 'u') uids.insert(line.substr(1));
    }
    EXPECT_GE(processes, 1) << r.out;
    EXPECT_EQ(uids, std::set<std::string>{std::to_string(uid_)}) << r.out;

    // Naming another user's process selects nothing: PID 1 is root's.
    r = as_user(bin, {"-p", "1", "-V"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "vrix: process ID not located: 1\n");
    // Naming another user is refused.
    r = as_user(bin, {"-u", "root"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vrix: ID 0 request rejected because of security mode.\n"),
              std::string::npos)
        << r.err;
}

TEST_F(Privilege, SetuidRootNeverReadsTheKernelListsForAnOrdinaryUser) {
    std::string bin = install_vrix(0, 04755);
    if (bin.empty()) GTEST_SKIP() << "set-ID bits have no effect here";
    // Asked for, the BPF source is refused: the real user is not root.
    RunResult r = as_user("/usr/bin/env", {"VRIX_SOURCE=bpf", bin, "-p", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("VRIX_SOURCE=bpf: the BPF source is for the real user root only"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    // Not asked for, the listing comes from /proc without a word about it.
    r = as_user("/bin/sh", {"-c", "/bin/sleep 60 & s=$!; \"$0\" \"$@\"; e=$?; kill $s; exit $e",
                            bin, "-Fp", "-w"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace

// Privilege: a copy of vrix installed set-group-ID opens a memory file the
// user names with the user's own group only, and one installed set-user-ID
// root and run by an ordinary user lists only that user's processes, even
// when a selection names others.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/ordinary_user.h"
#include "support/run.h"

namespace {

class Privilege : public SetIdTest {
protected:
    // A copy of vrix installed so, once the set-ID bits were seen to take
    // effect here; empty otherwise.
    std::string install_vrix(gid_t gid, mode_t mode) {
        std::string bin = dir_.file("vrix");
        return install_setid(VRIX_BIN, bin, gid, mode, *user_) ? bin : "";
    }
    RunResult as_user(const std::string& bin, const std::vector<std::string>& args) {
        return user_->run(bin, args);
    }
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
    std::string own = image("own.img", user_->gid());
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
    EXPECT_EQ(uids, std::set<std::string>{std::to_string(user_->uid())}) << r.out;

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

}  // namespace

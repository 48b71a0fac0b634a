// An ordinary user made for a whole-program test, and copies of programs
// installed set-user-ID or set-group-ID for that user to run. Making users
// needs root; tests that use this hold the etc_passwd resource lock.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run.h"

class OrdinaryUser {
public:
    // Makes the user `name`, with a group of the same name and `home` as
    // its home directory (which is not created). ok() tells whether it
    // could be made.
    OrdinaryUser(const std::string& name, const std::string& home);
    // Removes the user and its group.
    ~OrdinaryUser();
    OrdinaryUser(const OrdinaryUser&) = delete;
    OrdinaryUser& operator=(const OrdinaryUser&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // The command line that runs `bin` with `args` as this user (real and
    // effective IDs the user's, no supplementary groups).
    std::vector<std::string> command(const std::string& bin,
                                     const std::vector<std::string>& args) const;
    RunResult run(const std::string& bin, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}) const;

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool ok_ = false;
};

// A copy of `program` at `path`, owned by root and `gid`, with `mode`
// (S_ISUID, S_ISGID and the permission bits). Returns false when the copy
// could not be made, or when the set-ID bits take no effect where it lies
// (a copy of id installed the same way beside it, run by `user`, does not
// report the IDs the bits give).
bool install_setid(const std::string& program, const std::string& path, gid_t gid, mode_t mode,
                   const OrdinaryUser& user);

// A fixture for tests of set-ID installs: a group of the test process's own
// (the privileged group of set-group-ID copies), made once per suite, and
// for each test a temporary directory (mode 0755) and an ordinary user
// whose home, dir_/home, belongs to it. Skips the test unless run as root.
class SetIdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;
    // A copy of a small kernel image in dir_, owned by root and `gid`,
    // mode 0640.
    std::string image(const std::string& name, gid_t gid);

    TempDir dir_;
    std::string home_;
    std::unique_ptr<OrdinaryUser> user_;
    gid_t privileged_gid_ = 0;
};

/*
 * Makes a real account with the system's user tools, runs programs under it through setpriv, and
 * installs set-ID copies for it to run. SetIdTest makes its group once per suite and a new user
 * for each test, so the group exists before any SetUp looks it up.
 */
#include "support/ordinary_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

OrdinaryUser::OrdinaryUser(const std::string& name, const std::string& home) : name_(name) {
    RunResult r = run_program({"/usr/sbin/useradd", "-M", "-U", "-d", home, "-s", "/bin/sh", name});
    // The account is looked up only after useradd succeeds. A user that already had this name
    // therefore leaves ok_ false, and the destructor does not delete it.
    const passwd* pw = r.status == 0 ? getpwnam(name.c_str()) : nullptr;
    if (!pw) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ok_ = true;
}

OrdinaryUser::~OrdinaryUser() {
    if (!ok_) return;
    run_program({"/usr/sbin/userdel", "-f", name_});
    // userdel may already have removed the group along with the user, so the result is not looked
    // at.
    run_program({"/usr/sbin/groupdel", name_});
}

std::vector<std::string> OrdinaryUser::command(const std::string& bin,
                                               const std::vector<std::string>& args) const {
    std::vector<std::string> argv{
        "/usr/bin/setpriv", "--reuid=" + name_, "--regid=" + name_, "--clear-groups", "--", bin};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

RunResult OrdinaryUser::run(const std::string& bin, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) const {
    return run_program(command(bin, args), env);
}

namespace {

bool copy_as(const std::string& program, const std::string& path, gid_t gid, mode_t mode) {
    std::error_code ec;
    std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing,
                               ec);
    // The mode is set last because changing the owner of an executable clears its set-ID bits.
    return !ec && chown(path.c_str(), 0, gid) == 0 && chmod(path.c_str(), mode) == 0;
}

}  // namespace

bool install_setid(const std::string& program, const std::string& path, gid_t gid, mode_t mode,
                   const OrdinaryUser& user) {
    // The probe lies beside the final path, so a mount that ignores set-ID bits affects both
    // alike.
    std::string id = path + ".id";
    if (!copy_as("/usr/bin/id", id, gid, mode)) return false;
    RunResult r = user.run(id, {(mode & S_ISUID) ? "-u" : "-g"});
    // Mode 04755 asks id for the user and expects "0"; mode 02755 with group 998 asks for the
    // group and expects "998". With both bits set, the user ID alone is checked.
    std::string want = std::to_string((mode & S_ISUID) ? 0 : gid) + "\n";
    std::filesystem::remove(id);
    return r.out == want && copy_as(program, path, gid, mode);
}

namespace {

// Names of this process's own: ctest runs test cases side by side.
std::string group_name() { return "vrixpg" + std::to_string(getpid()); }
std::string user_name() { return "vrixpu" + std::to_string(getpid()); }

}  // namespace

void SetIdTest::SetUpTestSuite() {
    if (geteuid() == 0) run_program({"/usr/sbin/groupadd", group_name()});
}

void SetIdTest::TearDownTestSuite() {
    if (geteuid() == 0) run_program({"/usr/sbin/groupdel", group_name()});
}

void SetIdTest::SetUp() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user and a privileged binary";
    // mkdtemp creates the directory with mode 0700, which the ordinary user could not enter.
    chmod(dir_.path().c_str(), 0755);
    home_ = dir_.file("home");
    std::filesystem::create_directory(home_);
    user_ = std::make_unique<OrdinaryUser>(user_name(), home_);
    ASSERT_TRUE(user_->ok());
    ASSERT_EQ(chown(home_.c_str(), user_->uid(), user_->gid()), 0);
    const group* gr = getgrnam(group_name().c_str());
    ASSERT_NE(gr, nullptr);
    privileged_gid_ = gr->gr_gid;
}

void SetIdTest::TearDown() { user_.reset(); }

// Mode 0640 shuts out a user outside `gid`, while a program set-group-ID to that group can read
// the image.
std::string SetIdTest::image(const std::string& name, gid_t gid) {
    std::string path = dir_.file(name);
    std::filesystem::copy_file(
        std::string(VRIX_SOURCE_DIR) + "/tests/fuzz-corpus/image/process.img", path,
        std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(chown(path.c_str(), 0, gid), 0);
    EXPECT_EQ(chmod(path.c_str(), 0640), 0);
    return path;
}

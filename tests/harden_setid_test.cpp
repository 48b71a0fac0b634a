// Set-ID installs attacked by an ordinary user: a copy of vrix installed
// set-user-ID root, or set-group-ID to a group of the test's own, handles
// every path the user names with the user's own rights. Each case is an
// attack that used to work: a swapped cache file, a home directory the user
// cannot write, a group ID left to take back, walks of hidden directories,
// names whose existence is hidden, and image files the user cannot read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/helper_process.h"
#include "support/ordinary_user.h"
#include "support/run.h"

namespace {

std::string personal_name() {
    char host[1025] = {};
    gethostname(host, 1024);
    std::string h(host);
    if (!h.empty() && h[0] != '.') h = h.substr(0, h.find('.'));
    return ".vrix_" + h;
}

void write_file(const std::string& path, const std::string& text, uid_t uid, gid_t gid,
                mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Standard error without what a sanitizer build adds: its leak checker
// cannot run in a set-ID process and says so in lines of its own.
std::string without_sanitizer_lines(const std::string& err) {
    std::string kept;
    for (const std::string& line : split_lines(err))
        if (line.rfind("==", 0) != 0) kept += line + "\n";
    return kept;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class SetIdInstall : public SetIdTest {
protected:
    // vrix installed set-user-ID root (04755) or set-group-ID to the
    // test's group (02755); empty when set-ID bits take no effect here.
    std::string install(mode_t mode) {
        std::string bin = dir_.file((mode & S_ISUID) ? "suid" : "sgid");
        std::filesystem::create_directory(bin);
        chmod(bin.c_str(), 0755);
        bin += "/vrix";
        gid_t gid = (mode & S_ISUID) ? 0 : privileged_gid_;
        return install_setid(VRIX_BIN, bin, gid, mode, *user_) ? bin : "";
    }
    // A directory readable by root and the privileged group only, holding
    // a file "key" and a directory "x" with a file "y".
    std::string hidden_dir() {
        std::string d = dir_.file("private");
        std::filesystem::create_directories(d + "/x");
        std::ofstream(d + "/key") << "k\n";
        std::ofstream(d + "/x/y") << "y\n";
        EXPECT_EQ(chown(d.c_str(), 0, privileged_gid_), 0);
        EXPECT_EQ(chmod(d.c_str(), 0750), 0);
        return d;
    }
};

struct Install {
    const char* name;
    mode_t mode;
};
const Install kInstalls[] = {{"set-user-ID root", 04755}, {"set-group-ID", 02755}};

// The user swaps the personal cache file with a symbolic link to a file
// only root may read, as fast as it can, while vrix reads the cache: no run
// may show a byte of that file.
TEST_F(SetIdInstall, CacheSwappedWithALinkNeverShowsAnotherFile) {
    std::string bin = install(04755);
    if (bin.empty()) GTEST_SKIP() << "set-ID bits have no effect here";
    std::string secret = dir_.file("secret");
    write_file(secret, "ROOT-ONLY-LINE\n", 0, 0, 0600);
    std::string cache = home_ + "/" + personal_name(), link = home_ + "/link";
    write_file(cache, "USERS-OWN-LINE\n", user_->uid(), user_->gid(), 0600);
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), user_->uid(), user_->gid()), 0);
    HelperProcess swapper(user_->command(helper_path("swap_paths"), {cache, link}));
    ASSERT_TRUE(swapper.ready());
    int saw_own = 0, saw_link = 0;
    for (int i = 0; i < 300; i++) {
        RunResult r = user_->run(bin, {"-Dr", "-p", "1"});
        ASSERT_FALSE(contains(r.err, "ROOT-ONLY")) << "run " << i << ":\n" << r.err;
        if (contains(r.err, "\"USERS-OWN-LINE\"")) saw_own++;
        if (contains(r.err, "vrix: WARNING: access " + cache + ": Permission denied\n")) saw_link++;
    }
    // Both sides of the swap were met, so the race was run.
    EXPECT_GT(saw_own, 0);
    EXPECT_GT(saw_link, 0);
}

// A home directory the user cannot write (as "/" is for some accounts):
// the cache is neither created there nor removed from there.
TEST_F(SetIdInstall, CacheIsNotWrittenWhereTheUserCannotWrite) {
    std::string bin = install(04755);
    if (bin.empty()) GTEST_SKIP() << "set-ID bits have no effect here";
    std::string roothome = dir_.file("roothome");
    std::filesystem::create_directory(roothome);
    ASSERT_EQ(chmod(roothome.c_str(), 0755), 0);
    ASSERT_EQ(run_program({"/usr/sbin/usermod", "-d", roothome, user_->name()}).status, 0);
    std::string cache = roothome + "/" + personal_name();

    RunResult r = user_->run(bin, {"-p", "1"});
    EXPECT_FALSE(std::filesystem::exists(cache)) << r.err;
    EXPECT_TRUE(contains(r.err, "vrix: WARNING: can't open " + cache + ": Permission denied\n"))
        << r.err;

    // A file of root's there is left as it is.
    write_file(cache, "ROOT'S OWN\n", 0, 0, 0600);
    struct stat before {};
    ASSERT_EQ(stat(cache.c_str(), &before), 0);
    r = user_->run(bin, {"-p", "1"});
    EXPECT_TRUE(contains(r.err, "vrix: WARNING: can't unlink " + cache + ": Permission denied\n"))
        << r.err;
    struct stat after {};
    ASSERT_EQ(stat(cache.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(read_file(cache), "ROOT'S OWN\n");
}

// Once the group is given up, all three group IDs are the user's: none is
// left to take the privileged group back with.
TEST_F(SetIdInstall, DroppedGroupCannotBeTakenBack) {
    std::string bin = install(02755);
    if (bin.empty()) GTEST_SKIP() << "set-ID bits have no effect here";
    // Repeating, vrix has dropped the group by the end of its first cycle.
    HelperProcess running(user_->command(bin, {"-t", "-r1", "-p", "1"}), "=======");
    ASSERT_TRUE(running.ready());
    std::string gid_line;
    std::ifstream status("/proc/" + std::to_string(running.pid()) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Gid:", 0) == 0) gid_line = line;
    std::string g = std::to_string(user_->gid());
    EXPECT_EQ(gid_line, "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g);
}

// +d and +D of a directory the user may not read enter the directory alone:
// nothing inside it is named, in the listing, the reports or the warnings.
TEST_F(SetIdInstall, HiddenDirectoryWalksRevealNoNames) {
    std::string hidden = hidden_dir();
    for (const Install& in : kInstalls) {
        std::string bin = install(in.mode);
        if (bin.empty()) GTEST_SKIP() << "set-ID bits have no effect here";
        // With -O the status calls are made in vrix's own process.
        for (const char* walk : {"+d", "+D", "-O +d", "-O +D"}) {
            SCOPED_TRACE(std::string(in.name) + " " + walk);
            std::vector<std::string> args{"-V"};
            if (walk[0] == '-') args.push_back("-O");
            args.push_back(walk + (walk[0] == '-' ? 3 : 0));
            args.push_back(hidden);
            RunResult r = user_->run(bin, args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "vrix: no file use located: " + hidden + "\n");
            EXPECT_TRUE(contains(
                r.err, "vrix: WARNING: can't opendir(" + hidden + "): Permission denied\n"))
                << r.err;
            for (const char* name : {"/key", "/x"})
                EXPECT_FALSE(contains(r.out + r.err, hidden + name)) << r.out << r.err;
        }
    }
}

// Of two names in a directory the user may not search, one existing and
// one not, vrix tells the same of both.
TEST_F(SetIdInstall, ExistenceOfHiddenNamesIsNotTold) {
    std::string hidden = hidden_dir();
    for (const Install& in : kInstalls) {
        std::string bin = install(in.mode);
        if (bin.empty()) GTEST_SKIP() << "set-ID bits have no effect here";
        for (const char* in_process : {"-V", "-OV"}) {
            SCOPED_TRACE(std::string(in.name) + " " + in_process);
            RunResult r = user_->run(bin, {in_process, hidden + "/key", hidden + "/none"});
            EXPECT_EQ(r.status, 1);
            for (const char* name : {"/key", "/none"})
                EXPECT_TRUE(contains(
                    r.err, "vrix: status error on " + hidden + name + ": Permission denied\n"))
                    << r.err;
        }
    }
}

// -m and -k of an image file the user may not read fail as they fail for a
// copy of vrix without privilege; an image the user may read is read.
TEST_F(SetIdInstall, ImageFilesAreOpenedWithTheUsersRights) {
    // A small kernel image readable by root and the privileged group only.
    std::string hidden = image("hidden.img", privileged_gid_);
    std::string plain = dir_.file("plain");
    std::filesystem::create_directory(plain);
    plain += "/vrix";
    std::filesystem::copy_file(VRIX_BIN, plain);
    ASSERT_EQ(chmod(plain.c_str(), 0755), 0);
    for (const Install& in : kInstalls) {
        std::string bin = install(in.mode);
        if (bin.empty()) GTEST_SKIP() << "set-ID bits have no effect here";
        for (const char* option : {"-m", "-k"}) {
            SCOPED_TRACE(std::string(in.name) + " " + option);
            RunResult want = user_->run(plain, {"-w", option, hidden});
            RunResult got = user_->run(bin, {"-w", option, hidden});
            EXPECT_TRUE(contains(want.err, hidden)) << want.err;
            EXPECT_TRUE(contains(want.err, "): Permission denied\n")) << want.err;
            EXPECT_EQ(without_sanitizer_lines(got.err), want.err);
            EXPECT_EQ(got.status, 1);
        }
    }
    std::string own = dir_.file("own.img");
    std::filesystem::copy_file(hidden, own);
    ASSERT_EQ(chown(own.c_str(), user_->uid(), user_->gid()), 0);
    ASSERT_EQ(chmod(own.c_str(), 0600), 0);
    std::string bin = install(04755);
    RunResult r = user_->run(bin, {"-w", "-m", own, "-k", own});
    EXPECT_EQ(r.err.find("kvm_open"), std::string::npos) << r.err;
    // In a sanitizer build the leak checker cannot run in a set-ID process
    // and fails the exit; the listing itself is what counts.
    if (!contains(r.err, "LeakSanitizer has encountered a fatal error")) {
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

}  // namespace

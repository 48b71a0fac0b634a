// Entering names, file systems and directories, and matching open files
// through the hash tables.
#include "select/names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/settings.h"
#include "kernel/mount.h"
#include "platform/devnum.h"
#include "records/records.h"
#include "support/run.h"
#include "sys/guarded.h"

namespace {

// Drives the path from a typed name to a matched open file: ck_file_arg and enter_dir fill the
// global lists Sfile and Procfsid, hashSfile builds its tables from Sfile, and is_file_named
// compares the file that Lf describes with them. Because the lists are globals, the fixture
// empties them before and after each test, and some tests call SetUp again in mid-body to start a
// new case. Messages are compared as exact stderr text, so Pn has a fixed value. Only the last
// test builds the hash tables, after it has entered everything it needs.
class NamesTest : public ::testing::Test {
protected:
    // Resets the lists, the flags and ErrStat, but not the hash tables, so calling it again does
    // not make a second round of matching possible.
    void SetUp() override {
        Pn = const_cast<char*>("vrix");
        Fwarn = Fblock = Fovhd = 0;
        ErrStat = 0;
        clear();
    }
    void TearDown() override {
        childx();
        clear();
    }
    // The global moves on to the next record before the old one is freed, so it does not point at
    // freed memory. Freeing both strings of each record relies on no two records sharing one.
    static void clear() {
        while (sfile* s = Sfile) {
            Sfile = s->next;
            std::free(s->arg_name);
            std::free(s->path);
            std::free(s);
        }
        while (procfsid* p = Procfsid) {
            Procfsid = p->next;
            std::free(p->arg_name);
            std::free(p);
        }
        Procsrch = Procfind = 0;
    }

    // The names are taken by value because ck_file_arg wants writable char pointers; these point
    // into the local vector and last only for the call. Stderr is captured even when the caller
    // passes no err, which keeps expected messages out of the test output.
    int enter(std::vector<std::string> names, int fs_mode, std::string* err = nullptr) {
        std::vector<char*> argv;
        for (std::string& n : names) argv.push_back(n.data());
        testing::internal::CaptureStderr();
        int rc = ck_file_arg(0, static_cast<int>(argv.size()), argv.data(), fs_mode, 0, nullptr);
        std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        return rc;
    }
    static void touch(const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0644)); }
    static std::vector<std::string> typed_names() {
        std::vector<std::string> v;
        // Sfile is newest first, so inserting at the front gives back the order in which the names
        // were typed.
        for (sfile* s = Sfile; s; s = s->next) v.insert(v.begin(), s->arg_name);
        return v;
    }
};

TEST_F(NamesTest, FilesMountPointsAndBadNames) {
    TempDir d;
    touch(d.file("f"));
    ASSERT_EQ(symlink("f", d.file("l").c_str()), 0);
    struct stat fsb {};
    ASSERT_EQ(stat(d.file("f").c_str(), &fsb), 0);
    std::string err;
    // Two of the three names are entered, so the result is 0; the failed one shows only in the
    // message and in ErrStat.
    EXPECT_EQ(enter({d.file("l"), "/", d.file("missing")}, 0, &err), 0);
    EXPECT_EQ(err, "vrix: status error on " + d.file("missing") + ": No such file or directory\n");
    EXPECT_EQ(ErrStat, 1);
    ASSERT_EQ(typed_names(), (std::vector<std::string>{d.file("l"), "/"}));
    sfile* root = Sfile;
    sfile* file = Sfile->next;
    EXPECT_EQ(file->is_file, 1);
    EXPECT_EQ(file->path, d.file("f"));  // resolved
    // A record holds the device in listing form and the inode in 32 bits, so the values from stat
    // are converted the same way before comparing.
    EXPECT_EQ(file->dev, linux_dev_to_kdev(fsb.st_dev));
    EXPECT_EQ(file->inode, static_cast<uint32_t>(fsb.st_ino));
    EXPECT_EQ(file->ftype, S_IFREG);
    EXPECT_EQ(root->is_file, 0);
    EXPECT_STREQ(root->path, "/");
    EXPECT_EQ(root->ftype, S_IFDIR);

    // With -f the mount point is a plain directory; with +f a plain file is
    // not a file system.
    SetUp();
    EXPECT_EQ(enter({"/"}, 1), 0);
    EXPECT_EQ(Sfile->is_file, 1);
    SetUp();
    // The only name given is refused, so nothing is entered and the result is 1, unlike the mixed
    // list above.
    EXPECT_EQ(enter({d.file("f")}, 2, &err), 1);
    EXPECT_EQ(err, "vrix: not a file system: " + d.file("f") + "\n");
    EXPECT_EQ(Sfile, nullptr);
    EXPECT_EQ(ErrStat, 1);
}

TEST_F(NamesTest, AMountedBlockDeviceNamesItsFileSystem) {
    mounts* rootm = nullptr;
    // The loop has no break: if several mounts sit on "/", the last one in the list is used.
    for (mounts* m = readmnt(); m; m = m->next)
        if (std::strcmp(m->mount_point, "/") == 0) rootm = m;
    if (!rootm || !rootm->resolved_from || !S_ISBLK(rootm->from_mode))
        GTEST_SKIP() << "the root file system is not on a block device here";
    EXPECT_EQ(enter({rootm->resolved_from}, 0), 0);
    ASSERT_NE(Sfile, nullptr);
    EXPECT_EQ(Sfile->is_file, 0);
    EXPECT_EQ(Sfile->dev, rootm->dev);
}

TEST_F(NamesTest, ProcfsNamesBecomeProcfsRecords) {
    if (!readmnt() || !Mtprocfs) GTEST_SKIP() << "no single procfs mount";
    std::string mp = Mtprocfs->mount_point;
    EXPECT_EQ(enter({mp + "/1/status", mp + "/1"}, 0), 0);
    EXPECT_EQ(Sfile, nullptr);
    ASSERT_NE(Procfsid, nullptr);
    // The list is newest first, so the head is the second name typed and the status file follows
    // it.
    EXPECT_EQ(Procfsid->arg_name, mp + "/1");
    EXPECT_EQ(Procfsid->pid, 0);  // a directory, not a process file
    struct stat sb {};
    ASSERT_EQ(stat((mp + "/1").c_str(), &sb), 0);
    EXPECT_EQ(Procfsid->inode, static_cast<uint32_t>(sb.st_ino));
    ASSERT_NE(Procfsid->next, nullptr);
    EXPECT_EQ(Procfsid->next->arg_name, mp + "/1/status");
    EXPECT_EQ(Procsrch, 0);
    SetUp();
    EXPECT_EQ(enter({mp}, 0), 0);
    // Naming the mount point itself sets a flag and makes no Sfile record.
    EXPECT_EQ(Procsrch, 1);
    EXPECT_EQ(Sfile, nullptr);
}

TEST_F(NamesTest, DirectoriesAndTrees) {
    TempDir d;
    ASSERT_EQ(mkdir(d.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(d.file("empty").c_str(), 0755), 0);
    touch(d.file("a"));
    touch(d.file("sub/b"));
    ASSERT_EQ(symlink("a", d.file("link").c_str()), 0);
    // Compared as a set because the order in which a directory lists its entries is not fixed.
    auto sorted = [] {
        std::vector<std::string> v = typed_names();
        return std::set<std::string>(v.begin(), v.end());
    };
    // Without descent the directory and its direct entries are entered: sub is there, sub/b is
    // not. The symbolic link is left out, here and in the descending walk below.
    EXPECT_EQ(enter_dir(d.path().c_str(), 0), 0);
    EXPECT_EQ(sorted(),
              (std::set<std::string>{d.path(), d.file("a"), d.file("sub"), d.file("empty")}));
    SetUp();
    EXPECT_EQ(enter_dir(d.path().c_str(), 1), 0);
    EXPECT_EQ(sorted(), (std::set<std::string>{d.path(), d.file("a"), d.file("sub"),
                                               d.file("sub/b"), d.file("empty")}));
    for (sfile* s = Sfile; s; s = s->next) EXPECT_EQ(s->is_file, 1);
    SetUp();
    EXPECT_EQ(enter_dir(d.file("empty").c_str(), 0), 0);
    EXPECT_EQ(typed_names(), std::vector<std::string>{d.file("empty")});
    // The directory stack must be released and its index back at 0 once enter_dir returns.
    EXPECT_EQ(Dstk, nullptr);
    EXPECT_EQ(Dstkx, 0);
}

TEST_F(NamesTest, DirectoryArgumentErrors) {
    TempDir d;
    touch(d.file("a"));
    struct Case {
        const char* dir;
        std::string err;
    } cases[] = {
        {nullptr, "vrix: +d not followed by a directory path\n"},
        {"", "vrix: +d not followed by a directory path\n"},
        {"-x", "vrix: +d not followed by a directory path\n"},
        {"+x", "vrix: +d not followed by a directory path\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(enter_dir(c.dir, 0), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    std::string missing = d.file("missing"), file = d.file("a");
    testing::internal::CaptureStderr();
    EXPECT_EQ(enter_dir(missing.c_str(), 1), 1);
    EXPECT_EQ(enter_dir(file.c_str(), 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vrix: WARNING: can't stat(" + missing + "): No such file or directory\n" +
                  "vrix: WARNING: not a directory: " + file + "\n");
    // Fwarn silences the messages, the one for a null directory included, but the result is still
    // 1.
    Fwarn = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(enter_dir(missing.c_str(), 1), 1);
    EXPECT_EQ(enter_dir(nullptr, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The hash tables are built once per run, so one test enters everything
// and then matches open files against it.
TEST_F(NamesTest, OpenFilesMatchThroughTheHashTables) {
    TempDir d;
    touch(d.file("f"));
    touch(d.file("g"));
    ASSERT_EQ(mkdir(d.file("tree").c_str(), 0755), 0);
    for (int i = 0; i < 300; i++) touch(d.file("tree/" + std::to_string(i)));
    struct stat f {
    }, g{}, t7{}, root{};
    ASSERT_EQ(stat(d.file("f").c_str(), &f), 0);
    ASSERT_EQ(stat(d.file("g").c_str(), &g), 0);
    ASSERT_EQ(stat(d.file("tree/7").c_str(), &t7), 0);
    ASSERT_EQ(stat("/", &root), 0);
    // f twice: two records, both marked when f is matched.
    ASSERT_EQ(enter({d.file("f"), d.file("f"), "/", d.file("sock")}, 0), 0);
    ASSERT_EQ(enter_dir(d.file("tree").c_str(), 1), 0);
    // Has to follow the last enter call, since the tables are built from the records in Sfile at
    // this moment.
    hashSfile();

    char namech[KMAXPATHLEN + 1];
    Namech = namech;
    Namechl = sizeof namech;
    lfile lf{};
    Lf = &lf;
    // Fills Lf's record as a decoder would. With inode_known false the inode number is still
    // stored, but node_kind says it must not be used. The preset name shows afterwards whether
    // is_file_named replaced it.
    auto open_file = [&](const struct stat& sb, bool inode_known) {
        lf = lfile{};
        lf.dev_known = 1;
        lf.dev = linux_dev_to_kdev(sb.st_dev);
        lf.node_kind = inode_known ? NODE_INODE : NODE_NONE;
        lf.inode = static_cast<uint32_t>(sb.st_ino);
        std::strcpy(namech, "decoder's name");
    };
    // On the same file system as "/" everything matches the file-system
    // record; skip those checks where the temporary directory shares it.
    bool shares_root = f.st_dev == root.st_dev;

    open_file(t7, true);
    EXPECT_EQ(is_file_named(nullptr), 1);
    EXPECT_EQ(std::string(namech), d.file("tree/7"));
    open_file(f, true);
    EXPECT_EQ(is_file_named(nullptr), 1);
    EXPECT_EQ(std::string(namech), d.file("f"));
    // Adds up the marks of both records for f, so 1 + 1 = 2 proves that the match did not stop at
    // the first.
    int found_f = 0;
    for (sfile* s = Sfile; s; s = s->next)
        if (d.file("f") == s->arg_name) found_f += s->found;
    EXPECT_EQ(found_f, 2);
    if (!shares_root) {
        open_file(g, true);
        EXPECT_EQ(is_file_named(nullptr), 0);
        open_file(f, false);  // inode unknown: no file match
        EXPECT_EQ(is_file_named(nullptr), 0);
    }
    open_file(root, false);  // any file on the named file system
    EXPECT_EQ(is_file_named(nullptr), 1);
    // A match by file system alone leaves the decoder's name in place, whereas a file match
    // replaces it with the typed name.
    EXPECT_STREQ(namech, "decoder's name");

    // Neither device nor inode is set now, so only the path passed in can match.
    lf = lfile{};  // a UNIX socket bound to a typed path
    std::strcpy(namech, "x");
    EXPECT_EQ(is_file_named(d.file("sock").c_str()), 0);  // failed its stat: not entered
    EXPECT_EQ(is_file_named(d.file("f").c_str()), 1);
    EXPECT_EQ(std::string(namech), d.file("f"));
    EXPECT_EQ(is_file_named("/nowhere"), 0);
    // lf is a local variable, so the global must not keep its address.
    Lf = nullptr;
}

}  // namespace

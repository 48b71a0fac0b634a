// The device cache file: a written table reads back the same, every kind of
// damage is rejected with its warning, and the cache paths follow the trust
// rule for paths the user controls.
#include "devices/dcache.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "devices/devtable.h"
#include "platform/devnum.h"
#include "support/run.h"
#include "sys/guarded.h"

namespace {

// Returns the whole file byte for byte; a file that cannot be opened gives an empty string rather
// than an error.
std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Removes the old file first, so that each case starts with a new inode, fresh times and no
// leftover mode. The temporary stream is closed at the end of its statement, so the text is on
// file before chmod sets the exact mode, whatever the umask.
void spit(const std::string& p, const std::string& text, mode_t mode = 0600) {
    unlink(p.c_str());
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode);
}

// Works out the checksum bit by bit, without crctbl, so that an error in crcbld or crc cannot
// cancel itself out when the tests compare results.
uint16_t crc16_arc(const std::string& s) {
    uint16_t v = 0;
    for (unsigned char c : s) {
        v ^= c;
        for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ 0xA001 : v >> 1;
    }
    return v;
}

// The cache code keeps its state in globals, so the fixture sets the ones these tests depend on
// before each test and releases the table and the path after it.
class DeviceCache : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("cache");
    std::vector<std::string> names{"/dev/full", "/dev/null", "/dev/zero"};

    void SetUp() override {
        // Static because Pn keeps pointing at the array after SetUp returns; the expected warnings
        // begin with this name.
        static char pn[] = "vrix";
        Pn = pn;
        Fwarn = 0;
        Myuid = getuid();
        Setuidroot = Setgid = 0;
        // The reader spot checks record Mypid % Ndev, so which record is examined varies from run
        // to run unless a test sets Mypid itself.
        Mypid = getpid();
        DCstate = DC_UPDATE;
        // read_dcache only ever sets DCunsafe, and write_dcache turns a set one into DCrebuilt, so
        // a value left by an earlier test would change the outcome of the next.
        DCunsafe = DCrebuilt = 0;
        DCpathX = -1;
        struct stat sb {};
        ASSERT_EQ(stat("/dev", &sb), 0);
        // This is the device that holds /dev (st_dev, not st_rdev). It goes into the first line of
        // the file, and the reader rejects a file whose value differs.
        DevDev = linux_dev_to_kdev(sb.st_dev);
        // Goes through the option parser, so the path lands in DCpathArg just as it would from a
        // command line.
        ASSERT_EQ(ctrl_dcache(("u " + path).c_str()), 0);
        unsetenv("VRIXDEVCACHE");
        unsetenv("VRIXPERSDCPATH");
    }
    void TearDown() override {
        clr_devtab();
        free(DCpathArg);
        // Cleared because other code here frees DCpathArg again; a stale pointer would be freed
        // twice.
        DCpathArg = nullptr;
    }

    // A sorted table of real character devices, so that the spot check of
    // the reader can pass.
    void make_table() {
        // alloc_dcache overwrites Devtp and Sdev without freeing them and takes its size from
        // Ndev, so the old table must go first and Ndev must be set before the call.
        clr_devtab();
        Ndev = static_cast<int>(names.size());
        alloc_dcache();
        for (int i = 0; i < Ndev; ++i) {
            struct stat sb {};
            ASSERT_EQ(stat(names[i].c_str(), &sb), 0);
            // Uses the same conversion as the reader's spot check; a raw st_rdev might not compare
            // equal.
            Devtp[i].rdev = linux_dev_to_kdev(sb.st_rdev);
            Devtp[i].inode = static_cast<uint32_t>(sb.st_ino);
            Devtp[i].name = strdup(names[i].c_str());
            Sdev[i] = &Devtp[i];
        }
        // Sorts the pointers and leaves the records in place. write_dcache walks Sdev, so the
        // lines of the file come out in this order.
        std::qsort(Sdev, static_cast<size_t>(Ndev), sizeof(devrec*), compdev);
    }

    // Writes a fresh table and returns the file's text. The exact match on standard error also
    // shows that no other warning was given. It needs DCunsafe to be 0, since rewriting a suspect
    // file gives no creation warning.
    std::string written() {
        make_table();
        testing::internal::CaptureStderr();
        write_dcache();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "vrix: WARNING: created device cache file: " + path + "\n");
        return slurp(path);
    }

    // Reads the file and returns what was said on standard error.
    std::string read_back(int* rc) {
        // Empties the table first, so that whatever it holds afterwards came from the file. The
        // result code goes out through rc: 0 when the file was accepted, 1 when it was rejected.
        clr_devtab();
        testing::internal::CaptureStderr();
        *rc = read_dcache();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(DeviceCache, WrittenFileHasItsFormatAndReadsBackTheSameTable) {
    std::string text = written();
    struct stat sb {};
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    // The mask drops the file type but keeps the set-ID and sticky bits, so a stray one of those
    // would fail too.
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    std::vector<std::string> lines = split_lines(text);
    // Three lines besides the devices: section count, device section header and checksum. With
    // three names that makes six.
    ASSERT_EQ(lines.size(), names.size() + 3);
    char first[64];
    snprintf(first, sizeof first, "1 section, dev=%lx", static_cast<unsigned long>(DevDev));
    EXPECT_EQ(lines[0], first);
    EXPECT_EQ(lines[1], "device section: 3");
    // The checksum covers everything before its own line, both header lines and all newlines
    // included; write_dcache passes a null checksum pointer for that last line.
    size_t crc_at = text.rfind("CRC section: ");
    char want[32];
    snprintf(want, sizeof want, "CRC section: %x\n", crc16_arc(text.substr(0, crc_at)));
    EXPECT_EQ(text.substr(crc_at), want);

    // Copies the names, because read_back clears the table that Sdev points into.
    std::vector<std::string> before;
    for (int i = 0; i < Ndev; ++i) before.push_back(Sdev[i]->name);
    int rc = -1;
    EXPECT_EQ(read_back(&rc), "");
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(Ndev, 3);
    for (int i = 0; i < Ndev; ++i) {
        EXPECT_EQ(before[i], Sdev[i]->name);
        struct stat ds {};
        ASSERT_EQ(stat(Sdev[i]->name, &ds), 0);
        EXPECT_EQ(Sdev[i]->rdev, linux_dev_to_kdev(ds.st_rdev));
        EXPECT_EQ(Sdev[i]->inode, ds.st_ino);
    }
}

// Rewrites the file with a correct checksum after `edit` changed its
// device lines, so that the check under test is the one that fails.
std::string reseal(const std::string& body) {
    // The body must end with a newline, or the checksum text would run on from the last device
    // line.
    char crcline[32];
    snprintf(crcline, sizeof crcline, "CRC section: %x\n", crc16_arc(body));
    return body + crcline;
}

TEST_F(DeviceCache, DamagedFilesAreRejectedWithTheirWarning) {
    std::string good = written();
    std::string body = good.substr(0, good.rfind("CRC section: "));
    std::vector<std::string> lines = split_lines(body);
    auto join = [](const std::vector<std::string>& ls) {
        std::string s;
        for (const auto& l : ls) s += l + "\n";
        return s;
    };
    struct Case {
        const char* what;
        std::string content;
        std::string warning;
    };
    // Works on a copy, so each case damages one line of an otherwise good file.
    auto with_line = [&](size_t i, const std::string& l) {
        auto ls = lines;
        ls[i] = l;
        return reseal(join(ls));
    };
    // Resealed cases reach the check they name because their checksum is right. "changed byte"
    // alters the last path character but keeps the old checksum. "bad path" leaves only the
    // newline after the second space. In "missing device line" the header still promises three
    // devices, so the reader takes the checksum line for the third. Counts of 0 and x both come
    // out of atol as 0.
    std::vector<Case> cases = {
        {"no /dev device", with_line(0, "1 section"),
         "no /dev device in " + path + ": line \"1 section\""},
        {"other /dev device", with_line(0, "1 section, dev=ffff"),
         "bad section count line in " + path + ": line \"1 section, dev=ffff\""},
        {"header count 0", with_line(1, "device section: 0"),
         "bad device section header in " + path},
        {"header not a number", with_line(1, "device section: x"),
         "bad device section header in " + path},
        {"bad device", with_line(2, "zz 1 /dev/null"), "vrix: device 1: bad device in " + path},
        {"bad inode", with_line(2, lines[2].substr(0, lines[2].find(' ')) + " 1x /dev/null"),
         "device 1: bad inode # in " + path},
        {"bad path", with_line(2, lines[2].substr(0, lines[2].rfind(' ') + 1)),
         "device 1: bad path in " + path},
        {"changed byte", body.substr(0, body.size() - 2) + "X\n" + good.substr(good.rfind("CRC")),
         "bad CRC section in " + path},
        {"no checksum line", body, "bad CRC section in " + path},
        {"missing device line", reseal(join({lines[0], lines[1], lines[2], lines[3]})),
         "vrix: device 3: bad device in " + path + ": line \"CRC section: "},
        {"extra line", good + "\n", "data follows CRC section in " + path + ": line \"\""},
        {"mode 0644", good, path + " doesn't have 0600 modes."},
        {"empty", "", path + " is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The content of the mode case is good, so only its permissions can be the reason for the
        // rejection.
        spit(path, c.content, std::string(c.what) == "mode 0644" ? 0644 : 0600);
        int rc = 0;
        std::string err = read_back(&rc);
        EXPECT_EQ(rc, 1);
        EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        // A rejected file must leave no half-filled table and no open descriptor, even when the
        // fault shows up after some devices were stored.
        EXPECT_EQ(Ndev, 0);
        EXPECT_EQ(Sdev, nullptr);
        EXPECT_EQ(DCfd, -1);
    }
}

TEST_F(DeviceCache, LineParserTakesTwoSpacesHexPrefixAndPathsWithSpaces) {
    struct stat null_sb {};
    ASSERT_EQ(stat("/dev/null", &null_sb), 0);
    char l0[64];
    snprintf(l0, sizeof l0, "1 section, dev=%lx\n", static_cast<unsigned long>(DevDev));
    char nul[128];
    snprintf(nul, sizeof nul, "0x%x %lu /dev/null\n", linux_dev_to_kdev(null_sb.st_rdev),
             static_cast<unsigned long>(null_sb.st_ino));
    // In the second record the inode loop finds no digit between the two spaces and leaves 0; the
    // second space then counts as the separator, and the path runs to the newline, spaces
    // included.
    std::string body =
        std::string(l0) + "device section: 2\n" + nul + "1  /dev/a path with spaces\n";
    spit(path, reseal(body));
    // The spot check picks record Mypid % 2: make it the real /dev/null.
    Mypid = 0;
    int rc = -1;
    std::string err = read_back(&rc);
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(Sdev[1]->inode, 0u);
    EXPECT_STREQ(Sdev[1]->name, "/dev/a path with spaces");
}

TEST_F(DeviceCache, SpotCheckMismatchAndSuspectFile) {
    std::string good = written();
    // A record that disagrees with the file system fails the spot check.
    std::string body = good.substr(0, good.rfind("CRC section: "));
    std::vector<std::string> lines = split_lines(body);
    std::string bad;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string l = lines[i];
        // Keeps the text from the last space on, so a line becomes "1 1 /dev/null". All device
        // lines are changed, because Mypid decides which one is checked.
        if (i >= 2) l = "1 1" + l.substr(l.rfind(' '));
        bad += l + "\n";
    }
    spit(path, reseal(bad));
    int rc = 0;
    EXPECT_NE(read_back(&rc).find("vrix: WARNING: device cache mismatch: /dev/"),
              std::string::npos);
    EXPECT_EQ(rc, 1);

    // A file not newer than /dev is read, but marked suspect.
    spit(path, good);
    struct stat dsb {};
    ASSERT_EQ(stat("/dev", &dsb), 0);
    // Equal times are enough: the reader compares with <=, and either the modification or the
    // change time suffices. The change time cannot be set this way, so the modification time is
    // used.
    utimbuf old{dsb.st_mtime, dsb.st_mtime};
    ASSERT_EQ(utime(path.c_str(), &old), 0);
    EXPECT_EQ(read_back(&rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(DCunsafe, 1);
    // Rewriting it then records that it was updated, without the creation
    // warning.
    testing::internal::CaptureStderr();
    // Writes back the table just read. With DCunsafe set, a successful write clears it and sets
    // DCrebuilt.
    write_dcache();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(DCrebuilt, 1);
    EXPECT_EQ(DCunsafe, 0);
}

// The spot check of a node of /dev is made here, with no guarded-call
// child; a record elsewhere (the file is the user's to write) is stat'ed by
// the child, which follows a symbolic link as before.
TEST_F(DeviceCache, SpotCheckOfADevNodeNeedsNoChild) {
    struct stat null_sb {};
    ASSERT_EQ(stat("/dev/null", &null_sb), 0);
    std::string link = dir.file("null-link");
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    char l0[64];
    snprintf(l0, sizeof l0, "1 section, dev=%lx\n", static_cast<unsigned long>(DevDev));
    Mypid = 0;  // the spot check takes the only record
    // /dev/null comes first, while no child should exist. Its pass needs a kernel with openat2, a
    // /dev held in memory and no mount over the node; otherwise stat_in_dev gives false and the
    // child is asked. The link lies outside /dev, yet matches the same record because the child's
    // stat follows it. Fblock must be 0, or neither route is taken.
    for (const std::string& name : {std::string("/dev/null"), link}) {
        char rec[512];
        snprintf(rec, sizeof rec, "%x %lu %s\n", linux_dev_to_kdev(null_sb.st_rdev),
                 static_cast<unsigned long>(null_sb.st_ino), name.c_str());
        spit(path, reseal(std::string(l0) + "device section: 1\n" + rec));
        int rc = -1;
        std::string err = read_back(&rc);
        EXPECT_EQ(rc, 0) << name << ": " << err;
        if (name == link)
            EXPECT_GT(Cpid, 1) << name;
        else
            EXPECT_EQ(Cpid, 0) << name;
        childx();
    }
}

TEST_F(DeviceCache, CrcTableAndKnownValue) {
    crcbld();
    // Eight steps from 1: A001, F001, D801, CC01, C601, C301, C181, C0C1.
    EXPECT_EQ(crctbl[1], 0xC0C1u);
    // crc continues from the value it is given, so the caller must supply the starting 0; the
    // table must have been built before.
    uint32_t v = 0;
    crc("123456789", 9, &v);
    EXPECT_EQ(v, 0xBB3Du);  // the CRC-16/ARC check value
}

TEST(DeviceCacheOption, LettersAndRestrictions) {
    static char pn[] = "vrix";
    Pn = pn;
    struct Case {
        const char* arg;
        int setuidroot;
        int rc;
        const char* err;
    };
    // With Setuidroot set, a path or a mode that writes the file (b, u) is refused, while i and a
    // bare r still pass. The R row shows that case does not matter and that blanks before the path
    // are skipped.
    const Case cases[] = {
        {"?", 0, 0, ""},
        {"?x", 0, 1, "vrix: nothing should follow -D?\n"},
        {"i", 0, 0, ""},
        {"ix", 0, 1, "vrix: unknown -D option: ix\n"},
        {"x", 0, 1, "vrix: unknown -D option: x\n"},
        {"", 0, 1, "vrix: unknown -D option: \n"},
        {"b", 0, 0, ""},
        {"R \t/some/path", 0, 0, ""},
        {"u", 0, 0, ""},
        {"i", 1, 0, ""},
        {"r", 1, 0, ""},
        {"r /p", 1, 1, "vrix: -D option restricted to root: r /p\n"},
        {"b", 1, 1, "vrix: -D option restricted to root: b\n"},
        {"u", 1, 1, "vrix: -D option restricted to root: u\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        Setuidroot = c.setuidroot;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ctrl_dcache(c.arg), c.rc);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    // Still the path of the R row: the later accepted arguments carry none, and the refused "r /p"
    // must not replace it.
    EXPECT_STREQ(DCpathArg, "/some/path");
    // The last row left this at 1, which would refuse the b below.
    Setuidroot = 0;
    ASSERT_EQ(ctrl_dcache("b"), 0);
    EXPECT_EQ(DCstate, DC_BUILD);
    ASSERT_EQ(ctrl_dcache("?"), 0);
    EXPECT_EQ(DChelp, 1);
}

TEST(DeviceCachePath, TrustRuleForEnvironmentAndDashDPaths) {
    static char pn[] = "vrix";
    Pn = pn;
    Fwarn = 0;
    free(DCpathArg);
    DCpathArg = strdup("/from/option");
    setenv("VRIXDEVCACHE", "/from/env", 1);
    unsetenv("VRIXPERSDCPATH");
    struct Case {
        uid_t uid;
        int setuidroot, setgid, mode;
        const char* d_path;
        const char* env_path;
    };
    // Mode 1 asks for a path to read, mode 2 for one to write. A null entry means that source must
    // not be used for that user and mode.
    const Case cases[] = {
        {1000, 0, 0, 1, "/from/option", "/from/env"},
        {1000, 0, 0, 2, "/from/option", "/from/env"},
        {1000, 0, 1, 1, "/from/option", "/from/env"},  // set-group-ID: read is fine
        {1000, 0, 1, 2, nullptr, nullptr},             // but it never writes there
        {1000, 1, 0, 1, "/from/option", nullptr},      // set-user-ID root
        {1000, 1, 0, 2, nullptr, nullptr},
        {0, 0, 0, 1, "/from/option", nullptr},  // root ignores the environment
        {0, 0, 1, 2, "/from/option", nullptr},
    };
    for (const auto& c : cases) {
        // The numbers run together in the trace: uid 1000 with 0, 1, 2 shows as 1000012.
        SCOPED_TRACE(testing::Message() << c.uid << c.setuidroot << c.setgid << c.mode);
        Myuid = c.uid;
        Setuidroot = c.setuidroot;
        Setgid = c.setgid;
        // Captured only to keep warnings out of the test output; this test judges the paths alone.
        testing::internal::CaptureStderr();
        dcpath(c.mode, 0);
        testing::internal::GetCapturedStderr();
        // STREQ treats two null pointers as equal and a null and a string as different, so refused
        // paths need no separate check.
        EXPECT_STREQ(DCpath[0], c.d_path);
        EXPECT_STREQ(DCpath[1], c.env_path);
    }
    Setuidroot = Setgid = 0;
    unsetenv("VRIXDEVCACHE");
    free(DCpathArg);
    DCpathArg = nullptr;
}

TEST(DeviceCachePath, PersonalPathOfRootAndTheSubdirectoryVariable) {
    static char pn[] = "vrix";
    Pn = pn;
    Fwarn = 0;
    Setuidroot = Setgid = 0;
    // Zeroed and one byte longer than the length passed, so the name is terminated even if it
    // fills the buffer.
    char host[1025] = {};
    ASSERT_EQ(gethostname(host, 1024), 0);
    std::string shorthost(host);
    // Cuts at the first dot, so box.lan gives box; a name without a dot stays whole, as does one
    // that starts with a dot, which would otherwise become empty.
    if (shorthost[0] != '.') shorthost = shorthost.substr(0, shorthost.find('.'));

    // Only the program's idea of the user changes; the test need not run as root, since the path
    // is computed and not opened.
    Myuid = 0;
    const passwd* pw = getpwuid(0);
    ASSERT_NE(pw, nullptr);
    std::string home = pw->pw_dir;
    if (home != "/" && home.back() == '/') home.pop_back();
    // A home of / already ends in the separator; adding another would give //.vrix_ and the name.
    std::string sep = home == "/" ? "" : "/";
    unsetenv("VRIXPERSDCPATH");
    // Slot 2 of DCpath is the personal path. It is reached because there is no -D path and root
    // ignores the environment path.
    ASSERT_EQ(dcpath(1, 1), 2);
    EXPECT_EQ(std::string(DCpath[2]), home + sep + ".vrix_" + shorthost);

    // For root the subdirectory variable is untrusted: one warning per run.
    setenv("VRIXPERSDCPATH", "sub", 1);
    // Both calls fall under one capture, so a second warning would show up as extra text.
    testing::internal::CaptureStderr();
    dcpath(1, 1);
    dcpath(1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vrix: WARNING: ignoring environment: VRIXPERSDCPATHsub\n");
    EXPECT_EQ(std::string(DCpath[2]), home + sep + ".vrix_" + shorthost);
    unsetenv("VRIXPERSDCPATH");
    // Puts the real user back after posing as root.
    Myuid = getuid();
}

}  // namespace

// Parsing of fdinfo texts and their lock lines.
#include "platform/live/fdinfo.h"

#include <gtest/gtest.h>

TEST(LockLine, KindsRangesAndOwners) {
    // For a row with ok = false the columns after it are fillers: the loop stops at the return
    // value there.
    const struct {
        const char* line;
        bool ok;
        LinuxLock::Kind kind;
        bool write;
        int pid;
        int64_t start, end;
    } cases[] = {
        {"lock:\t1: POSIX  ADVISORY  WRITE 23621 fe:00:10953812 0 9", true, LinuxLock::POSIX, true,
         23621, 0, 9},
        {"1: FLOCK  ADVISORY  WRITE 23621 fe:00:10953807 0 EOF", true, LinuxLock::FLOCK, true,
         23621, 0, -1},
        {"lock:\t1: OFDLCK ADVISORY  READ -1 fe:00:10953813 5 EOF", true, LinuxLock::OFD, false, -1,
         5, -1},
        {"2: POSIX  MANDATORY READ  77 08:01:12 100 199", true, LinuxLock::POSIX, false, 77, 100,
         199},
        {"3: LEASE  ACTIVE    READ  77 08:01:12 0 EOF", false, LinuxLock::OTHER, false, 0, 0, 0},
        {"4: -> POSIX  ADVISORY  WRITE 88 08:01:12 0 EOF", false, LinuxLock::OTHER, false, 0, 0, 0},
        {"5: POSIX  ADVISORY  WRITE x 08:01:12 0 EOF", false, LinuxLock::OTHER, false, 0, 0, 0},
        {"", false, LinuxLock::OTHER, false, 0, 0, 0},
    };
    // The failing rows each reach a different refusal: a kind without a byte range, a waiter's
    // arrow, a pid that is no number, and a line with no words.
    for (const auto& c : cases) {
        LinuxLock l;
        ASSERT_EQ(parse_lock_line(c.line, &l), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(l.kind, c.kind) << c.line;
        EXPECT_EQ(l.write, c.write) << c.line;
        EXPECT_EQ(l.pid, c.pid) << c.line;
        EXPECT_EQ(l.start, c.start) << c.line;
        EXPECT_EQ(l.end, c.end) << c.line;
    }
}

// One text mixes plain fields, a lock line and epoll lines, which shows that they are told apart
// by their keys and do not disturb each other.
TEST(FdinfoText, FieldsEpollTargetsAndLocks) {
    FdInfo info;
    ASSERT_TRUE(
        parse_fdinfo("pos:\t1234\nflags:\t02100002\nmnt_id:\t28\nino:\t10953813\n"
                     "lock:\t1: OFDLCK ADVISORY  READ -1 fe:00:10953813 5 EOF\n"
                     "tfd:        3 events:       19 data:  0  pos:0 ino:c0c sdev:10\n"
                     "tfd:        7 events:       19 data:  0  pos:0 ino:c0c sdev:10\n",
                     &info));
    EXPECT_EQ(info.pos, 1234u);
    // The literal is octal like the text, so a parse in base 10 would fail here.
    EXPECT_EQ(info.flags, 02100002u);
    EXPECT_EQ(info.mnt_id, 28);
    EXPECT_EQ(info.ino, 10953813u);
    EXPECT_EQ(info.epoll_targets, 2);
    // What an epoll instance watches is summed up, for telling instances
    // apart: the same lines give the same digest, other lines another.
    const uint64_t watches = info.epoll_watches;
    EXPECT_NE(watches, 0u);
    FdInfo other;
    ASSERT_TRUE(
        parse_fdinfo("flags:\t02\ntfd:        3 events:       19 data:  0  pos:0 ino:c0c sdev:10\n"
                     "tfd:        7 events:       19 data:  0  pos:0 ino:c0c sdev:10\n",
                     &other));
    // This text has other flags and no position, yet the digest agrees, because only the tfd lines
    // enter it.
    EXPECT_EQ(other.epoll_watches, watches);
    ASSERT_TRUE(
        parse_fdinfo("flags:\t02\ntfd:        3 events:       19 data:  0  pos:0 ino:c0c sdev:10\n"
                     "tfd:        8 events:       19 data:  0  pos:0 ino:c0d sdev:10\n",
                     &other));
    // The first tfd line is unchanged and the second differs in target and inode, so the digest
    // must depend on more than the first line or the number of lines.
    EXPECT_NE(other.epoll_watches, watches);
    ASSERT_TRUE(parse_fdinfo("flags:\t02\n", &other));
    // `other` still held a digest from the parse before; 0 here shows that each parse starts from
    // a fresh FdInfo.
    EXPECT_EQ(other.epoll_watches, 0u);
    // The lock line is parsed with its prefix still on, as parse_fdinfo passes the whole line
    // along.
    ASSERT_EQ(info.locks.size(), 1u);
    EXPECT_EQ(info.locks[0].kind, LinuxLock::OFD);
    // The other fields are well formed, so the refusal comes from the absent flags alone.
    EXPECT_FALSE(parse_fdinfo("pos:\t0\nmnt_id:\t1\n", &info)) << "no flags line";
    EXPECT_FALSE(parse_fdinfo("", &info));
}

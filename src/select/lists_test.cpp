// The -p, -g, -u and -c parsers: what they enter and the messages of their
// syntax errors.
#include "select/lists.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/settings.h"
#include "select/lists_testing.h"

namespace {

// Runs the parsers on typed values and checks their return code, the exact text on standard error
// and the global lists they leave. The state is all in globals, so the fixture empties it around
// each test, and some tests with a table of cases call SetUp again for each row. Calls go through
// err_of, which captures the output of one call, and ids turns an ID table into a vector that can
// be compared in order.
class ListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Pn = const_cast<char*>("vrix");
        // With Myuid 0, enter_uid accepts any user; the security mode test sets its own value
        // afterwards.
        Myuid = 0;
        clear_process_lists();
    }
    void TearDown() override {
        Myuid = 0;
        clear_process_lists();
    }

    // Runs `f` and returns what it wrote on standard error.
    template <class F>
    std::string err_of(F f, int* rc) {
        // The capture encloses just the call, so the returned text can be compared whole, and an
        // empty string means that nothing was printed.
        testing::internal::CaptureStderr();
        *rc = f();
        return testing::internal::GetCapturedStderr();
    }

    static std::vector<int> ids(const id_entry* t, int n) {
        std::vector<int> v;
        for (int i = 0; i < n; i++) v.push_back(t[i].id);
        return v;
    }
};

// An empty entry between or before commas becomes 0, a trailing comma adds nothing, and a repeated
// ID keeps its first place: "1,2,3,2,1" gives 1, 2, 3.
TEST_F(ListsTest, IdListsSplitAtCommasWithEmptyEntriesAsZeroAndNoDuplicates) {
    struct Case {
        const char* arg;
        std::vector<int> want;
    } cases[] = {
        {"12,,34", {12, 0, 34}},  {"12,12", {12}}, {",5", {0, 5}}, {"7,", {7}},
        {"1,2,3,2,1", {1, 2, 3}},
    };
    for (const Case& c : cases) {
        // Without this, the IDs of the row before would still be in the table and the comparison
        // would fail.
        SetUp();
        int rc = 0;
        EXPECT_EQ(err_of([&] { return enter_id(1, c.arg); }, &rc), "") << c.arg;
        EXPECT_EQ(rc, 0) << c.arg;
        EXPECT_EQ(ids(Spid, Npid), c.want) << c.arg;
        // No process has been walked yet, so every requested PID is still unseen.
        EXPECT_EQ(Npuns, Npid);
        for (int i = 0; i < Npid; i++) EXPECT_EQ(Spid[i].found, 0);
    }
}

TEST_F(ListsTest, IdListsGrowPastTheirFirstAllocation) {
    std::string arg;
    // 25 IDs at ten slots a step make the table grow at the 1st, 11th and 21st entry. The last
    // comma must not add a 26th.
    for (int i = 1; i <= 25; i++) arg += std::to_string(i) + ",";
    int rc = 0;
    err_of([&] { return enter_id(0, arg.c_str()); }, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(Npgid, 25);
    EXPECT_EQ(Spgid[24].id, 25);
    // Type 0 must fill the process group table and leave the PID table empty.
    EXPECT_EQ(Npid, 0);
}

TEST_F(ListsTest, IdListSyntaxErrorsRejectTheWholeArgument) {
    int rc = 0;
    // An ID entered first shows that a later bad argument does not disturb the table.
    ASSERT_EQ(err_of([] { return enter_id(1, "5"); }, &rc), "");
    EXPECT_EQ(err_of([] { return enter_id(1, "12,x3"); }, &rc),
              "vrix: illegal process ID: 12,x3\n");
    EXPECT_EQ(rc, 1);
    // The 12 stood before the bad x3, yet it is missing: the argument is checked as a whole before
    // any of it is entered.
    EXPECT_EQ(ids(Spid, Npid), std::vector<int>{5});
    EXPECT_EQ(err_of([] { return enter_id(0, "1-2"); }, &rc),
              "vrix: illegal process group ID: 1-2\n");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(Npgid, 0);
    EXPECT_EQ(err_of([] { return enter_id(0, nullptr); }, &rc),
              "vrix: no process group ID specified\n");
    EXPECT_EQ(err_of([] { return enter_id(1, nullptr); }, &rc), "vrix: no process ID specified\n");
    EXPECT_EQ(rc, 1);
}

TEST_F(ListsTest, NumbersThatDoNotFitAreIllegalNotWrapped) {
    // The largest values that fit are taken as they are; one more is an
    // error for the whole argument, whatever it would wrap to.
    struct Case {
        int type;
        const char* arg;
        const char* err;  // null: entered
        int id;
    } cases[] = {
        {1, "2147483647", nullptr, 2147483647},
        {1, "4294967297", "vrix: illegal process ID: 4294967297\n", 0},
        {1, "2147483648", "vrix: illegal process ID: 2147483648\n", 0},
        {1, "99999999999", "vrix: illegal process ID: 99999999999\n", 0},
        {1, "5,18446744073709551617", "vrix: illegal process ID: 5,18446744073709551617\n", 0},
        {1, "00000000000000000000001", nullptr, 1},
        {0, "4294967296", "vrix: illegal process group ID: 4294967296\n", 0},
    };
    // 4294967297 would wrap to 1 in 32 bits, and 18446744073709551617 would do so in 64. In the
    // row that starts with 5, the 5 must not be entered either. The long row of zeros shows that
    // the value counts, not the number of digits.
    for (const Case& c : cases) {
        SetUp();
        int rc = 0;
        EXPECT_EQ(err_of([&] { return enter_id(c.type, c.arg); }, &rc), c.err ? c.err : "")
            << c.arg;
        EXPECT_EQ(rc, c.err ? 1 : 0) << c.arg;
        const id_entry* t = c.type ? Spid : Spgid;
        int n = c.type ? Npid : Npgid;
        if (c.err) {
            EXPECT_EQ(n, 0) << c.arg;
        } else {
            ASSERT_EQ(n, 1) << c.arg;
            EXPECT_EQ(t[0].id, c.id);
        }
    }

    // A UID is 32 bits: a longer number is no UID, but a name to look up.
    struct UidCase {
        const char* arg;
        const char* err;
        uint32_t uid;
    } uids[] = {
        {"4294967295", "", 4294967295u},
        {"4294967296", "vrix: can't get UID for 4294967296\n", 0},
        {"18446744073709551616", "vrix: -u login name > 16 characters: 18446744073709551616\n", 0},
    };
    // 4294967296 has ten digits, so it passes the length limit and fails in the name lookup. The
    // last number has twenty and is refused for its length before any lookup.
    for (const UidCase& c : uids) {
        SetUp();
        int rc = 0;
        EXPECT_EQ(err_of([&] { return enter_uid(c.arg); }, &rc), c.err) << c.arg;
        // Here an empty message stands for success, unlike the table above, where null does.
        EXPECT_EQ(rc, *c.err ? 1 : 0) << c.arg;
        if (*c.err) {
            EXPECT_EQ(Nuid, 0) << c.arg;
        } else {
            ASSERT_EQ(Nuid, 1) << c.arg;
            EXPECT_EQ(Suid[0].uid, c.uid);
        }
    }
}

TEST_F(ListsTest, UserListsTakeNamesNumbersAndExclusions) {
    // The cases below need a login root in the user database, with UID 0.
    ASSERT_NE(getpwnam("root"), nullptr);
    int rc = 0;
    // ^root excludes 0; 5 includes; the second 5 and the lone ^ (UID 0
    // excluded again) are silent duplicates.
    EXPECT_EQ(err_of([] { return enter_uid("^root,5,5,^"); }, &rc), "");
    EXPECT_EQ(rc, 0);
    // Four entries leave two: root and 5. The lone ^ means UID 0, which root has already excluded.
    ASSERT_EQ(Nuid, 2);
    EXPECT_EQ(Nuidexcl, 1);
    EXPECT_EQ(Nuidincl, 1);
    EXPECT_EQ(Suid[0].uid, 0u);
    EXPECT_STREQ(Suid[0].login, "root");
    EXPECT_EQ(Suid[0].excl, 1);
    EXPECT_EQ(Suid[1].uid, 5u);
    EXPECT_EQ(Suid[1].login, nullptr);
    EXPECT_EQ(Suid[1].excl, 0);
    EXPECT_EQ(Suid[1].found, 0);

    // Including a user who is already excluded is a contradiction: the call fails and the table
    // keeps its two entries.
    EXPECT_EQ(err_of([] { return enter_uid("root"); }, &rc),
              "vrix: UID 0 has been included and excluded\n");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(Nuid, 2);
}

TEST_F(ListsTest, UserListErrorsDropOnlyTheBadEntries) {
    int rc = 0;
    // The first name has 17 letters and fails on length. The third has 16 behind its ^, so it
    // passes that test and fails in the lookup. 7 and 8 are entered although each follows a bad
    // entry.
    EXPECT_EQ(err_of([] { return enter_uid("abcdefghijklmnopq,7,^abcdefghijklmnop,8"); }, &rc),
              "vrix: -u login name > 16 characters: abcdefghijklmnopq\n"
              "vrix: can't get UID for abcdefghijklmnop\n");
    EXPECT_EQ(rc, 1);
    ASSERT_EQ(Nuid, 2);
    EXPECT_EQ(Suid[0].uid, 7u);
    EXPECT_EQ(Suid[1].uid, 8u);
    EXPECT_EQ(err_of([] { return enter_uid(nullptr); }, &rc), "vrix: no UIDs specified\n");
    EXPECT_EQ(rc, 1);
}

TEST_F(ListsTest, SecurityModeRejectsOtherUsers) {
    // A nonzero Myuid limits the list to that user: 0 is refused, and 1000 in the same argument is
    // still entered.
    Myuid = 1000;
    int rc = 0;
    EXPECT_EQ(err_of([] { return enter_uid("0,1000"); }, &rc),
              "vrix: ID 0 request rejected because of security mode.\n");
    EXPECT_EQ(rc, 1);
    ASSERT_EQ(Nuid, 1);
    EXPECT_EQ(Suid[0].uid, 1000u);
}

TEST_F(ListsTest, CommandPrefixesAreWholeValuesPushedAtTheHead) {
    int rc = 0;
    // A comma does not split a prefix, so "a,b" stays one entry of length 3.
    EXPECT_EQ(err_of([] { return enter_str_lst("-c", "a,b", &Cmdl); }, &rc), "");
    EXPECT_EQ(err_of([] { return enter_str_lst("-c", "sh", &Cmdl); }, &rc), "");
    ASSERT_NE(Cmdl, nullptr);
    // The prefix entered last is at the head and the earlier one behind it.
    EXPECT_STREQ(Cmdl->str, "sh");
    EXPECT_EQ(Cmdl->len, 2);
    ASSERT_NE(Cmdl->next, nullptr);
    EXPECT_STREQ(Cmdl->next->str, "a,b");
    EXPECT_EQ(Cmdl->next->len, 3);
    // A value that starts with a dash is read as the next option, so it gets the same message as a
    // null one.
    EXPECT_EQ(err_of([] { return enter_str_lst("-c", "-x", &Cmdl); }, &rc),
              "vrix: missing -c option value\n");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(err_of([] { return enter_str_lst("-c", nullptr, &Cmdl); }, &rc),
              "vrix: missing -c option value\n");
}

TEST_F(ListsTest, CommandExpressionModifiersAndTheirErrors) {
    struct Case {
        const char* arg;
        int rc;
        const char* err;
    } cases[] = {
        {"/x/bx", 1, "vrix: b and x regexp modifiers conflict: /x/bx\n"},
        {"/x/xbb", 1,
         "vrix: b and x regexp modifiers conflict: /x/xbb\n"
         "vrix: b regexp modifier already used: /x/xbb\n"},
        {"/x/ii", 1, "vrix: i regexp modifier already used: /x/ii\n"},
        {"/x/iii", 1, "vrix: i regexp modifier already used: /x/iii\n"},
        {"/x/xx", 1, "vrix: x regexp modifier already used: /x/xx\n"},
        {"/x/qi", 1, "vrix: invalid regexp modifier: q\n"},
        {"/x", 1, "vrix: regexp doesn't end with '/': /x\n"},
        {"x/", 1, "vrix: regexp doesn't begin with '/': x/\n"},
        {"/(/", 1, nullptr},
        {"/x{1,32767}/", 1, "vrix: regexp error: /x{1,32767}/: Regular expression too big\n"},
        {"/x++++++++++++++++++++++++/", 1,
         "vrix: regexp error: /x++++++++++++++++++++++++/: Regular expression too big\n"},
        {"/(ab){1,500}/", 0, ""},
        {"//", 0, ""},
        {"/b$/i", 0, ""},
    };
    for (const Case& c : cases) {
        // The lists are not emptied between these rows, so the count is checked as a difference:
        // one more after a success, unchanged after an error.
        int n = NCmdRxU, rc = 0;
        std::string err = err_of([&] { return enter_cmd_rx(c.arg); }, &rc);
        EXPECT_EQ(rc, c.rc) << c.arg;
        // A null `err` marks the row whose ending is worded by the regex library; there just the
        // prefix printed by enter_cmd_rx is compared.
        if (c.err)
            EXPECT_EQ(err, c.err) << c.arg;
        else
            EXPECT_EQ(err.rfind("vrix: regexp error: /(/: ", 0), 0u) << err;
        EXPECT_EQ(NCmdRxU, n + (c.rc == 0 ? 1 : 0)) << c.arg;
    }
    // The last row was accepted, so its expression is the last entry in use.
    const cmd_regex& icase = CmdRx[NCmdRxU - 1];
    EXPECT_STREQ(icase.expr, "b$");
    // The i modifier lets b match B, and $ ties it to the end, so "ba" must fail.
    EXPECT_EQ(regexec(&icase.regex, "AB", 0, nullptr, 0), 0);
    EXPECT_EQ(regexec(&icase.regex, "ab", 0, nullptr, 0), 0);
    EXPECT_NE(regexec(&icase.regex, "ba", 0, nullptr, 0), 0);
}

TEST_F(ListsTest, BasicSyntaxTreatsPlusLiterally) {
    int rc = 0;
    err_of([] { return enter_cmd_rx("/a+/b"); }, &rc);
    ASSERT_EQ(rc, 0);
    const cmd_regex& basic = CmdRx[NCmdRxU - 1];
    // In basic syntax the plus is an ordinary character: "xa+" contains a+ and "aa" does not. The
    // same text without the b modifier repeats the a and does match "aa".
    EXPECT_EQ(regexec(&basic.regex, "xa+", 0, nullptr, 0), 0);
    EXPECT_NE(regexec(&basic.regex, "aa", 0, nullptr, 0), 0);
    err_of([] { return enter_cmd_rx("/a+/"); }, &rc);
    // The entry is fetched again from CmdRx, as a call that appends may move the table and leave
    // earlier references dangling.
    const cmd_regex& ext = CmdRx[NCmdRxU - 1];
    EXPECT_EQ(regexec(&ext.regex, "aa", 0, nullptr, 0), 0);
}

}  // namespace

// The process-level tests and the per-file test under the OR and AND rules,
// exclusions and the security rule.
#include "select/process.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/settings.h"
#include "select/lists.h"
#include "select/lists_testing.h"

namespace {

// Runs the process and file tests against the global selection settings. A test enters its lists
// first, then calls complete() to derive Selflags and Selall from them, and only then asks proc()
// for a verdict; a list entered later goes unnoticed until complete() runs again. Since this state
// is global, SetUp and TearDown both clear the lists.
class ProcessSelTest : public ::testing::Test {
protected:
    void SetUp() override {
        Pn = const_cast<char*>("vrix");
        Myuid = 0;
        Fand = 0;
        Selall = 1;
        Selflags = 0;
        RptTm = 0;
        clear_process_lists();
    }
    void TearDown() override {
        Myuid = 0;
        RptTm = 0;
        clear_process_lists();
        // Records that a test left in Lproc are freed here, and the count is zeroed so that the
        // next test starts with none.
        for (int i = 0; i < Nlproc; i++) free_lproc(&Lproc[i]);
        Nlproc = 0;
    }

    // The driver's completion of the requested kinds, for the lists in use
    // (plus `extra` file-level kinds).
    void complete(int extra = 0) {
        // Assigned rather than ORed, so a second call drops the extra kinds of the first.
        Selflags = extra;
        if (Cmdl || NCmdRxU) Selflags |= SEL_BY_COMMAND;
        if (Npgid) Selflags |= SEL_BY_PGID;
        if (Npid) Selflags |= SEL_BY_PID;
        // Counts inclusions only: a list of nothing but exclusions requests no kind and leaves
        // Selall as it was.
        if (Nuidincl) Selflags |= SEL_BY_UID;
        if (Selflags) {
            // Selall is only ever lowered here; SetUp is what raises it again.
            Selall = 0;
        } else {
            Selflags = SEL_ALL_KINDS;
        }
    }

    struct Verdict {
        int excluded;
        uint16_t state, kinds;
    };
    Verdict proc(int pid, int pgid, uint32_t uid, const char* cmd = "cmd") {
        Verdict v{};
        v.excluded = is_proc_excl(pid, pgid, uid, &v.state, &v.kinds);
        // The order matters: is_proc_excl zeroes state and kinds, and is_cmd_excl ORs into them. A
        // process that is already excluded skips the command test and so marks no command entry.
        if (!v.excluded) v.excluded = is_cmd_excl(cmd, &v.state, &v.kinds);
        return v;
    }
};

TEST_F(ProcessSelTest, SecurityModeConsidersOnlyTheUsersOwnProcesses) {
    Myuid = 1000;
    complete();
    // The owner is compared before Selall is looked at, so UID 0 fails against 1000 even though
    // nothing was requested.
    EXPECT_EQ(proc(5, 5, 0).excluded, 1);
    Verdict own = proc(6, 6, 1000);
    EXPECT_EQ(own.excluded, 0);
    EXPECT_EQ(own.state, LP_SELECTED);
    EXPECT_EQ(own.kinds, SEL_ALL_KINDS);
    // Even an explicit PID request cannot reach another user's process.
    SetUp();
    // SetUp has just put Myuid back to 0, which turns the owner test off, so it has to be set
    // again.
    Myuid = 1000;
    ASSERT_EQ(enter_id(1, "5"), 0);
    complete();
    EXPECT_EQ(proc(5, 5, 0).excluded, 1);
}

TEST_F(ProcessSelTest, UserExclusionsAloneListEveryoneElse) {
    ASSERT_EQ(enter_uid("^7"), 0);
    complete();
    EXPECT_EQ(Selall, 1);
    // Exclusions are tested ahead of the Selall shortcut; otherwise user 7 would be accepted with
    // all kinds.
    EXPECT_EQ(proc(5, 5, 7).excluded, 1);
    Verdict other = proc(6, 6, 8);
    EXPECT_EQ(other.excluded, 0);
    EXPECT_EQ(other.kinds, SEL_ALL_KINDS);
    // -u ^7 -p 5: process 5 unless it belongs to 7.
    ASSERT_EQ(enter_id(1, "5"), 0);
    // Now that a PID is listed, this lowers Selall and leaves SEL_BY_PID as the only kind, so a
    // miss on the PID excludes at once.
    complete();
    EXPECT_EQ(proc(5, 5, 7).excluded, 1);
    Verdict five = proc(5, 5, 8);
    EXPECT_EQ(five.excluded, 0);
    EXPECT_EQ(five.kinds, SEL_BY_PID);
    EXPECT_EQ(proc(6, 6, 8).excluded, 1);
}

TEST_F(ProcessSelTest, OrAndAndOverProcessGroupsPidsAndUsers) {
    ASSERT_EQ(enter_id(0, "7"), 0);
    ASSERT_EQ(enter_id(1, "5"), 0);
    complete();
    struct Case {
        int pid, pgid;
        int excluded_or, excluded_and;
        uint16_t kinds;
    } cases[] = {
        {5, 7, 0, 0, SEL_BY_PGID | SEL_BY_PID},
        {5, 1, 0, 1, SEL_BY_PID},
        {9, 7, 0, 1, SEL_BY_PGID},
        {9, 1, 0, 1, 0},  // under OR other kinds may still select its files
    };
    // Selflags is 0x180 (PGID 0x080, PID 0x100). Process 5 in group 1 collects only 0x100: enough
    // under OR, but unequal to 0x180 under AND, hence excluded.
    for (const Case& c : cases) {
        Fand = 0;
        Verdict o = proc(c.pid, c.pgid, 0);
        EXPECT_EQ(o.excluded, c.excluded_or) << c.pid << "/" << c.pgid;
        EXPECT_EQ(o.kinds, c.kinds) << c.pid << "/" << c.pgid;
        EXPECT_EQ(o.state, c.kinds ? LP_SELECTED : 0);
        Fand = 1;
        EXPECT_EQ(proc(c.pid, c.pgid, 0).excluded, c.excluded_and) << c.pid << "/" << c.pgid;
    }
    // The marks build up over all the cases; no verdict ever clears one.
    EXPECT_EQ(Spid[0].found, 1);
    EXPECT_EQ(Spgid[0].found, 1);
}

TEST_F(ProcessSelTest, AFoundMarkStaysWhenALaterStepExcludes) {
    // -a -p 5 -u 1: process 5 owned by 2 is not listed, yet PID 5 is located.
    ASSERT_EQ(enter_id(1, "5"), 0);
    ASSERT_EQ(enter_uid("1"), 0);
    complete();
    Fand = 1;
    // The PID is tested before the user, so entry 5 is marked before the user test misses. The
    // kinds then hold 0x100 where 0x300 is needed.
    EXPECT_EQ(proc(5, 5, 2).excluded, 1);
    EXPECT_EQ(Spid[0].found, 1);
    EXPECT_EQ(Suid[0].found, 0);
    EXPECT_EQ(proc(5, 5, 1).excluded, 0);
    EXPECT_EQ(Suid[0].found, 1);
}

TEST_F(ProcessSelTest, OnlyKindMakesAMissExclude) {
    ASSERT_EQ(enter_id(1, "5"), 0);
    complete();
    EXPECT_EQ(proc(6, 6, 0).excluded, 1);
    // With two kinds requested, a PID miss no longer decides alone: the process passes with state
    // 0, leaving the choice to its files.
    complete(SEL_BY_INET);  // -p 5 -i: other processes stay for their network files
    Verdict v = proc(6, 6, 0);
    EXPECT_EQ(v.excluded, 0);
    EXPECT_EQ(v.state, 0);
    Fand = 1;  // -a -p 5 -i: only process 5
    EXPECT_EQ(proc(6, 6, 0).excluded, 1);
    // Only the process-level kinds are compared here, 0x100 against 0x108 & 0x380, so the missing
    // network kind does not exclude the process.
    EXPECT_EQ(proc(5, 6, 0).excluded, 0);
}

TEST_F(ProcessSelTest, CommandPrefixesAndExpressions) {
    ASSERT_EQ(enter_str_lst("-c", "ab", &Cmdl), 0);
    ASSERT_EQ(enter_cmd_rx("/^q.*z$/i"), 0);
    complete();
    struct Case {
        const char* cmd;
        int excluded;
    } cases[] = {{"ab", 0}, {"abc", 0},  {"abd", 0}, {"xab", 1},
                 {"Ab", 1}, {"QuiZ", 0}, {"qz", 0},  {"quiz!", 1}};
    // Prefixes compare case-sensitively, so "Ab" fails, while the i modifier lets "QuiZ" match. In
    // "qz" the .* matches nothing, and "quiz!" fails at the $ anchor.
    for (const Case& c : cases) {
        Verdict v = proc(1, 1, 0, c.cmd);
        EXPECT_EQ(v.excluded, c.excluded) << c.cmd;
        if (!v.excluded) EXPECT_EQ(v.kinds, SEL_BY_COMMAND) << c.cmd;
    }
    EXPECT_EQ(Cmdl->found, 1);
    EXPECT_EQ(CmdRx[0].found, 1);
    // With another kind requested a non-matching command stays under OR
    // and is excluded under AND.
    complete(SEL_BY_FD);
    // Selflags is no longer SEL_BY_COMMAND alone, so the result of a miss is decided by Fand.
    EXPECT_EQ(proc(1, 1, 0, "zz").excluded, 0);
    Fand = 1;
    EXPECT_EQ(proc(1, 1, 0, "zz").excluded, 1);
}

TEST_F(ProcessSelTest, FileTestAppliesTheAndRuleOnlyUnderA) {
    lproc lp{};
    lfile lf{};
    // The lists are empty, so Selflags is exactly these two kinds and Selall drops to 0.
    complete(SEL_BY_PID | SEL_BY_INET);
    struct Case {
        uint16_t file_kinds;
        int fand, selected;
    } cases[] = {
        {0, 0, 0},
        {SEL_BY_PID, 0, 1},
        {SEL_BY_PID, 1, 0},
        {SEL_BY_INET, 1, 0},
        {SEL_BY_PID | SEL_BY_INET, 1, 1},
        {SEL_BY_PID | SEL_BY_INET | SEL_BY_FD, 1, 1},
    };
    // Under AND a file needs every requested kind, and extra ones do no harm: with SEL_BY_FD
    // added, masking by Selflags still gives both. A file with no kinds fails under either rule.
    for (const Case& c : cases) {
        lf.sel_kinds = c.file_kinds;
        Fand = c.fand;
        EXPECT_EQ(is_file_sel(&lp, &lf), c.selected) << c.file_kinds << " " << c.fand;
    }
    EXPECT_EQ(is_file_sel(&lp, nullptr), 0);
    // Selall overrides the AND rule: SEL_BY_NAME is not among the requested kinds, yet the file
    // passes.
    Selall = 1;
    Fand = 1;
    lf.sel_kinds = SEL_BY_NAME;
    EXPECT_EQ(is_file_sel(&lp, &lf), 1);
}

TEST_F(ProcessSelTest, EndOfProcessCountsRequestedPidsAndFreesUnselected) {
    // Two PIDs also keep examine_lproc from printing, which it does at once only when Npid is 1.
    ASSERT_EQ(enter_id(1, "5,6"), 0);
    complete();
    alloc_lproc(5, 5, 1, 0, "a", LP_SELECTED | LP_HAS_FILES, SEL_BY_PID);
    EXPECT_EQ(examine_lproc(), 0);
    EXPECT_EQ(Npuns, 1);
    EXPECT_EQ(Nlproc, 1);
    // State 0 gets the record freed, but the PID kind still counts it as seen, so Npuns reaches 0
    // and the walk may stop.
    alloc_lproc(6, 6, 1, 0, "b", 0, SEL_BY_PID);  // selected, but kept nothing
    EXPECT_EQ(examine_lproc(), 1);
    EXPECT_EQ(Npuns, 0);
    EXPECT_EQ(Nlproc, 1);
    // Repeat mode leaves everything as it is.
    RptTm = 1;
    // Without repeat mode this record would be freed for its state of 0; here it stays, making
    // two.
    alloc_lproc(7, 7, 1, 0, "c", 0, 0);
    EXPECT_EQ(examine_lproc(), 0);
    EXPECT_EQ(Nlproc, 2);
}

}  // namespace

TEST_F(ProcessSelTest, OnlySelectedPidsWhenNoOtherProcessCanPass) {
    struct Case {
        const char* what;
        const char* pids;  // -p list, or null
        const char* uids;  // -u list, or null
        const char* cmd;   // -c prefix, or null
        int file_kinds;    // file-level kinds asked for besides
        int and_rule;      // -a
        std::vector<int> want;
    };
    // A case wants an empty result when another process could be listed, or could mark a group or
    // user entry. An excluded user adds no kind, so "^7" keeps the PID shortcut where "7" loses
    // it.
    const Case cases[] = {
        {"-p 5", "5", nullptr, nullptr, 0, 0, {5}},
        {"-p 5,6", "5,6", nullptr, nullptr, 0, 0, {5, 6}},
        {"-p 5 -u 7", "5", "7", nullptr, 0, 0, {}},
        {"-a -p 5 -u 7 (user 7 may be located elsewhere)", "5", "7", nullptr, 0, 1, {}},
        {"-a -p 5 -u ^7", "5", "^7", nullptr, 0, 1, {5}},
        {"-p 5 -u ^7", "5", "^7", nullptr, 0, 0, {5}},
        {"-p 5 -c x", "5", nullptr, "x", 0, 0, {}},
        {"-a -p 5 -c x", "5", nullptr, "x", 0, 1, {5}},
        {"-a -p 5,6 -c x", "5,6", nullptr, "x", 0, 1, {5, 6}},
        {"-p 5 -i", "5", nullptr, nullptr, SEL_BY_INET, 0, {}},
        {"-a -p 5 -i", "5", nullptr, nullptr, SEL_BY_INET, 1, {5}},
        {"-p 5 NAME", "5", nullptr, nullptr, SEL_BY_NAME, 0, {}},
        {"-u 7", nullptr, "7", nullptr, 0, 0, {}},
        {"no selection", nullptr, nullptr, nullptr, 0, 0, {}},
    };
    for (const Case& c : cases) {
        // Without this the PIDs and users of earlier cases would add up and change the later
        // results.
        clear_process_lists();
        if (c.pids) ASSERT_EQ(enter_id(1, c.pids), 0) << c.what;
        if (c.uids) ASSERT_EQ(enter_uid(c.uids), 0) << c.what;
        if (c.cmd) ASSERT_EQ(enter_str_lst("-c", c.cmd, &Cmdl), 0) << c.what;
        Fand = c.and_rule;
        complete(c.file_kinds);
        EXPECT_EQ(only_selected_pids(), c.want) << c.what;
    }
}

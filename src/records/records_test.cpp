/*
 * Exercises the process and file record operations through the globals they share: Lproc and Lp
 * for processes, Lf for the file being filled, Plf for the last linked one. Tests fill Lf with
 * alloc_lfile and the enter calls, then either link it to Lp or leave it to be reused by the next
 * alloc_lfile. Selection is driven by setting Fdl, Nwad, Selflags and the Fnet and Fnfs flags
 * directly, without parsing options. The long text test also counts held texts and arena bytes, to
 * show that memory is reused once a process is released.
 */
#include "records/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "records/packed.h"
#include "records/records_testing.h"
#include "select/fd.h"
#include "select/netaddr.h"

namespace {

// Fixture that starts each test with one selected process, PID 100 in Lproc[0], and with the
// selection settings cleared. The base SetUp has to run first: it sets Nlproc to 0, which would
// drop a process allocated before it.
class Records : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        Selflags = 0;
        Fdl = nullptr;
        FdlTy = -1;
        Nwad = nullptr;
        Fnet = Fnfs = 0;
        alloc_lproc(100, 100, 1, 0, "proc", LP_SELECTED, SEL_BY_PID);
        // link_lfile appends to Plf whenever it is set, and alloc_lproc does not touch it. Null is
        // what makes the next linked file the head of Lp->files.
        Plf = nullptr;
    }
    void TearDown() override {
        RecordsTest::TearDown();
        // Tests point these lists at their own local variables, which are gone by now, so the
        // pointers must not outlive the test.
        Fdl = nullptr;
        FdlTy = -1;
        Nwad = nullptr;
    }
};

// For 12345 the text keeps 12345 % 1000 as "*345" and fd_thousands keeps 12, from which fd_number
// rebuilds 12 * 1000 + 345. The largest int leaves 2147483 thousands, which fit the three bytes. A
// name wins over a number, as " txt" with 4 shows, and is cut to seven characters to leave room
// for the NUL.
TEST_F(Records, FdText) {
    // The text the FD column shows, and the number output for programs
    // gives (the whole number, also past 9999).
    struct Case {
        const char* name;
        int num;
        const char* text;
        long long number;
    } cases[] = {
        {nullptr, 10000, "*000", 10000},
        {nullptr, 12345, "*345", 12345},
        {nullptr, 2147483647, "*647", 2147483647},
        {nullptr, 9999, "9999", 9999},
        {nullptr, 7, "   7", 7},
        {nullptr, 0, "   0", 0},
        {" cwd", -1, " cwd", -1},
        {" txt", 4, " txt", -1},
        {"abcdefghij", -1, "abcdefg", -1},
        {nullptr, -1, "", -1},
    };
    for (const auto& c : cases) {
        // No case links its record, so each call reuses the same Lf and must overwrite the text of
        // the case before.
        alloc_lfile(c.name, c.num);
        EXPECT_STREQ(Lf->fd_text, c.text) << c.num;
        EXPECT_EQ(fd_number(Lf), c.number) << c.num;
    }
}

TEST_F(Records, NewFileHasInitialValuesAndReusedFileReleasesItsStrings) {
    strcpy(Namech, "left over");
    Ntype = N_CHR;
    alloc_lfile(nullptr, 3);
    lfile* first = Lf;
    EXPECT_EQ(Lf->access, ' ');
    EXPECT_EQ(Lf->lock, ' ');
    EXPECT_EQ(Lf->tcp_kind, -1);
    EXPECT_EQ(Lf->local.family, 0);
    EXPECT_EQ(Lf->foreign.family, 0);
    EXPECT_EQ(Lf->name, nullptr);
    EXPECT_EQ(Lf->next, nullptr);
    EXPECT_EQ(Lf->sel_kinds, SEL_BY_PID);  // inherited from the selected process
    EXPECT_EQ(Ntype, N_REGLR);
    EXPECT_STREQ(Namech, "");

    // Dirty every kind of field, then let the record go unlinked.
    enter_nm("name one");
    enter_dev_ch("0xdeadbeef");
    add_nma("addition", 8);
    Lf->size_known = 1;
    Lf->size = 99;
    strcpy(Lf->proto, "TCP");
    // mount_dir is not owned by the record, so a literal will do: release_file_texts leaves it
    // alone and init_lfile merely zeroes the pointer.
    Lf->mount_dir = "/usr";
    Lf->node_kind = NODE_INODE;

    // An unlinked Lf is taken again instead of a new record. Its texts have to be released before
    // init_lfile clears the record, or their pointers would be lost.
    alloc_lfile(" cwd", -1);
    EXPECT_EQ(Lf, first);  // reused; a leak checker sees the released strings
    EXPECT_EQ(Lf->name, nullptr);
    EXPECT_EQ(Lf->dev_text, nullptr);
    EXPECT_EQ(Lf->name_addition, nullptr);
    EXPECT_EQ(Lf->size_known, 0);
    EXPECT_EQ(Lf->size, 0u);
    EXPECT_STREQ(Lf->proto, "");
    EXPECT_STREQ(Lf->type_text, "");
    EXPECT_EQ(Lf->mount_dir, nullptr);
    EXPECT_EQ(Lf->node_kind, NODE_NONE);
    EXPECT_STREQ(Lf->fd_text, " cwd");
}

TEST_F(Records, UnselectedProcessGivesFilesNoKinds) {
    // State 0 lacks LP_SELECTED, so alloc_lfile starts the file with no kinds although the process
    // itself carries SEL_BY_UID.
    alloc_lproc(200, 200, 1, 0, "other", 0, SEL_BY_UID);
    alloc_lfile(nullptr, 1);
    EXPECT_EQ(Lf->sel_kinds, 0);
}

TEST_F(Records, ProcessArrayGrowsKeepingEarlierRecords) {
    // With the process from SetUp these make 129 records, one more than the 128 slots the array
    // begins with, so the last call has to grow it.
    for (int i = 1; i < 129; ++i) {
        std::string cmd = "c" + std::to_string(i);
        alloc_lproc(1000 + i, i, 1, static_cast<uint32_t>(i), cmd.c_str(), LP_SELECTED, 0);
    }
    ASSERT_EQ(Nlproc, 129);
    EXPECT_EQ(Lp, &Lproc[128]);
    alloc_lproc(5000, 1, 1, 0, nullptr, 0, 0);  // a missing command becomes ""
    EXPECT_EQ(Lp, &Lproc[129]);
    EXPECT_STREQ(Lp->command, "");
    EXPECT_EQ(Lproc[0].pid, 100);
    EXPECT_STREQ(Lproc[0].command, "proc");
    // Growing may move the array, so earlier records are read through Lproc again; an lproc
    // pointer kept from before the growth could be stale.
    for (int i = 1; i < 129; ++i) {
        EXPECT_EQ(Lproc[i].pid, 1000 + i);
        EXPECT_EQ(Lproc[i].uid, static_cast<uint32_t>(i));
        EXPECT_EQ(std::string(Lproc[i].command), "c" + std::to_string(i));
        EXPECT_EQ(Lproc[i].files, nullptr);
    }
}

TEST_F(Records, DescriptorSetIncludesOrExcludes) {
    fd_lst three{nullptr, 3, 3, nullptr};
    char cwd_name[] = "cwd";
    // The range 1 to 0 is the one enter_fd_lst stores for names. The entry with number 1 below
    // probes its edge.
    fd_lst cwd{cwd_name, 1, 0, nullptr};
    alloc_lproc(300, 300, 1, 0, "p", 0, 0);  // no process-level kinds
    struct Entry {
        const char* name;
        int num;
    } entries[] = {{nullptr, 2}, {nullptr, 3}, {nullptr, 4},
                   {" cwd", -1}, {" rtd", -1}, {nullptr, 1}};

    // Gives, for each entry in turn, whether alloc_lfile set SEL_BY_FD under a list of the given
    // type: 0 includes, 1 excludes.
    auto kinds = [&](int type) {
        FdlTy = type;
        std::vector<bool> got;
        for (const auto& e : entries) {
            alloc_lfile(e.name, e.num);
            got.push_back((Lf->sel_kinds & SEL_BY_FD) != 0);
        }
        return got;
    };
    Fdl = &three;
    EXPECT_EQ(kinds(0), (std::vector<bool>{false, true, false, false, false, false}));
    // Excluding inverts the match, so names are selected too when the list holds only the number
    // 3.
    EXPECT_EQ(kinds(1), (std::vector<bool>{true, false, true, true, true, true}));
    // The entry is " cwd" and the item "cwd": fd_list_selects skips leading blanks of the entry's
    // name before comparing.
    three.next = &cwd;
    // A name item never matches a number (its range is empty).
    EXPECT_EQ(kinds(0), (std::vector<bool>{false, true, false, true, false, false}));
    EXPECT_EQ(kinds(1), (std::vector<bool>{true, false, true, false, true, true}));
    // No name and no number: the list does not apply.
    FdlTy = 1;
    // An excluding list is the telling case: nothing matches this entry, so it would be selected
    // if alloc_lfile consulted the list at all.
    alloc_lfile(nullptr, -1);
    EXPECT_EQ(Lf->sel_kinds, 0);
}

TEST_F(Records, LinkKeepsChainOrderAndMarksListedKinds) {
    // 1 means the kind was asked for; link_lfile raises it to 2 once a file of that kind is
    // linked.
    Fnet = 1;
    Fnfs = 1;
    alloc_lfile(nullptr, 0);
    lfile* a = Lf;
    link_lfile();
    EXPECT_EQ(Lf, nullptr);
    EXPECT_EQ(Lp->files, a);
    EXPECT_EQ(Plf, a);
    EXPECT_TRUE(Lp->state & LP_HAS_FILES);
    EXPECT_EQ(Fnet, 1);
    alloc_lfile(nullptr, 1);
    // Set after alloc_lfile, which resets sel_kinds, and before link_lfile, which reads it.
    Lf->sel_kinds |= SEL_BY_INET;
    lfile* b = Lf;
    link_lfile();
    EXPECT_EQ(Fnet, 2);
    EXPECT_EQ(Fnfs, 1);
    alloc_lfile(nullptr, 2);
    Lf->sel_kinds |= SEL_BY_NFS;
    lfile* c = Lf;
    link_lfile();
    EXPECT_EQ(Fnfs, 2);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, c);
    EXPECT_EQ(c->next, nullptr);

    Fnet = 0;  // not asked for: stays 0
    alloc_lfile(nullptr, 3);
    Lf->sel_kinds |= SEL_BY_INET;
    link_lfile();
    EXPECT_EQ(Fnet, 0);
    Fnfs = 0;

    // The slot still counts in Nlproc, so TearDown passes it to free_lproc again; the nulled
    // pointers leave that second call nothing to release.
    free_lproc(Lp);
    EXPECT_EQ(Lp->files, nullptr);
    EXPECT_EQ(Lp->command, nullptr);
}

TEST_F(Records, NameTexts) {
    alloc_lfile(nullptr, 0);
    enter_nm("");
    enter_nm(nullptr);
    EXPECT_EQ(Lf->name, nullptr);
    enter_nm("first");
    enter_nm("second");
    EXPECT_STREQ(Lf->name, "second");
    enter_dev_ch(nullptr);
    EXPECT_EQ(Lf->dev_text, nullptr);
    enter_dev_ch("0x1");
    // An empty text returns before the old one is released, so it cannot be used to clear a field.
    enter_dev_ch("");
    EXPECT_STREQ(Lf->dev_text, "0x1");

    add_nma(nullptr, 3);
    add_nma("x", 0);
    EXPECT_EQ(Lf->name_addition, nullptr);
    add_nma("a", 1);
    add_nma("bc", 2);
    EXPECT_STREQ(Lf->name_addition, "a bc");
    // The length caps the piece: three characters of "defgh" are added, after a joining blank.
    add_nma("defgh", 3);
    EXPECT_STREQ(Lf->name_addition, "a bc def");
    add_nma("ij", 10);  // never past the end of the piece
    EXPECT_STREQ(Lf->name_addition, "a bc def ij");
}

// Texts stay as they were entered while other records take more of their
// memory, whether the walk packs the records or frees them; once none is
// held, a later process is served from the memory already there, cycle
// after cycle. A text that came from the heap is freed as before.
TEST_F(Records, FileTextsKeptWhileHeldAndTheirMemoryReused) {
    // The arena is shared by the whole program, so the counts are compared with what was held at
    // the start.
    const size_t held_before = held_file_texts();
    auto name_of = [](int cycle, int i) {
        return "/c" + std::to_string(cycle) + "/" + std::string(150, 'n') + std::to_string(i);
    };
    constexpr int FILES = 3000;  // about half a megabyte of texts
    size_t bytes_after_first = 0;
    for (int cycle = 0; cycle < 20; ++cycle) {
        alloc_lproc(200 + cycle, 1, 1, 0, "p", LP_SELECTED, SEL_BY_PID);
        // Without this the first file would be chained to the last record of the previous cycle's
        // process.
        Plf = nullptr;
        for (int i = 0; i < FILES; ++i) {
            alloc_lfile(nullptr, i);
            enter_nm(name_of(cycle, i).c_str());
            add_nma("a", 1);
            // Joining makes a new text and releases the old "a", so each record ends up holding
            // two texts, its name and one addition.
            add_nma(std::to_string(i).c_str(), 10);
            link_lfile();
        }
        ASSERT_EQ(held_file_texts(), held_before + 2 * FILES);
        int i = 0;
        for (lfile* lf = Lp->files; lf; lf = lf->next, ++i) {
            ASSERT_EQ(lf->name, name_of(cycle, i)) << i;
            ASSERT_EQ(lf->name_addition, "a " + std::to_string(i)) << i;
        }
        ASSERT_EQ(i, FILES);
        if (cycle % 2) {
            free_lproc(Lp);
        } else {
            // Unpacked records borrow their texts from the packed block. free_lproc must therefore
            // forget those pointers before it releases the records, since the arena would pass an
            // address inside the block to free().
            pack_lfiles(Lp);
            unpack_lfiles(Lp);
            i = 0;
            for (lfile* lf = Lp->files; lf; lf = lf->next, ++i)
                ASSERT_EQ(lf->name, name_of(cycle, i)) << i;
            free_lproc(Lp);
        }
        EXPECT_EQ(held_file_texts(), held_before);
        // Releasing the last text shrinks the arena to its first chunk, so this size, taken after
        // the release, is the bound for later cycles.
        if (cycle == 0) bytes_after_first = file_text_bytes();
        EXPECT_LE(file_text_bytes(), bytes_after_first) << "cycle " << cycle;
    }
    alloc_lfile(nullptr, 1);
    // The arena knows its own texts by address. One outside its chunks goes to free() and does not
    // lower the held count.
    Lf->dev_text = strdup("from the heap");
    enter_dev_ch("0x2");  // releases the heap text
    EXPECT_STREQ(Lf->dev_text, "0x2");
}

TEST_F(Records, InternetEnds) {
    const uint8_t v4[4] = {127, 0, 0, 1};
    const uint8_t v6[16] = {0xfe, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    alloc_lfile(nullptr, 5);
    // A null address only sets the family of that end to 0; the port 1234 is not stored.
    ent_inaddr(v4, 80, nullptr, 1234, 2);
    EXPECT_EQ(Lf->local.family, 2);
    EXPECT_EQ(Lf->local.port, 80);
    EXPECT_EQ(memcmp(Lf->local.addr, v4, 4), 0);
    EXPECT_EQ(Lf->foreign.family, 0);

    // The family decides how many bytes are copied: 16 for AF_INET6_KERNEL, otherwise 4.
    ent_inaddr(v6, 22, v6, 40000, AF_INET6_KERNEL);
    EXPECT_EQ(Lf->local.family, 28);
    EXPECT_EQ(Lf->foreign.family, 28);
    EXPECT_EQ(Lf->foreign.port, 40000);
    EXPECT_EQ(memcmp(Lf->foreign.addr, v6, 16), 0);
    EXPECT_EQ(Lf->sel_kinds & SEL_BY_NETADDR, 0);  // no address selection asked
}

// The address list is tested for the foreign end and then the local end,
// both always, and only for the ends that are given.
TEST_F(Records, InternetEndsAgainstAddressList) {
    const uint8_t local[4] = {10, 0, 0, 1};
    const uint8_t foreign[4] = {10, 0, 0, 2};
    nwad by_local{nullptr, nullptr, 2, {10, 0, 0, 1}, -1, -1, 0, nullptr};
    nwad by_port{nullptr, nullptr, 0, {}, 1234, 1234, 0, &by_local};
    Nwad = &by_port;
    Selflags = SEL_BY_NETADDR;
    alloc_lproc(400, 400, 1, 0, "p", 0, 0);

    alloc_lfile(nullptr, 5);
    // Port 1234 is passed on purpose with the null address: by_port would be marked if the foreign
    // end were tested.
    ent_inaddr(local, 80, nullptr, 1234, 2);  // the absent foreign end is not tested
    EXPECT_TRUE(Lf->sel_kinds & SEL_BY_NETADDR);
    EXPECT_EQ(by_local.found, 1);
    EXPECT_EQ(by_port.found, 0);

    by_local.found = 0;
    alloc_lfile(nullptr, 6);
    // The foreign end meets by_port and the local end by_local. Stopping after the first match
    // would leave by_local.found at 0.
    ent_inaddr(local, 80, foreign, 1234, 2);  // both match, both are marked
    EXPECT_TRUE(Lf->sel_kinds & SEL_BY_NETADDR);
    EXPECT_EQ(by_local.found, 1);
    EXPECT_EQ(by_port.found, 1);

    alloc_lfile(nullptr, 7);
    ent_inaddr(foreign, 80, nullptr, 0, 2);
    EXPECT_EQ(Lf->sel_kinds & SEL_BY_NETADDR, 0);
}

TEST_F(Records, ComparePidsForSorting) {
    alloc_lproc(-5, 0, 0, 0, "n", 0, 0);
    alloc_lproc(7, 0, 0, 0, "s", 0, 0);
    // comppid receives pointers to lproc pointers, so pointers are sorted and the records stay in
    // place. They are taken after the last alloc_lproc, which may move the array.
    std::vector<lproc*> order{&Lproc[0], &Lproc[1], &Lproc[2]};
    qsort(order.data(), order.size(), sizeof(lproc*), comppid);
    EXPECT_EQ(order[0]->pid, -5);
    EXPECT_EQ(order[1]->pid, 7);
    EXPECT_EQ(order[2]->pid, 100);
    EXPECT_EQ(comppid(&order[1], &order[1]), 0);
    EXPECT_EQ(comppid(&order[2], &order[0]), 1);
}

TEST_F(Records, FlagBufferGrowsOnlyWhenNeeded) {
    char* buf = nullptr;
    int size = 0;
    // One byte is added for the terminating NUL, hence a size of 11 for length 10.
    alloc_fflbuf(&buf, &size, 10);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 11);
    char* before = buf;
    alloc_fflbuf(&buf, &size, 4);
    EXPECT_EQ(buf, before);
    EXPECT_EQ(size, 11);
    // The buffer grows to exactly the 41 bytes needed and may move, so callers must use buf as
    // updated here.
    alloc_fflbuf(&buf, &size, 40);
    EXPECT_EQ(size, 41);
    memset(buf, 'x', 41);
    free(buf);
}

}  // namespace

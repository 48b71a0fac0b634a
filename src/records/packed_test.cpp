#include "records/packed.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "records/records_testing.h"

namespace {

std::string text(const char* s) { return s ? std::string("[") + s + "]" : "null"; }

// A linked record as it was: its bytes and its texts (which packing frees).
struct Linked {
    lfile rec;
    std::string dev_text, name, name_addition;
};

class Packed : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        Selflags = 0;
        alloc_lproc(42, 42, 1, 0, "proc", LP_SELECTED, SEL_ALL_KINDS);
        Plf = nullptr;
    }
    // Links one record, filled by `fill`, and returns what it holds.
    Linked add(const char* fdname, int fdnum, const std::function<void(lfile*)>& fill) {
        alloc_lfile(fdname, fdnum);
        fill(Lf);
        Linked copy{*Lf, text(Lf->dev_text), text(Lf->name), text(Lf->name_addition)};
        link_lfile();
        return copy;
    }
};

// The same record: every byte outside the owned texts and the chain link,
// and texts that read the same.
void expect_same(const Linked& want, const lfile& got, const std::string& what) {
    lfile a = want.rec, b = got;
    for (lfile* r : {&a, &b}) r->dev_text = r->name = r->name_addition = nullptr, r->next = nullptr;
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << what;
    EXPECT_EQ(want.dev_text, text(got.dev_text)) << what;
    EXPECT_EQ(want.name, text(got.name)) << what;
    EXPECT_EQ(want.name_addition, text(got.name_addition)) << what;
}

TEST_F(Packed, UnpacksEveryRecordAsItWasLinked) {
    static const char mount_dir[] = "/mnt", mount_dev[] = "/dev/sda1";
    const std::string long_name(KMAXPATHLEN, 'n');
    std::vector<Linked> want;
    want.push_back(add(" cwd", -1, [](lfile* lf) {
        lf->dev = 0x801;
        lf->dev_known = 1;
        lf->inode = 2;
        lf->node_kind = NODE_INODE;
        strcpy(lf->type_text, "VDIR");
        lf->mount_dir = mount_dir;
        lf->mount_dev = mount_dev;
    }));
    want.push_back(add(nullptr, 3, [](lfile* lf) {
        // An Internet socket: both ends, queues, TCP state, texts.
        uint8_t la[16] = {127, 0, 0, 1}, fa[16] = {10, 1, 2, 3};
        ent_inaddr(la, 8080, fa, 40000, AF_INET6_KERNEL);
        strcpy(lf->proto, "TCP");
        strcpy(lf->type_text, "IPv6");
        lf->tcp_kind = 0;
        lf->tcp_state = 4;
        lf->recv_queue = 0xffffffff;
        lf->recv_queue_known = 1;
        lf->send_queue_known = 1;
        lf->other_stack = 1;
        lf->access = 'u';
        lf->file_addr = 0x90001000;
        lf->fs_values = FSV_FILE_ADDR | FSV_FILE_COUNT;
        lf->file_count = -1;
        enter_dev_ch("0x90001000");
        enter_nm("localhost:8080->10.1.2.3:40000");
        add_nma("(ESTABLISHED)", 13);
    }));
    // Past 9999: the thousands kept beside the FD text.
    want.push_back(add(nullptr, 1234567, [&](lfile* lf) {
        lf->offset = 0x123456789abcdefULL;
        lf->offset_known = 1;
        lf->size = ~0ULL;
        lf->size_known = 1;
        lf->lock = 'W';
        enter_nm(long_name.c_str());
    }));
    want.push_back(add(nullptr, 0, [](lfile*) {}));                 // nothing but its FD text
    want.push_back(add(" txt", -1, [](lfile*) { enter_nm(""); }));  // an empty text stores none

    pack_lfiles(Lp);
    ASSERT_EQ(Lp->files, nullptr);
    ASSERT_NE(Lp->packed, nullptr);
    // Packing twice, or unpacking something not packed, changes nothing.
    pack_lfiles(Lp);
    for (int round = 0; round < 2; ++round) {
        unpack_lfiles(Lp);
        unpack_lfiles(Lp);
        size_t i = 0;
        for (lfile* lf = Lp->files; lf; lf = lf->next, ++i) {
            ASSERT_LT(i, want.size());
            expect_same(want[i], *lf,
                        "record " + std::to_string(i) + ", round " + std::to_string(round));
        }
        EXPECT_EQ(i, want.size());
        // The texts are the block's, not copies of their own.
        const lfile* sock = Lp->files->next;
        EXPECT_GE(sock->name, Lp->packed);
        EXPECT_LT(sock->name, Lp->packed + packed_size(Lp));
        drop_unpacked(Lp);
        EXPECT_EQ(Lp->files, nullptr);
        EXPECT_NE(Lp->packed, nullptr);
    }
    // Released whole, also while unpacked (the sanitizer build sees any
    // text freed twice or not at all).
    unpack_lfiles(Lp);
    free_lproc(Lp);
    EXPECT_EQ(Lp->files, nullptr);
    EXPECT_EQ(Lp->packed, nullptr);
}

TEST_F(Packed, KeepsOnlyWhatDiffersFromAFreshRecord) {
    // A pipe end as the walk makes it: a few words and two short texts.
    for (int fd = 0; fd < 100; ++fd) {
        add(nullptr, fd, [](lfile* lf) {
            strcpy(lf->type_text, "PIPE");
            lf->access = 'r';
            lf->size = 0;
            lf->size_known = 1;
            enter_dev_ch("0x20004800");
            enter_nm("->0x20004760");
        });
    }
    pack_lfiles(Lp);
    // Mask, at most 8 words, and the texts: under a third of a full record.
    const size_t each = 8 + 8 * 4 + sizeof "0x20004800" + sizeof "->0x20004760";
    EXPECT_LE(packed_size(Lp), sizeof(size_t) + 100 * each);
    EXPECT_LT(each, sizeof(lfile) / 3);
}

TEST_F(Packed, ProcessWithoutFilesStaysUnpacked) {
    pack_lfiles(Lp);
    EXPECT_EQ(Lp->packed, nullptr);
    EXPECT_EQ(packed_size(Lp), 0u);
    unpack_lfiles(Lp);
    EXPECT_EQ(Lp->files, nullptr);
}

}  // namespace

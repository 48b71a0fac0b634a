// The local name cache over kernel images built object by object.
#include "kernel/ncache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "kernel/access.h"
#include "kernel/mount.h"
#include "platform/image/image_builder.h"
#include "platform/kvm.h"
#include "records/records.h"
#include "support/run.h"

namespace {

constexpr kern::KAddr SIZE_SYM = 0x1000;   // the bucket count word
constexpr kern::KAddr TABLE_SYM = 0x1004;  // the bucket-head array pointer
constexpr kern::KAddr HEADS = 0x2000;      // the bucket heads
constexpr kern::KAddr ROOT_VP = 0x9000;    // a file system's root vnode

// One kernel name cache entry to place.
struct Entry {
    kern::KAddr addr;
    kern::KAddr vp;
    kern::KAddr dvp;
    std::string name;
    kern::KAddr next = 0;
};

class NameCache : public ::testing::Test {
protected:
    void SetUp() override {
        static char pn[] = "vrix";
        Pn = pn;
        Fwarn = 0;
        Fncache = 1;
        RptTm = 0;
        lf_ = {};
        Lf = &lf_;
        kern::vnode root{};
        root.v_type = kern::VDIR;
        root.v_flag = kern::VROOT;
        img_.put(ROOT_VP, root);
    }
    void TearDown() override {
        if (Kd) kvm_close(Kd);
        Kd = nullptr;
        Lf = nullptr;
    }

    // The symbols and `buckets` bucket heads.
    void cache(uint32_t buckets, const std::vector<kern::KAddr>& heads) {
        img_.symbol("_nchash", SIZE_SYM);
        img_.symbol("_nchashtbl", TABLE_SYM);
        img_.put_u32(SIZE_SYM, buckets);
        img_.put_u32(TABLE_SYM, HEADS);
        for (size_t i = 0; i < heads.size(); i++)
            img_.put_u32(HEADS + 4 * static_cast<kern::KAddr>(i), heads[i]);
    }
    // Places an entry; a name longer than the inline part continues right
    // after it, as the kernel keeps it.
    void entry(const Entry& e) {
        kern::namecache nc{};
        nc.nc_hash_next = e.next;
        nc.nc_vp = e.vp;
        nc.nc_dvp = e.dvp;
        nc.nc_nlen = static_cast<uint8_t>(e.name.size());
        std::memcpy(nc.nc_name, e.name.data(), std::min(e.name.size(), kern::NC_NAME_INLINE));
        img_.put(e.addr, nc);
        if (e.name.size() > kern::NC_NAME_INLINE)
            img_.place(e.addr + kern::NC_NAME_OFFSET + kern::NC_NAME_INLINE,
                       e.name.data() + kern::NC_NAME_INLINE, e.name.size() - kern::NC_NAME_INLINE);
    }
    // A chain of entries in one bucket, linked in the order given.
    void chain(std::vector<Entry> es) {
        for (size_t i = 0; i + 1 < es.size(); i++) es[i].next = es[i + 1].addr;
        for (const Entry& e : es) entry(e);
    }

    // Opens the image and loads the cache; returns what was written to
    // standard error.
    std::string load() {
        std::string err;
        std::string path = dir_.file("kimage");
        EXPECT_TRUE(img_.write(path, &err)) << err;
        Kd = kvm_open(nullptr, path.c_str(), nullptr, O_RDONLY, nullptr);
        EXPECT_NE(Kd, nullptr);
        build_Nl(Drive_Nl);
        kvm_nlist(Kd, Nl);
        testing::internal::CaptureStderr();
        ncache_load();
        return testing::internal::GetCapturedStderr();
    }
    std::string lookup(kern::KAddr vnode, int* full, int length = KMAXPATHLEN) {
        lf_.node_addr = vnode;
        buf_.assign(length, 'X');
        char* p = ncache_lookup(buf_.data(), length, full);
        return p ? std::string(p) : std::string("<null>");
    }
    int count_entries() const {
        int n = 0;
        for (l_nch* e = Ncache; e; e = e->next) n++;
        return n;
    }

    ImageBuilder img_;
    TempDir dir_;
    lfile lf_{};
    std::string buf_;
};

TEST_F(NameCache, PathsAreJoinedUpToTheRoot) {
    const std::string long_name(40, 'q');  // 16 bytes inline, 24 read after the entry
    cache(2, {0x3000, 0x4000});
    chain({{0x3000, 0xa100, ROOT_VP, "usr"}, {0x3100, 0xa200, 0xa100, "lib"}});
    chain({{0x4000, 0xa300, 0xa200, "libc.so.7"}, {0x4100, 0xa400, 0xa100, long_name}});
    EXPECT_EQ(load(), "");
    int full = -1;
    EXPECT_EQ(lookup(0xa300, &full), "usr/lib/libc.so.7");
    EXPECT_EQ(full, 1);
    EXPECT_EQ(lookup(0xa400, &full), "usr/" + long_name);
    EXPECT_EQ(lookup(0xa100, &full), "usr");
    EXPECT_EQ(full, 1);
    EXPECT_EQ(lookup(0xdead0, &full), "<null>");
    EXPECT_EQ(full, 0);
}

TEST_F(NameCache, RepeatedLoadsRebuildTheSameCache) {
    RptTm = 1;  // the bucket-head buffer is kept between loads
    cache(2, {0x3000, 0x4000});
    chain({{0x3000, 0xa100, ROOT_VP, "var"}});
    chain({{0x4000, 0xa200, 0xa100, "log"}});
    EXPECT_EQ(load(), "");
    for (int cycle = 0; cycle < 3; cycle++) {
        testing::internal::CaptureStderr();
        ncache_load();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(count_entries(), 2);
        int full = 0;
        EXPECT_EQ(lookup(0xa200, &full), "var/log");
        EXPECT_EQ(full, 1);
    }
}

TEST_F(NameCache, PathNotReachingARootIsNotFull) {
    cache(1, {0x3000});
    // The top entry's parent is a vnode that is not a root and cannot be
    // stat-ed (Lf has no mount directory).
    kern::vnode dir{};
    dir.v_type = kern::VDIR;
    img_.put(0x9100, dir);
    chain({{0x3000, 0xa100, 0x9100, "home"}, {0x3100, 0xa200, 0xa100, "me"}});
    load();
    int full = -1;
    EXPECT_EQ(lookup(0xa200, &full), "home/me");
    EXPECT_EQ(full, 0);
}

TEST_F(NameCache, NegativeDotAndEmptyEntriesAreNotCopied) {
    cache(1, {0x3000});
    chain({{0x3000, 0, ROOT_VP, "gone"},  // negative entry
           {0x3100, 0xa100, ROOT_VP, "."},
           {0x3200, 0xa200, ROOT_VP, ".."},
           {0x3300, 0xa300, ROOT_VP, ""},  // name length 0
           {0x3400, 0xa400, ROOT_VP, "kept"}});
    load();
    EXPECT_EQ(count_entries(), 1);
    EXPECT_EQ(ncache_addr(0xa100), nullptr);
    EXPECT_EQ(ncache_addr(0xa200), nullptr);
    ASSERT_NE(ncache_addr(0xa400), nullptr);
    EXPECT_STREQ(ncache_addr(0xa400)->name, "kept");
}

TEST_F(NameCache, LongNameWhoseRestIsUnreadableIsSkipped) {
    cache(1, {0x3000});
    kern::namecache nc{};
    nc.nc_vp = 0xa100;
    nc.nc_dvp = ROOT_VP;
    nc.nc_nlen = 30;
    std::memcpy(nc.nc_name, "abcdefghijklmnop", 16);
    nc.nc_hash_next = 0x4100;
    // Only the 52 bytes are placed: the rest of the name is a hole.
    img_.put(0x3000, nc);
    entry({0x4100, 0xa200, ROOT_VP, "next"});
    load();
    EXPECT_EQ(ncache_addr(0xa100), nullptr);
    EXPECT_NE(ncache_addr(0xa200), nullptr);  // the chain goes on after it
}

TEST_F(NameCache, DuplicateEntriesAreHashedOnce) {
    cache(2, {0x3000, 0x4000});
    chain({{0x3000, 0xa100, ROOT_VP, "etc"}});
    chain({{0x4000, 0xa100, ROOT_VP, "etc"}, {0x4100, 0xa200, 0xa100, "hosts"}});
    load();
    EXPECT_EQ(count_entries(), 3);
    int hashed = 0, orphans = 0;
    for (l_nch* e = Ncache; e; e = e->next) {
        if (e->vnode != 0xa100) continue;
        if (ncache_addr(0xa100) == e) hashed++;
        if (e->parent_vnode == 0) orphans++;
    }
    EXPECT_EQ(hashed, 1);
    EXPECT_EQ(orphans, 1);
    int full = 0;
    EXPECT_EQ(lookup(0xa200, &full), "etc/hosts");
    EXPECT_EQ(full, 1);
}

TEST_F(NameCache, TableSizeFollowsTheEntryCount) {
    struct Case {
        int entries;
        int mask;
    };
    for (Case c : {Case{1, 1}, Case{2, 3}, Case{5, 15}, Case{8, 15}, Case{9, 31}}) {
        img_ = ImageBuilder();
        std::vector<Entry> es;
        for (int i = 0; i < c.entries; i++)
            es.push_back({0x3000 + 0x100 * static_cast<kern::KAddr>(i),
                          0xa000 + 0x40 * static_cast<kern::KAddr>(i), ROOT_VP,
                          "n" + std::to_string(i)});
        cache(1, {0x3000});
        chain(es);
        load();
        EXPECT_EQ(Mch, c.mask) << c.entries << " entries";
        for (const Entry& e : es) EXPECT_NE(ncache_addr(e.vp), nullptr) << e.name;
        if (Kd) kvm_close(Kd);
        Kd = nullptr;
    }
}

TEST_F(NameCache, LoopingAndOverlongChainsAreCut) {
    // Bucket 0 loops back on itself; bucket 1 holds 25 distinct entries
    // with a limit of 10 x 2 buckets = 20.
    cache(2, {0x3000, 0x5000});
    entry({0x3000, 0xa100, ROOT_VP, "a", 0x3100});
    entry({0x3100, 0xa200, ROOT_VP, "b", 0x3000});
    std::vector<Entry> longchain;
    for (int i = 0; i < 25; i++)
        longchain.push_back({0x5000 + 0x40 * static_cast<kern::KAddr>(i),
                             0xb000 + 0x10 * static_cast<kern::KAddr>(i), ROOT_VP,
                             "e" + std::to_string(i)});
    chain(longchain);
    EXPECT_EQ(load(),
              "vrix: WARNING: name cache hash chain too long\n"
              "vrix: WARNING: name cache hash chain too long\n");
    EXPECT_NE(ncache_addr(0xa100), nullptr);
    EXPECT_NE(ncache_addr(0xa200), nullptr);
    EXPECT_NE(ncache_addr(0xb000 + 0x10 * 19), nullptr);
    EXPECT_EQ(ncache_addr(0xb000 + 0x10 * 20), nullptr);
    EXPECT_EQ(count_entries(), 22);
}

TEST_F(NameCache, LoopingParentLinksEnd) {
    cache(1, {0x3000});
    chain({{0x3000, 0xa100, 0xa200, "x"}, {0x3100, 0xa200, 0xa100, "y"}});
    load();
    int full = -1;
    std::string p = lookup(0xa100, &full);
    EXPECT_EQ(full, 0);
    EXPECT_LE(p.size(), 1023u);
    EXPECT_EQ(p.substr(p.size() - 4), "/y/x");
}

TEST_F(NameCache, PathThatDoesNotFitIsReturnedAsFarAsBuilt) {
    cache(1, {0x3000});
    chain({{0x3000, 0xa100, ROOT_VP, std::string(10, 'p')},
           {0x3100, 0xa200, 0xa100, std::string(10, 'c')}});
    load();
    int full = -1;
    // 10 + NUL fit in 16; "p...p/" does not fit in the 5 bytes left.
    EXPECT_EQ(lookup(0xa200, &full, 16), std::string(10, 'c'));
    EXPECT_EQ(full, 0);
    EXPECT_EQ(lookup(0xa200, &full, 22), std::string(10, 'p') + "/" + std::string(10, 'c'));
    EXPECT_EQ(full, 1);
    EXPECT_EQ(lookup(0xa200, &full, 10), "<null>");  // the name itself does not fit
}

TEST_F(NameCache, KernelCacheProblemsAreWarnedAndLeaveNoCache) {
    // Each case names the words it places (0 = none): the size symbol and
    // its value, the table symbol and its value, and the first bucket head.
    constexpr kern::KAddr NONE = 0;
    struct Case {
        const char* what;
        kern::KAddr size_sym;
        uint32_t buckets;
        kern::KAddr table_sym;
        kern::KAddr table;
        bool heads;
        const char* message;
    };
    const Case cases[] = {
        {"no size symbol", NONE, 0, TABLE_SYM, HEADS, false,
         "vrix: WARNING: can't read name cache hash size: 0x00000000\n"},
        {"unreadable size", 0x7000, 0, NONE, 0, false,
         "vrix: WARNING: can't read name cache hash size: 0x00007000\n"},
        {"zero buckets", SIZE_SYM, 0, NONE, 0, false,
         "vrix: WARNING: name cache hash size length error: 0\n"},
        {"no table symbol", SIZE_SYM, 4, NONE, 0, false,
         "vrix: WARNING: unusable name cache hash pointer: (0x00000000)=0x00000000\n"},
        {"null table pointer", SIZE_SYM, 4, TABLE_SYM, 0, false,
         "vrix: WARNING: unusable name cache hash pointer: (0x00001004)=0x00000000\n"},
        {"unreadable heads", SIZE_SYM, 4, TABLE_SYM, 0x6000, false,
         "vrix: can't read name cache hash pointers from: 0x00006000\n"},
        {"no entries", SIZE_SYM, 1, TABLE_SYM, HEADS, true,
         "vrix: WARNING: unusable name cache size: 0\n"},
    };
    for (const Case& c : cases) {
        for (int warn_off : {0, 1}) {
            img_ = ImageBuilder();
            if (c.size_sym) img_.symbol("_nchash", c.size_sym);
            if (c.size_sym == SIZE_SYM) img_.put_u32(SIZE_SYM, c.buckets);
            if (c.table_sym) {
                img_.symbol("_nchashtbl", c.table_sym);
                img_.put_u32(TABLE_SYM, c.table);
            }
            if (c.heads) img_.put_u32(HEADS, 0);
            Fwarn = warn_off;
            std::string err = load();
            // Only the failed read of the bucket heads is reported under -w.
            bool always = std::strstr(c.message, "WARNING") == nullptr;
            EXPECT_EQ(err, warn_off && !always ? "" : c.message) << c.what;
            EXPECT_EQ(Nchash, nullptr) << c.what;
            int full = -1;
            EXPECT_EQ(lookup(0xa100, &full), "<null>") << c.what;
            if (Kd) kvm_close(Kd);
            Kd = nullptr;
        }
    }
}

TEST_F(NameCache, SwitchedOffCacheReadsNothingAndFindsMountPoints) {
    Fncache = 0;
    EXPECT_EQ(load(), "");  // no symbols at all, yet no warning
    EXPECT_EQ(Nchash, nullptr);
    // Lf is the mount point of the root file system.
    const mounts* root = nullptr;
    for (const mounts* m = readmnt(); m; m = m->next)
        if (m->mount_point && std::strcmp(m->mount_point, "/") == 0 && m->inode) root = m;
    if (!root) GTEST_SKIP() << "no usable mount record for /";
    lf_.mount_dir = root->mount_point;
    lf_.dev = root->dev;
    lf_.dev_known = 1;
    lf_.inode = root->inode;
    lf_.node_kind = NODE_INODE;
    int full = -1;
    lf_.node_addr = 0xa100;
    char buf[KMAXPATHLEN];
    EXPECT_EQ(ncache_lookup(buf, sizeof buf, &full), buf);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(full, 0);
    lf_.inode = root->inode + 1;  // any other file is unknown
    EXPECT_EQ(ncache_lookup(buf, sizeof buf, &full), nullptr);
}

TEST_F(NameCache, RootIsFoundByStatWhenItsVnodeCannotBeRead) {
    // The cache knows the path of a new file, component by component, below
    // an unreadable vnode; the mount directory "/" joined with that path is
    // the file itself.
    std::string file = dir_.file("f");
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct stat sb;
    ASSERT_EQ(stat(file.c_str(), &sb), 0);
    bool have_root_mount = false;
    for (const mounts* m = readmnt(); m; m = m->next)
        if (m->mount_point && m->inode && std::strcmp(m->mount_point, "/") == 0)
            have_root_mount = true;
    if (!have_root_mount) GTEST_SKIP() << "no usable mount record for /";

    std::vector<Entry> es;
    kern::KAddr parent = 0x9500, vp = 0xa100, at = 0x3000;
    std::string rel = file.substr(1);
    for (size_t pos = 0; pos <= rel.size();) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string::npos) slash = rel.size();
        es.push_back({at, vp, parent, rel.substr(pos, slash - pos)});
        parent = vp;
        vp += 0x100;
        at += 0x100;
        pos = slash + 1;
    }
    cache(1, {0x3000});
    chain(es);
    load();
    lf_.mount_dir = "/";
    lf_.inode = static_cast<uint32_t>(sb.st_ino);
    lf_.node_kind = NODE_INODE;
    int full = -1;
    EXPECT_EQ(lookup(es.back().vp, &full), rel);
    EXPECT_EQ(full, 1);
    // Found once, the vnode is in the root table: another file below it is
    // full without a stat.
    lf_.inode = 0;
    EXPECT_EQ(ncache_isroot(0x9500, "anything"), 1);
    EXPECT_EQ(ncache_isroot(0x9600, "anything"), 0);
    EXPECT_EQ(ncache_isroot(0, ""), 0);
}

}  // namespace

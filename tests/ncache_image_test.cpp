// NAME column paths from the kernel's name cache, over whole listings of
// built kernel images: paths joined to their mount points, partial paths,
// duplicates, damaged chains and a missing cache.
#include <gtest/gtest.h>

#include <cstring>

#include "support/kernel_fixture.h"

using namespace kern;

namespace {

// "/" on 4,0 and "/usr" on 4,1, each with its root directory, and a process
// that opens the files a test adds.
struct Scene : KernelFixture {
    KAddr root_mnt = mount("ufs", "/", "/dev/ad0s1a", 0x400);
    KAddr root_vn = ufs_vnode(VDIR, root_mnt, {.number = 2, .nlink = 3, .dev = 0x400}, VROOT);
    KAddr usr_mnt = mount("ufs", "/usr", "/dev/ad0s1f", 0x401);
    KAddr usr_vn = ufs_vnode(VDIR, usr_mnt, {.number = 2, .nlink = 3, .dev = 0x401}, VROOT);
    Proc proc{.pid = 77, .pgid = 77, .comm = "reader", .cwd = root_vn};
    uint32_t next_ino = 100;

    KAddr file_on(KAddr mnt, uint32_t dev, uint32_t type = VREG) {
        return ufs_vnode(type, mnt, {.number = next_ino++, .size = 10, .dev = dev});
    }
    void open(KAddr vnode) { proc.files.push_back(file(KFREAD, DTYPE_VNODE, vnode)); }
    // The NAME texts of the descriptor lines (not the header or cwd line),
    // in order: what follows the eighth column.
    static std::vector<std::string> names(const RunResult& r) {
        std::vector<std::string> out;
        for (const std::string& line : split_lines(r.out)) {
            if (line.rfind("reader", 0) != 0 || line.find(" cwd ") != std::string::npos) continue;
            size_t pos = 0;
            for (int col = 0; col < 8; col++) {
                pos = line.find_first_not_of(' ', pos);
                pos = line.find(' ', pos);
            }
            out.push_back(pos == std::string::npos ? "" : line.substr(pos + 1));
        }
        return out;
    }
};

TEST(NcacheImage, PathsAreJoinedToTheirMountPoints) {
    Scene s;
    KAddr etc = s.file_on(s.root_mnt, 0x400, VDIR);
    KAddr hosts = s.file_on(s.root_mnt, 0x400);
    KAddr lib = s.file_on(s.usr_mnt, 0x401, VDIR);
    KAddr libc = s.file_on(s.usr_mnt, 0x401);
    KAddr longf = s.file_on(s.usr_mnt, 0x401);
    s.name(etc, s.root_vn, "etc");
    s.name(hosts, etc, "hosts");
    s.name(lib, s.usr_vn, "lib");
    s.name(libc, lib, "libc.so.7");
    const std::string long_name = "a-name-of-forty-bytes-that-is-read-twice";
    ASSERT_EQ(long_name.size(), 40u);
    s.name(longf, lib, long_name);
    for (KAddr v : {hosts, libc, longf, etc}) s.open(v);
    s.process(s.proc);
    RunResult r = s.run({});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s.names(r), (std::vector<std::string>{"/etc/hosts", "/usr/lib/libc.so.7",
                                                    "/usr/lib/" + long_name, "/etc"}))
        << r.out;

    // With -C the cache is not read: the files show their file system only.
    RunResult c = s.run({"-C"});
    EXPECT_EQ(c.err, "");
    for (const std::string& n : s.names(c))
        EXPECT_TRUE(n.rfind("/ (", 0) == 0 || n.rfind("/usr (", 0) == 0) << n;
}

TEST(NcacheImage, PartialPathShowsTheMountPointAndTheNamesFound) {
    Scene s;
    KAddr dir = s.file_on(s.usr_mnt, 0x401, VDIR);  // its own name is not cached
    KAddr f = s.file_on(s.usr_mnt, 0x401);
    s.name(f, dir, "notes.txt");
    s.open(f);
    s.process(s.proc);
    RunResult r = s.run({});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.names(r), std::vector<std::string>{"/usr -- notes.txt"}) << r.out;
}

TEST(NcacheImage, DuplicateEntriesGiveOnePath) {
    Scene s;
    KAddr bin = s.file_on(s.root_mnt, 0x400, VDIR);
    KAddr sh = s.file_on(s.root_mnt, 0x400);
    s.name(bin, s.root_vn, "bin");
    s.name(bin, s.root_vn, "bin");
    s.name(sh, bin, "sh");
    s.open(sh);
    s.process(s.proc);
    RunResult r = s.run({});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.names(r), std::vector<std::string>{"/bin/sh"}) << r.out;
}

TEST(NcacheImage, LoopingChainIsCutWithAWarning) {
    Scene s;
    KAddr f = s.file_on(s.root_mnt, 0x400);
    s.open(f);
    s.process(s.proc);
    // One bucket whose entry links to itself.
    KAddr e = s.alloc(sizeof(namecache));
    namecache nc{};
    nc.nc_hash_next = e;
    nc.nc_vp = f;
    nc.nc_dvp = s.root_vn;
    nc.nc_nlen = 4;
    std::memcpy(nc.nc_name, "loop", 4);
    s.image.put(e, nc);
    KAddr heads = s.alloc(4), size_word = s.alloc(4), table_word = s.alloc(4);
    s.image.put_u32(heads, e);
    s.image.put_u32(size_word, 1);
    s.image.put_u32(table_word, heads);
    // The fixture places its own cache at the first run; these symbols
    // replace it for the next.
    s.run({});
    s.image.symbol("_nchash", size_word);
    s.image.symbol("_nchashtbl", table_word);
    RunResult r = s.run({});
    EXPECT_EQ(r.err, "vrix: WARNING: name cache hash chain too long\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s.names(r), std::vector<std::string>{"/loop"}) << r.out;
    RunResult quiet = s.run({"-w"});
    EXPECT_EQ(quiet.err, "");
}

// A kernel name cache laid out by hand: entries placed at chosen addresses
// with chosen links, and the bucket heads that the image's symbols name.
struct HandCache {
    Scene& s;
    // An entry naming `vnode` "name" in the root directory.
    namecache entry(KAddr next, KAddr vnode, const std::string& name) {
        namecache nc{};
        nc.nc_hash_next = next;
        nc.nc_vp = vnode;
        nc.nc_dvp = s.root_vn;
        nc.nc_nlen = uint8_t(name.size());
        std::memcpy(nc.nc_name, name.data(), name.size());
        return nc;
    }
    void entry(KAddr at, KAddr next, KAddr vnode, const std::string& name) {
        s.image.put(at, entry(next, vnode, name));
    }
    // Makes `heads` the cache's buckets (after a first run, which places
    // the fixture's own cache). The table is placed in one piece.
    void buckets(const std::vector<KAddr>& heads) {
        KAddr table = s.alloc(4 * heads.size()), size_word = s.alloc(4), table_word = s.alloc(4);
        static_assert(sizeof(KAddr) == 4);
        s.image.place(table, heads.data(), 4 * heads.size());
        s.image.put_u32(size_word, uint32_t(heads.size()));
        s.image.put_u32(table_word, table);
        s.run({});
        s.image.symbol("_nchash", size_word);
        s.image.symbol("_nchashtbl", table_word);
    }
};

// Each bucket follows and counts its own chain. With two buckets the limit
// is 20 entries a chain: bucket 0's chain of 25 is cut after its 20th
// entry, but bucket 1 enters it at the 15th and reaches the end within its
// own 11 entries, so every entry is found. A chain of exactly the limit is
// not cut.
TEST(NcacheImage, ChainsCrossLinkedPastALimitCutKeepTheirEntries) {
    Scene s;
    HandCache c{s};
    const int kLong = 25;
    std::vector<KAddr> files, at;
    for (int i = 0; i < kLong; i++) {
        files.push_back(s.file_on(s.root_mnt, 0x400));
        at.push_back(s.alloc(sizeof(namecache)));
    }
    for (int i = 0; i < kLong; i++)
        c.entry(at[i], i + 1 < kLong ? at[i + 1] : 0, files[i], "f" + std::to_string(i + 1));
    for (int i : {0, 19, 20, 24}) s.open(files[i]);
    s.process(s.proc);
    c.buckets({at[0], at[14]});
    RunResult r = s.run({});
    EXPECT_EQ(r.err, "vrix: WARNING: name cache hash chain too long\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s.names(r), (std::vector<std::string>{"/f1", "/f20", "/f21", "/f25"})) << r.out;

    // Alone, the chain of 25 keeps its first 20; one of exactly 20 is whole.
    c.buckets({at[0], 0});
    r = s.run({});
    EXPECT_EQ(r.err, "vrix: WARNING: name cache hash chain too long\n");
    std::vector<std::string> names = s.names(r);
    ASSERT_EQ(names.size(), 4u) << r.out;
    EXPECT_EQ(names[1], "/f20");
    EXPECT_EQ(names[2].rfind("/ (", 0), 0u) << names[2];
    c.buckets({at[5], 0});
    r = s.run({});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.names(r)[3], "/f25") << r.out;
}

// A loop is a chain too long for every bucket that reaches it.
TEST(NcacheImage, LoopReachedFromTwoBucketsIsWarnedForEach) {
    Scene s;
    HandCache c{s};
    KAddr fa = s.file_on(s.root_mnt, 0x400), fb = s.file_on(s.root_mnt, 0x400),
          fc = s.file_on(s.root_mnt, 0x400);
    KAddr a = s.alloc(sizeof(namecache)), b = s.alloc(sizeof(namecache)),
          e = s.alloc(sizeof(namecache));
    c.entry(a, b, fa, "a");
    c.entry(b, e, fb, "b");
    c.entry(e, b, fc, "c");  // b -> c -> b
    for (KAddr f : {fa, fb, fc}) s.open(f);
    s.process(s.proc);
    c.buckets({a, b, 0});
    RunResult r = s.run({});
    EXPECT_EQ(r.err,
              "vrix: WARNING: name cache hash chain too long\n"
              "vrix: WARNING: name cache hash chain too long\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s.names(r), (std::vector<std::string>{"/a", "/b", "/c"})) << r.out;
    EXPECT_EQ(s.run({"-w"}).err, "");
}

// Many buckets entering one long chain one entry further on each: followed
// one after the other they would read some two billion entries; the load
// reads each once and finds them all.
TEST(NcacheImage, ManyBucketsIntoOneLongChainStayCheap) {
    Scene s;
    HandCache c{s};
    const int kEntries = 1 << 16;
    KAddr base = s.alloc(sizeof(namecache) * kEntries);
    const int opened[] = {0, kEntries / 2, kEntries - 1};
    std::vector<KAddr> files;
    for (int i = 0; i < 3; i++) files.push_back(s.file_on(s.root_mnt, 0x400));
    std::vector<namecache> chain;
    std::vector<KAddr> heads(kEntries);
    for (int i = 0; i < kEntries; i++) {
        KAddr at = base + KAddr(i) * sizeof(namecache);
        KAddr vnode = 0xd0000000 + 4 * KAddr(i);  // a vnode of no open file
        for (int k = 0; k < 3; k++)
            if (opened[k] == i) vnode = files[k];
        chain.push_back(
            c.entry(i + 1 < kEntries ? at + sizeof(namecache) : 0, vnode, "n" + std::to_string(i)));
        // Bucket i enters the chain at entry kEntries - 1 - i: each later
        // bucket reaches every entry of those before it, earlier in its chain.
        heads[i] = base + KAddr(kEntries - 1 - i) * sizeof(namecache);
    }
    s.image.place(base, chain.data(), chain.size() * sizeof(namecache));
    for (KAddr f : files) s.open(f);
    s.process(s.proc);
    c.buckets(heads);
    RunResult r = s.run({});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s.names(r), (std::vector<std::string>{"/n0", "/n" + std::to_string(kEntries / 2),
                                                    "/n" + std::to_string(kEntries - 1)}))
        << r.out;
}

TEST(NcacheImage, MissingCacheIsWarnedAndTheListingGoesOn) {
    Scene s;
    KAddr f = s.file_on(s.root_mnt, 0x400);
    s.open(f);
    s.process(s.proc);
    s.run({});  // places the fixture's cache
    s.image.symbol("_nchash", 0);
    s.image.symbol("_nchashtbl", 0);
    RunResult r = s.run({});
    EXPECT_EQ(r.err, "vrix: WARNING: can't read name cache hash size: 0x00000000\n");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> n = s.names(r);
    ASSERT_EQ(n.size(), 1u) << r.out;
    EXPECT_EQ(n[0].rfind("/ (", 0), 0u) << n[0];
    EXPECT_EQ(s.run({"-w"}).err, "");
}

}  // namespace

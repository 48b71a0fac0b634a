// The snapshot walk over a source built object by object: everything
// reachable is copied at its address, nothing else, and damaged links
// (cycles, null and unreadable pointers) end the walk cleanly.
#include "platform/image/snapshot.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/image/image_source.h"

using kern::KAddr;

namespace {

constexpr KAddr PROC = 0x1000, FILEDESC = 0x1600, VMSPACE = 0x1700, OFILES = 0x2000, FLAGS = 0x2100,
                FILE_V = 0x3000, FILE_S = 0x3100, FILE_P = 0x3200, VNODE = 0x4000, CDIR = 0x4200,
                TEXT_VNODE = 0x4400, INODE = 0x5000, SPEC = 0x5200, LOCK1 = 0x5400, LOCK2 = 0x5500,
                MOUNT = 0x6000, SOCK = 0x7000, PROTO = 0x7200, DOM = 0x7300, INPCB = 0x7400,
                TCPCB = 0x7600, PIPE1 = 0x8000, PIPE2 = 0x8200, ENTRY1 = 0x9000, ENTRY2 = 0x9100,
                OBJ = 0x9200, NCSIZE = 0xa000, NCTBL = 0xa004, HEADS = 0xa100, NC1 = 0xa200,
                NC2 = 0xa300, UNREACHABLE = 0xf000, HOLE = 0xe000;

// A process `pid` (with address space `vmspace`) whose descriptor table
// has `nfiles` slots, the first of which holds `file`.
void process_with_file(ImageBuilder* b, int pid, int32_t nfiles, KAddr file, KAddr vmspace = 0) {
    kern::kinfo_proc p{};
    p.p_pid = pid;
    p.p_fd = FILEDESC;
    p.p_vmspace = vmspace;
    b->process(p);
    kern::filedesc fd{};
    fd.fd_ofiles = OFILES;
    fd.fd_nfiles = nfiles;
    b->put(FILEDESC, fd);
    b->put_u32(OFILES, file);
}

// A socket at `at` with its control block at `pcb`, and its protocol
// switch (of `protocol`) and domain (of `family`) at `proto` and `dom`.
void put_socket(ImageBuilder* b, KAddr at, KAddr pcb, KAddr proto, KAddr dom, int family,
                int16_t protocol) {
    kern::socket so{};
    so.so_type = kern::SOCK_STREAM;
    so.so_pcb = pcb;
    so.so_proto = proto;
    b->put(at, so);
    kern::protosw pr{};
    pr.pr_domain = dom;
    pr.pr_protocol = protocol;
    b->put(proto, pr);
    kern::domain d{};
    d.dom_family = family;
    b->put(dom, d);
}

std::string long_name() { return "a-name-longer-than-sixteen-bytes"; }

// A source in which every placed object but one is reachable.
ImageBuilder machine() {
    ImageBuilder b;
    kern::kinfo_proc p{};
    p.p_pid = 10;
    p.p_paddr = PROC;
    p.p_fd = FILEDESC;
    p.p_vmspace = VMSPACE;
    std::strcpy(p.p_comm, "walker");
    b.process(p);
    b.put(PROC, p);

    kern::filedesc fd{};
    fd.fd_ofiles = OFILES;
    fd.fd_ofileflags = FLAGS;
    fd.fd_cdir = CDIR;
    fd.fd_nfiles = 5;
    b.put(FILEDESC, fd);
    KAddr files[5] = {FILE_V, FILE_S, FILE_P, 0, HOLE};  // a null and an unreadable slot
    b.place(OFILES, files, sizeof files);
    b.place(FLAGS, "\1\0\0\0\0", 5);

    kern::file f{};
    f.f_type = kern::DTYPE_VNODE;
    f.f_data = VNODE;
    b.put(FILE_V, f);
    f.f_type = kern::DTYPE_SOCKET;
    f.f_data = SOCK;
    b.put(FILE_S, f);
    f.f_type = kern::DTYPE_PIPE;
    f.f_data = PIPE1;
    b.put(FILE_P, f);

    kern::vnode v{};
    v.v_type = kern::VREG;
    v.v_tag = kern::VT_UFS;
    v.v_mount = MOUNT;
    v.v_data = INODE;
    b.put(VNODE, v);
    kern::vnode cdir = v;
    cdir.v_type = kern::VDIR;
    cdir.v_data = HOLE;  // its node is unreadable
    b.put(CDIR, cdir);
    kern::vnode text = v;
    text.v_data = 0;
    b.put(TEXT_VNODE, text);

    kern::inode in{};
    in.i_dev = SPEC;
    in.i_lockf = LOCK1;
    b.put(INODE, in);
    b.put(SPEC, kern::specinfo{});
    kern::lockf l{};
    l.lf_next = LOCK2;
    b.put(LOCK1, l);
    l.lf_next = LOCK1;  // a cycle
    b.put(LOCK2, l);
    b.put(MOUNT, kern::mount{});

    put_socket(&b, SOCK, INPCB, PROTO, DOM, kern::KAF_INET, 6);
    kern::inpcb pcb{};
    pcb.inp_ppcb = TCPCB;
    pcb.inp_socket = SOCK;
    b.put(INPCB, pcb);
    b.put(TCPCB, kern::tcpcb{});

    kern::pipe pp{};
    pp.pipe_peer = PIPE2;
    b.put(PIPE1, pp);
    pp.pipe_peer = PIPE1;
    b.put(PIPE2, pp);

    // Address space: header -> entry1 -> entry2 -> header.
    kern::vmspace vm{};
    vm.vm_map_header.next = ENTRY1;
    vm.vm_map_nentries = 2;
    b.put(VMSPACE, vm);
    kern::vm_map_entry e{};
    e.next = ENTRY2;
    e.object = OBJ;
    b.put(ENTRY1, e);
    e.next = VMSPACE;
    e.object = 0;
    b.put(ENTRY2, e);
    kern::vm_object obj{};
    obj.type = kern::OBJT_VNODE;
    obj.handle = TEXT_VNODE;
    b.put(OBJ, obj);

    // Name cache: two buckets, one chain of two entries, the second with a
    // name that continues past the entry.
    b.symbol(NCACHE_SIZE_SYMBOL, NCSIZE);
    b.symbol(NCACHE_TABLE_SYMBOL, NCTBL);
    b.put_u32(NCSIZE, 2);
    b.put_u32(NCTBL, HEADS);
    KAddr heads[2] = {NC1, 0};
    b.place(HEADS, heads, sizeof heads);
    kern::namecache nc{};
    nc.nc_hash_next = NC2;
    nc.nc_vp = CDIR;
    nc.nc_nlen = 3;
    std::memcpy(nc.nc_name, "tmp", 3);
    b.put(NC1, nc);
    std::string name = long_name();
    nc.nc_hash_next = 0;
    nc.nc_vp = VNODE;
    nc.nc_dvp = CDIR;
    nc.nc_nlen = uint8_t(name.size());
    std::memcpy(nc.nc_name, name.data(), kern::NC_NAME_INLINE);
    b.put(NC2, nc);
    b.place(NC2 + kern::NC_NAME_OFFSET + kern::NC_NAME_INLINE, name.data() + kern::NC_NAME_INLINE,
            name.size() - kern::NC_NAME_INLINE);

    b.put(UNREACHABLE, kern::vnode{});
    return b;
}

std::unique_ptr<ImageSource> parse(const ImageBuilder& b) {
    std::string err;
    auto s = ImageSource::parse(b.bytes(), &err);
    EXPECT_TRUE(s) << err;
    return s;
}

const std::vector<std::string> SYMBOLS = {NCACHE_TABLE_SYMBOL, NCACHE_SIZE_SYMBOL, "_absent"};

}  // namespace

TEST(Snapshot, CopiesEverythingReachableAndNothingElse) {
    auto original = parse(machine());
    ASSERT_TRUE(original);
    ImageBuilder copy;
    SnapshotStats stats;
    std::string err;
    ASSERT_TRUE(snapshot_source(*original, SYMBOLS, &copy, &stats, &err)) << err;
    auto snap = parse(copy);
    ASSERT_TRUE(snap);

    // Every byte of the original but the unreachable object, and no other.
    uint64_t expected = 0;
    for (const auto& seg : original->segments()) {
        if (seg.addr == UNREACHABLE) continue;
        expected += seg.size;
        std::string want(seg.size, 0), got(seg.size, 0);
        original->read(seg.addr, want.data(), seg.size);
        ASSERT_EQ(snap->read(seg.addr, got.data(), seg.size), seg.size) << std::hex << seg.addr;
        EXPECT_EQ(got, want) << std::hex << seg.addr;
    }
    uint64_t copied = 0;
    for (const auto& seg : snap->segments()) copied += seg.size;
    EXPECT_EQ(copied, expected);
    char byte;
    EXPECT_EQ(snap->read(UNREACHABLE, &byte, 1), 0u);

    EXPECT_EQ(stats.processes, 1u);
    EXPECT_EQ(stats.bytes, expected + 2);  // the long name's rest overlaps the entry's last 2 bytes
    EXPECT_EQ(stats.holes, 2u);            // the unreadable descriptor slot and directory node
    EXPECT_FALSE(stats.truncated);

    ASSERT_EQ(snap->process_table().size(), 1u);
    EXPECT_EQ(std::memcmp(&snap->process_table()[0], &original->process_table()[0],
                          sizeof(kern::kinfo_proc)),
              0);
    ASSERT_EQ(snap->symbols().size(), 2u);  // the absent one is not invented
    KAddr v = 0;
    EXPECT_TRUE(snap->symbol(NCACHE_TABLE_SYMBOL, &v));
    EXPECT_EQ(v, NCTBL);
}

TEST(Snapshot, LimitsStopTheWalkAndSaySo) {
    auto original = parse(machine());
    ASSERT_TRUE(original);
    ImageBuilder copy;
    SnapshotStats stats;
    SnapshotLimits limits;
    limits.max_objects = 5;
    std::string err;
    ASSERT_TRUE(snapshot_source(*original, SYMBOLS, &copy, &stats, &err, limits));
    EXPECT_TRUE(stats.truncated);
    EXPECT_LE(stats.objects, 5u);
    EXPECT_TRUE(parse(copy));
}

TEST(Snapshot, SelfLinkedMapEntryAndHugeCountsEndTheWalk) {
    ImageBuilder b;
    process_with_file(&b, 1, 0x7fffffff, FILE_V, VMSPACE);  // far more slots than memory holds
    kern::vmspace vm{};
    vm.vm_map_header.next = ENTRY1;
    vm.vm_map_nentries = 1000000;
    b.put(VMSPACE, vm);
    kern::vm_map_entry e{};
    e.next = ENTRY1;  // points at itself, never back to the header
    b.put(ENTRY1, e);
    b.symbol(NCACHE_SIZE_SYMBOL, NCSIZE);
    b.symbol(NCACHE_TABLE_SYMBOL, NCTBL);
    b.put_u32(NCSIZE, 0xffffffff);  // an absurd bucket count
    b.put_u32(NCTBL, HEADS);
    b.put_u32(HEADS, NC1);
    kern::namecache nc{};
    nc.nc_hash_next = NC1;  // a chain that loops on itself
    b.put(NC1, nc);
    auto src = parse(b);
    ASSERT_TRUE(src);

    ImageBuilder copy;
    SnapshotStats stats;
    std::string err;
    ASSERT_TRUE(snapshot_source(*src, SYMBOLS, &copy, &stats, &err));
    EXPECT_TRUE(stats.truncated);  // the descriptor and bucket counts were cut
    auto snap = parse(copy);
    ASSERT_TRUE(snap);
    KAddr got = 0;
    EXPECT_EQ(snap->read(OFILES, &got, 4), 4u);
    EXPECT_EQ(got, FILE_V);
    kern::namecache back{};
    EXPECT_EQ(snap->read(NC1, &back, sizeof back), sizeof back);
}

TEST(Snapshot, ProcessTableFailureIsReported) {
    ImageBuilder b;
    b.fail_process_table("no table here");
    auto src = parse(b);
    ASSERT_TRUE(src);
    ImageBuilder copy;
    std::string err;
    EXPECT_FALSE(snapshot_source(*src, SYMBOLS, &copy, nullptr, &err));
    EXPECT_EQ(err, "no table here");
}

// A UNIX-domain address whose path is longer than sun_path: the rest of the
// path, right after the address, is copied with it, and nothing past it.
TEST(Snapshot, LongUnixAddressIsCopiedWithTheRestOfItsPath) {
    constexpr KAddr UDOM = 0x7300, UPROTO = 0x7200, USOCK = 0x7000, UNPCB = 0x7400, ADDR = 0x7600;
    ImageBuilder b;
    process_with_file(&b, 11, 1, FILE_S);
    kern::file f{};
    f.f_type = kern::DTYPE_SOCKET;
    f.f_data = USOCK;
    b.put(FILE_S, f);
    put_socket(&b, USOCK, UNPCB, UPROTO, UDOM, kern::KAF_UNIX, 0);
    kern::unpcb unp{};
    unp.unp_socket = USOCK;
    unp.unp_addr = ADDR;
    b.put(UNPCB, unp);
    // 108 path bytes, then a byte that belongs to nothing.
    std::string bytes(kern::SUN_LEN_MAX + 1, 'p');
    bytes[0] = (char)kern::SUN_LEN_MAX;
    bytes[1] = kern::KAF_UNIX;
    b.place(ADDR, bytes.data(), bytes.size());

    auto original = parse(b);
    ASSERT_TRUE(original);
    ImageBuilder copy;
    std::string err;
    ASSERT_TRUE(snapshot_source(*original, SYMBOLS, &copy, nullptr, &err)) << err;
    auto snap = parse(copy);
    ASSERT_TRUE(snap);
    std::string got(bytes.size(), 0);
    EXPECT_EQ(snap->read(ADDR, got.data(), got.size()), (size_t)kern::SUN_LEN_MAX);
    EXPECT_EQ(got.substr(0, kern::SUN_LEN_MAX), bytes.substr(0, kern::SUN_LEN_MAX));
}

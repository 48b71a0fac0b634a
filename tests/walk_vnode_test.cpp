// Vnode decoding, seen through whole listings of built kernel images: every
// vnode type and file-system tag, the UFS, NFS, MFS and ISO 9660 nodes, the
// byte-range lock search, and a failed read at every step.
#include <gtest/gtest.h>

#include "support/kernel_fixture.h"

using namespace kern;

class WalkVnode : public ImageListingTest {};

namespace {

struct Scene : KernelScene {
    Scene() { proc.comm = "types"; }
};

}  // namespace

TEST_F(WalkVnode, EveryVnodeTypeOnUfs) {
    Scene s;
    const uint32_t types[] = {VNON, VREG, VDIR, VBLK, VCHR, VLNK, 6, VFIFO, VBAD, 12345};
    for (size_t i = 0; i < std::size(types); i++) {
        Scene::Ufs u{.number = uint32_t(20 + i), .size = 100 * i, .dev = 0x400, .rdev = 0xc807};
        s.open(s.in_root(s.ufs_vnode(types[i], s.root_mnt, u), "f" + std::to_string(i)), KFREAD, i);
    }
    s.process(s.proc);

    expect_listing(s.run({}),
                   R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
types    10 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
types    10 root    0r  VNON    4,0            20 /f0
types    10 root    1r  VREG    4,0      100   21 /f1
types    10 root    2r  VDIR    4,0      200   22 /f2
types    10 root    3r  VBLK  200,7      0t3   23 /f3
types    10 root    4r  VCHR  200,7      0t4   24 /f4
types    10 root    5r  VLNK    4,0            25 /f5
types    10 root    6r     6    4,0            26 unknown type
types    10 root    7r  FIFO    4,0      0t7   27 /f7
types    10 root    8r  VBAD    4,0            28 (revoked)
types    10 root    9r  *345    4,0            29 unknown type
)");
    expect_listing(s.run({"-s"}),
                   R"(COMMAND PID USER   FD   TYPE DEVICE SIZE NODE NAME
types    10 root  cwd   VDIR    4,0  512    2 / (/dev/ad0s1a)
types    10 root    0r  VNON    4,0        20 /f0
types    10 root    1r  VREG    4,0  100   21 /f1
types    10 root    2r  VDIR    4,0  200   22 /f2
types    10 root    3r  VBLK  200,7        23 /f3
types    10 root    4r  VCHR  200,7        24 /f4
types    10 root    5r  VLNK    4,0        25 /f5
types    10 root    6r     6    4,0        26 unknown type
types    10 root    7r  FIFO    4,0        27 /f7
types    10 root    8r  VBAD    4,0        28 (revoked)
types    10 root    9r  *345    4,0        29 unknown type
)");
    expect_listing(s.run({"-o"}),
                   R"(COMMAND PID USER   FD   TYPE DEVICE OFFSET NODE NAME
types    10 root  cwd   VDIR    4,0    0t0    2 / (/dev/ad0s1a)
types    10 root    0r  VNON    4,0    0t0   20 /f0
types    10 root    1r  VREG    4,0    0t1   21 /f1
types    10 root    2r  VDIR    4,0    0t2   22 /f2
types    10 root    3r  VBLK  200,7    0t3   23 /f3
types    10 root    4r  VCHR  200,7    0t4   24 /f4
types    10 root    5r  VLNK    4,0    0t5   25 /f5
types    10 root    6r     6    4,0    0t6   26 unknown type
types    10 root    7r  FIFO    4,0    0t7   27 /f7
types    10 root    8r  VBAD    4,0    0t8   28 (revoked)
types    10 root    9r  *345    4,0    0t9   29 unknown type
)");
}

TEST_F(WalkVnode, FileSystemNodes) {
    Scene s;
    s.proc.comm = "fs";
    // NFS: device, inode, size and raw device from the attribute copy; a
    // directory shows its size too. The type name is compared ignoring case.
    KAddr nfs_mnt = s.mount("NFS", "/net", "srv:/export", 0x2205);
    auto nfs = [&](uint32_t type, uint32_t fileid, uint64_t size, int16_t nlink) {
        nfsnode n{};
        n.na_fsid = 0x2205;
        n.na_fileid = fileid;
        n.na_size = size;
        n.na_rdev = 0xc901;
        n.na_nlink = nlink;
        return s.vnode(type, VT_NFS, s.add(n), nfs_mnt);
    };
    s.open(nfs(VREG, 700, 12345, 1));
    s.open(nfs(VDIR, 701, 4096, 2));
    s.open(nfs(VCHR, 702, 0, 1));
    // MFS: the base address as NAME, "memory" as DEVICE, a signed 32-bit size.
    KAddr mfs_mnt = s.mount("mfs", "/tmp", "mfs:27", 0x0);
    mfsnode m{};
    m.mfs_baseoff = 0x2a000000;
    m.mfs_size = 65536;
    s.open(s.vnode(VREG, VT_MFS, s.add(m), mfs_mnt));
    m.mfs_size = -2;
    s.open(s.vnode(VDIR, VT_MFS, s.add(m), mfs_mnt));
    // ISO 9660, with and without a readable device record.
    KAddr iso_mnt = s.mount("cd9660", "/cdrom", "/dev/acd0c", 0x1d00);
    iso_node iso{};
    iso.i_dev = s.specinfo(0x1d00);
    iso.i_number = 3000;
    iso.i_size = 0xfffffff0u;
    iso.i_nlink = 1;
    KAddr iso_vn = s.vnode(VREG, VT_ISOFS, s.add(iso), iso_mnt);
    s.name(iso_vn, s.vnode(VDIR, VT_ISOFS, 0, iso_mnt, VROOT), "README.TXT");
    s.open(iso_vn);
    iso.i_dev = s.hole();
    iso.i_number = 3001;
    iso.i_size = 10;
    s.open(s.vnode(VREG, VT_ISOFS, s.add(iso), iso_mnt));
    // Tags outside the table: a revoked or typeless vnode needs no node.
    s.open(s.vnode(VREG, VT_MSDOSFS, s.hole(), s.root_mnt));
    s.open(s.vnode(VBAD, VT_MSDOSFS, s.hole(), s.root_mnt));
    s.open(s.vnode(VNON, VT_NON, 0, 0));

    expect_listing(s.list(),
                   R"(COMMAND PID USER   FD   TYPE     DEVICE             SIZE/OFF NODE NAME
fs       10 root  cwd   VDIR        4,0                  512    2 / (/dev/ad0s1a)
fs       10 root    0r  VREG       34,5                12345  700 /net (srv:/export)
fs       10 root    1r  VDIR       34,5                 4096  701 /net (srv:/export)
fs       10 root    2r  VCHR      201,1                    0  702 /net (srv:/export)
fs       10 root    3r  VREG     memory                65536      0x2a000000
fs       10 root    4r  VDIR     memory 18446744073709551614      0x2a000000
fs       10 root    5r  VREG       29,0           4294967280 3000 /cdrom/README.TXT
fs       10 root    6r  VREG                              10 3001 /cdrom (/dev/acd0c)
fs       10 root    7r                                            unknown file system type: 16
fs       10 root    8r  VBAD                                      (revoked)
fs       10 root    9r  VNON                                      
)");
}

TEST_F(WalkVnode, LinkCountsAndNfsSelection) {
    Scene s;
    s.proc.comm = "links";
    KAddr nfs_mnt = s.mount("nfs", "/net", "srv:/export", 0x2205);
    nfsnode n{};
    n.na_fsid = 0x2205;
    n.na_fileid = 800;
    n.na_nlink = 1;
    s.open(s.vnode(VREG, VT_NFS, s.add(n), nfs_mnt));
    s.open(
        s.in_root(s.ufs_vnode(VREG, s.root_mnt, {.number = 30, .nlink = 1, .dev = 0x400}), "one"));
    s.open(
        s.in_root(s.ufs_vnode(VREG, s.root_mnt, {.number = 31, .nlink = 2, .dev = 0x400}), "two"));
    s.open(
        s.in_root(s.ufs_vnode(VREG, s.root_mnt, {.number = 32, .nlink = 0, .dev = 0x400}), "gone"));
    s.process(s.proc);

    // Link counts shown; those below 2 selected.
    expect_listing(s.run({"+L2"}),
                   R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NLINK NODE NAME
links    10 root    0r  VREG   34,5        0     1  800 /net (srv:/export)
links    10 root    1r  VREG    4,0        0     1   30 /one
links    10 root    3r  VREG    4,0        0     0   32 /gone
)");
    // NFS files only.
    expect_listing(s.run({"-N"}),
                   R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
links    10 root    0r  VREG   34,5        0  800 /net (srv:/export)
)");
}

TEST_F(WalkVnode, ReadFailuresNameTheObject) {
    Scene s;
    s.proc.comm = "fail";
    const KAddr gap = 0x00fff000;  // nothing is placed there
    s.proc.files = {
        s.file(KFREAD, DTYPE_VNODE, 0),                                       // no vnode
        s.file(KFREAD, DTYPE_VNODE, gap),                                     // vnode
        s.file(KFREAD, DTYPE_VNODE, s.vnode(VREG, VT_UFS, gap, s.root_mnt)),  // inode
        s.file(KFREAD, DTYPE_VNODE, s.vnode(VREG, VT_UFS, 0, s.root_mnt)),
        s.file(KFREAD, DTYPE_VNODE, s.vnode(VREG, VT_NFS, gap, s.root_mnt)),
        s.file(KFREAD, DTYPE_VNODE, s.vnode(VREG, VT_MFS, 0, s.root_mnt)),
        s.file(KFREAD, DTYPE_VNODE, s.vnode(VREG, VT_ISOFS, gap, s.root_mnt)),
        // An unreadable mount: no mount point, no node type from it.
        s.file(KFREAD, DTYPE_VNODE,
               s.ufs_vnode(VREG, gap, {.number = 40, .size = 7, .dev = 0x400})),
        // An unreadable device record: no device.
        s.file(KFREAD, DTYPE_VNODE,
               s.vnode(VREG, VT_UFS, s.add([] {
                   inode i{};
                   i.i_dev = 0x00ffe000;
                   i.i_number = 41;
                   return i;
               }()),
                       s.root_mnt)),
    };
    expect_listing(s.list(),
                   R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
fail     10 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
fail     10 root    0r                            no vnode address
fail     10 root    1r                            can't read vnode at 0x00fff000
fail     10 root    2r                            no ufs node: 0x00fff000
fail     10 root    3r                            no ufs node: 0x00000000
fail     10 root    4r                            no nfs node: 0x00fff000
fail     10 root    5r                            no mfs node: 0x00000000
fail     10 root    6r                            no iso node: 0x00fff000
fail     10 root    7r  VREG    4,0        7   40 
fail     10 root    8r  VREG               0   41 / (/dev/ad0s1a)
)");
}

TEST_F(WalkVnode, LocksOfThisFileOrProcess) {
    Scene s;
    s.proc.comm = "locks";
    s.proc.paddr = 0xc1000000;
    const KAddr me = s.proc.paddr, other = 0xc2000000;
    struct Case {
        const char* name;
        int16_t flags, type;
        int64_t start, end;
        bool by_file;  // owned by this descriptor's file structure (else by `owner`)
        KAddr owner;
        uint32_t access;
    };
    const Case cases[] = {
        {"flock_whole_w", LF_FLOCK, LF_WRLCK, 0, -1, true, 0, KFREAD | KFWRITE},
        {"posix_part_r", LF_POSIX, LF_RDLCK, 10, 19, false, me, KFREAD},
        {"posix_whole_r", LF_POSIX, LF_RDLCK, 0, -1, false, me, 0},
        {"posix_to_end_w", LF_POSIX, LF_WRLCK, 5, -1, false, me, KFWRITE},
        {"other_process", LF_POSIX, LF_WRLCK, 0, -1, false, other, KFREAD},
        {"other_file", LF_FLOCK, LF_WRLCK, 0, -1, false, 0xc3000000, KFREAD},
        {"both_owner_bits", LF_FLOCK | LF_POSIX, LF_WRLCK, 0, -1, false, me, KFREAD},
        {"unlock_type", LF_POSIX, LF_UNLCK, 0, -1, false, me, KFREAD},
    };
    KAddr first_vnode = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        // The file structure is placed first so that a lock can name it.
        KAddr fp = s.alloc(sizeof(file));
        KAddr lk = s.lock(c.flags, c.type, c.start, c.end, c.by_file ? fp : c.owner);
        KAddr v = s.in_root(
            s.ufs_vnode(VREG, s.root_mnt,
                        {.number = uint32_t(50 + i), .size = 100, .dev = 0x400, .locks = lk}),
            c.name);
        if (!first_vnode) first_vnode = v;
        s.proc.files.push_back(s.file(c.access, DTYPE_VNODE, v, 0, 1, Scene::FILE_OPS, fp));
    }
    // A list whose first lock is someone else's: the search goes on to ours.
    KAddr second = s.lock(LF_POSIX, LF_WRLCK, 0, 99, me);
    KAddr first = s.lock(LF_POSIX, LF_RDLCK, 0, -1, other, second);
    s.open(s.in_root(s.ufs_vnode(VREG, s.root_mnt, {.number = 60, .dev = 0x400, .locks = first}),
                     "second_lock"));
    // A circular list through its first lock, none of them ours.
    KAddr c2 = s.alloc(sizeof(kern::lockf));
    KAddr c1 = s.lock(LF_POSIX, LF_WRLCK, 0, -1, other, c2);
    s.lock(LF_POSIX, LF_RDLCK, 0, -1, other, c1, c2);
    s.open(s.in_root(s.ufs_vnode(VREG, s.root_mnt, {.number = 61, .dev = 0x400, .locks = c1}),
                     "circular"));
    // A list that loops back onto its second lock, never to its first: the
    // search must still end. Our lock sits behind the loop, unreachable.
    KAddr l3 = s.alloc(sizeof(kern::lockf));
    KAddr l2 = s.lock(LF_POSIX, LF_RDLCK, 0, -1, other, l3);
    KAddr l1 = s.lock(LF_POSIX, LF_RDLCK, 0, -1, other, l2);
    s.lock(LF_POSIX, LF_RDLCK, 0, -1, other, l2, l3);
    s.open(s.in_root(s.ufs_vnode(VREG, s.root_mnt, {.number = 62, .dev = 0x400, .locks = l1}),
                     "looping"));
    // A list that runs into unreadable memory.
    KAddr cut = s.lock(LF_POSIX, LF_RDLCK, 0, -1, other, 0x00ffd000);
    s.open(s.in_root(s.ufs_vnode(VREG, s.root_mnt, {.number = 63, .dev = 0x400, .locks = cut}),
                     "cut"));

    // The same file seen from another process, which shares no file
    // structure with it: its lock is not shown there.
    Scene::Proc other_proc{.pid = 11, .pgid = 11, .comm = "other", .paddr = other};
    other_proc.files.push_back(s.file(KFREAD, DTYPE_VNODE, first_vnode));
    s.process(other_proc);

    expect_listing(s.list(),
                   R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
locks    10 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
locks    10 root    0uW VREG    4,0      100   50 /flock_whole_w
locks    10 root    1rr VREG    4,0      100   51 /posix_part_r
locks    10 root    2-R VREG    4,0      100   52 /posix_whole_r
locks    10 root    3ww VREG    4,0      100   53 /posix_to_end_w
locks    10 root    4r  VREG    4,0      100   54 /other_process
locks    10 root    5r  VREG    4,0      100   55 /other_file
locks    10 root    6r  VREG    4,0      100   56 /both_owner_bits
locks    10 root    7r  VREG    4,0      100   57 /unlock_type
locks    10 root    8rw VREG    4,0        0   60 /second_lock
locks    10 root    9r  VREG    4,0        0   61 /circular
locks    10 root   10r  VREG    4,0        0   62 /looping
locks    10 root   11r  VREG    4,0        0   63 /cut
other    11 root    0r  VREG    4,0      100   50 /flock_whole_w
)");
}

TEST_F(WalkVnode, MountNamesFillingTheirFields) {
    Scene s;
    s.proc.comm = "long";
    s.proc.cwd = 0;
    // Every name field full, with no NUL: the names end at their fields.
    const std::string on = "/" + std::string(MNTNAMELEN - 1, 'd');
    const std::string from = "/" + std::string(MNTNAMELEN - 1, 'f');
    const KAddr full = s.mount("nfsXXXXXXXXXXXXX", on, from, 0x600);
    s.open(s.ufs_vnode(VREG, full, {.number = 8, .size = 1, .dev = 0x600}));
    // A second file on the same mount structure.
    s.open(s.ufs_vnode(VREG, full, {.number = 9, .size = 2, .dev = 0x600}));
    // The type name is not "nfs" for its first three letters: sizes show.
    expect_listing(s.list(),
                   "COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
                   "long     10 root    0r  VREG    6,0        1    8 " +
                       on + " (" + from +
                       ")\n"
                       "long     10 root    1r  VREG    6,0        2    9 " +
                       on + " (" + from + ")\n");
}

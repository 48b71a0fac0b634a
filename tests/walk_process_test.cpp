// The process table walk, seen through whole listings of built kernel
// images: which processes are skipped, the current and root directories,
// program text found through address-space maps, and descriptor tables.
#include <gtest/gtest.h>

#include "support/kernel_fixture.h"

using namespace kern;

class WalkProcess : public ImageListingTest {};

TEST_F(WalkProcess, WhichProcessesAreWalked) {
    KernelScene s;
    const KAddr gap = 0x00fff000;
    auto fd_file = [&](const char* nm) {
        return s.file(KFREAD, DTYPE_VNODE,
                      s.in_root(s.ufs_vnode(VREG, s.root_mnt, {.number = 70, .dev = 0x400}), nm));
    };
    auto add = [&](int pid, const char* comm, auto&& tweak) {
        KernelFixture::Proc p{.pid = pid, .pgid = pid, .comm = comm, .cwd = s.root_vn};
        p.files = {fd_file("file")};
        tweak(p);
        s.process(p);
    };
    // Out of PID order: the listing sorts.
    add(31, "holes", [&](KernelFixture::Proc& p) { p.files = {fd_file("a"), 0, fd_file("c")}; });
    add(20, "empty", [](KernelFixture::Proc& p) { p.stat = 0; });
    add(21, "zombie", [](KernelFixture::Proc& p) { p.stat = SZOMB; });
    add(22, "nofd", [](KernelFixture::Proc& p) { p.no_filedesc = true; });
    add(23, "badfd", [&](KernelFixture::Proc& p) { p.filedesc_at = gap; });
    add(24, "unref", [](KernelFixture::Proc& p) { p.refcnt = 0; });
    add(25, "over", [](KernelFixture::Proc& p) {
        p.files.resize(2);
        p.lastfile = 3;
    });
    add(26, "atlimit", [](KernelFixture::Proc& p) {
        p.files.resize(2);
        p.lastfile = 2;
    });
    add(27, "rooted", [&](KernelFixture::Proc& p) {
        p.rtd = s.root_vn;
        p.stat = SSLEEP;
    });
    add(28, "nodirs", [](KernelFixture::Proc& p) { p.cwd = 0; });
    add(29, "noslots", [](KernelFixture::Proc& p) { p.nfiles = 0; });
    add(30, "nullfiles", [&](KernelFixture::Proc& p) {
        p.files.clear();
        p.nfiles = 4;
    });
    add(32, "badfiles", [&](KernelFixture::Proc& p) { p.ofiles_at = gap; });
    add(33, "nofiles", [&](KernelFixture::Proc& p) { p.files.clear(); });

    expect_listing(s.run({}),
                   R"(COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
atlimit    26 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
atlimit    26 root    0r  VREG    4,0        0   70 /file
rooted     27 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
rooted     27 root  rtd   VDIR    4,0      512    2 / (/dev/ad0s1a)
rooted     27 root    0r  VREG    4,0        0   70 /file
nodirs     28 root    0r  VREG    4,0        0   70 /file
noslots    29 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
nullfiles  30 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
holes      31 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
holes      31 root    0r  VREG    4,0        0   70 /a
holes      31 root    2r  VREG    4,0        0   70 /c
badfiles   32 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
nofiles    33 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
)");
}

TEST_F(WalkProcess, ProgramTextThroughTheAddressSpace) {
    KernelScene s;
    s.proc.comm = "prog";
    auto text = [&](const std::string& nm, uint32_t ino) {
        return s.in_root(
            s.ufs_vnode(VREG, s.root_mnt, {.number = ino, .size = 1000 + ino, .dev = 0x400}), nm);
    };
    const KAddr prog = text("prog", 80), libc = text("libc.so", 81), deep = text("deep.so", 82),
                submapped = text("submap.so", 83), after = text("after.so", 84);
    auto vobj = [&](KAddr vn, KAddr backing = 0) { return s.vm_object(OBJT_VNODE, vn, backing); };
    auto anon = [&](KAddr backing) { return s.vm_object(OBJT_DEFAULT, 0, backing); };
    std::vector<KAddr> objects = {
        vobj(prog),
        vobj(prog),                     // a second mapping of the same file
        anon(vobj(libc)),               // through the backing object
        anon(anon(vobj(deep))),         // two backing levels down: not entered
        vobj(submapped),                // a sub-map entry: not entered
        0x00fff000,                     // an unreadable object
        s.vm_object(OBJT_VNODE, 0),     // a vnode object without a vnode
        s.vm_object(OBJT_SWAP, after),  // not vnode-backed
        vobj(0x00ffe000),               // an unreadable vnode
        vobj(after),
    };
    std::vector<uint32_t> eflags(objects.size(), 0);
    eflags[4] = MAP_ENTRY_IS_SUB_MAP;
    s.proc.vmspace = s.vmspace(objects, 0, 0, 0, eflags);
    s.proc.rtd = s.root_vn;
    s.open(text("data", 85));

    expect_listing(s.list(),
                   R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
prog     10 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
prog     10 root  rtd   VDIR    4,0      512    2 / (/dev/ad0s1a)
prog     10 root  txt   VREG    4,0     1080   80 /prog
prog     10 root  txt   VREG    4,0     1081   81 /libc.so
prog     10 root  txt                             can't read vnode at 0x00ffe000
prog     10 root  txt   VREG    4,0     1084   84 /after.so
prog     10 root    0r  VREG    4,0     1085   85 /data
)");
}

TEST_F(WalkProcess, ManyTextFiles) {
    KernelScene s;
    s.proc.comm = "many";
    s.proc.cwd = 0;
    std::vector<KAddr> objects;
    for (uint32_t i = 0; i < 23; i++)
        objects.push_back(s.vm_object(
            OBJT_VNODE,
            s.ufs_vnode(VREG, s.root_mnt, {.number = 100 + i, .size = i, .dev = 0x400})));
    // Every vnode again: all are remembered, none is listed twice.
    const size_t n = objects.size();
    for (size_t i = 0; i < n; i++) objects.push_back(objects[i]);
    s.proc.vmspace = s.vmspace(objects);

    RunResult r = s.list({"-w"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 24u) << r.out;
    for (uint32_t i = 0; i < 23; i++)
        EXPECT_NE(lines[i + 1].find(" txt "), std::string::npos) << lines[i + 1];
    EXPECT_NE(lines[23].find(" 122 "), std::string::npos) << lines[23];
}

TEST_F(WalkProcess, AddressSpaceMapsThatLieOrLoop) {
    KernelScene s;
    const KAddr a = s.in_root(s.ufs_vnode(VREG, s.root_mnt, {.number = 90, .dev = 0x400}), "a"),
                b = s.in_root(s.ufs_vnode(VREG, s.root_mnt, {.number = 91, .dev = 0x400}), "b");
    auto space_with = [&](int32_t nentries, KAddr first_next, const std::vector<vm_map_entry>& at,
                          const std::vector<KAddr>& addrs) {
        vmspace vm{};
        vm.vm_map_header.next = first_next;
        vm.vm_map_nentries = nentries;
        for (size_t i = 0; i < at.size(); i++) s.image.put(addrs[i], at[i]);
        return s.add(vm);
    };
    auto entry = [&](KAddr next, KAddr vnode) {
        vm_map_entry e{};
        e.next = next;
        e.object = s.vm_object(OBJT_VNODE, vnode);
        return e;
    };
    auto proc = [&](int pid, const char* comm, KAddr space) {
        KernelFixture::Proc p{.pid = pid, .pgid = pid, .comm = comm, .vmspace = space};
        s.process(p);
    };
    // An entry linked to itself, under a count of two thousand million.
    KAddr self = s.alloc(sizeof(vm_map_entry));
    proc(50, "selfloop", space_with(2000000000, self, {entry(self, a)}, {self}));
    // A two-entry cycle.
    KAddr e1 = s.alloc(sizeof(vm_map_entry)), e2 = s.alloc(sizeof(vm_map_entry));
    proc(51, "cycle", space_with(2000000000, e1, {entry(e2, a), entry(e1, b)}, {e1, e2}));
    // A count smaller than the chain: the header and one entry only.
    KAddr f1 = s.alloc(sizeof(vm_map_entry)), f2 = s.alloc(sizeof(vm_map_entry));
    proc(52, "short", space_with(2, f1, {entry(f2, a), entry(0, b)}, {f1, f2}));
    // A chain that runs into unreadable memory, and one with a null link.
    KAddr g1 = s.alloc(sizeof(vm_map_entry));
    proc(53, "cut", space_with(10, g1, {entry(0x00fff000, a)}, {g1}));
    proc(54, "nulllink", space_with(10, 0, {}, {}));
    // An unreadable address space.
    proc(55, "nospace", 0x00ffe000);

    expect_listing(s.run({}),
                   R"(COMMAND  PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
selfloop  50 root  txt   VREG    4,0        0   90 /a
cycle     51 root  txt   VREG    4,0        0   90 /a
cycle     51 root  txt   VREG    4,0        0   91 /b
short     52 root  txt   VREG    4,0        0   90 /a
cut       53 root  txt   VREG    4,0        0   90 /a
)");
}

TEST_F(WalkProcess, DescriptorFlags) {
    KernelScene s;
    s.proc.comm = "flags";
    s.proc.cwd = 0;
    KAddr v = s.in_root(s.ufs_vnode(VREG, s.root_mnt, {.number = 95, .dev = 0x400}), "f");
    for (int i = 0; i < 3; i++) s.open(v, KFREAD | KFAPPEND);
    s.proc.fd_flags = {UF_EXCLOSE, 0, 0x81};
    s.process(s.proc);
    // A second process without a flag array: its flags read as 0.
    KernelFixture::Proc p2{.pid = 12, .pgid = 12, .comm = "noflags"};
    p2.files = {s.file(KFREAD | KFWRITE, DTYPE_VNODE, v)};
    s.process(p2);
    // A third whose flag bytes cannot be read: they read as 0.
    KernelFixture::Proc p3{.pid = 13, .pgid = 13, .comm = "badflags", .fd_flags_at = 0x00fff000};
    p3.files = {s.file(KFREAD, DTYPE_VNODE, v)};
    s.process(p3);

    expect_listing(s.run({"+fg"}),
                   R"(COMMAND  PID USER   FD   TYPE          FILE-FLAG DEVICE SIZE/OFF NODE NAME
flags     10 root    0r  VREG            R,AP;CX    4,0        0   95 /f
flags     10 root    1r  VREG               R,AP    4,0        0   95 /f
flags     10 root    2r  VREG R,AP;CX,0xffffff80    4,0        0   95 /f
noflags   12 root    0u  VREG                R,W    4,0        0   95 /f
badflags  13 root    0r  VREG                  R    4,0        0   95 /f
)");
}

TEST_F(WalkProcess, ProcessTableFailure) {
    KernelScene s;
    s.image.fail_process_table("no process table in this image");
    expect_listing(s.run({}), "", 1,
                   "vrix: can't read process table: no process table in this image\n");
}

TEST_F(WalkProcess, CommandNameFillingItsField) {
    KernelScene s;
    // Seventeen characters: the record's field holds no NUL.
    s.proc.comm = "abcdefghijklmnopq";
    expect_listing(s.list({"+c", "0"}),
                   R"(COMMAND          PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
abcdefghijklmnop  10 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
)");
}

TEST_F(WalkProcess, HugeDescriptorTables) {
    // Slot counts as large as the field allows: the walk ends, with a
    // message or without, and never hangs or crashes.
    KernelScene s;
    s.proc.comm = "huge";
    s.open(s.in_root(s.ufs_vnode(VREG, s.root_mnt, {.number = 9, .dev = 0x400}), "f"));
    s.proc.nfiles = 0x7fffffff;
    s.proc.lastfile = 0;
    RunResult r = s.list();
    if (r.status == 1) {
        // The system would not give the space.
        EXPECT_EQ(r.err, "vrix: PID 10, no file * space\n");
    } else {
        // The array cannot be read whole: the process keeps its directory.
        expect_listing(r, R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
huge     10 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
)");
    }
}

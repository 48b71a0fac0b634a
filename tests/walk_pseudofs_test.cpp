// procfs, fdesc and null file system nodes, seen through whole listings of
// built kernel images.
#include <gtest/gtest.h>

#include "support/kernel_fixture.h"

using namespace kern;

class WalkPseudoFs : public ImageListingTest {};

namespace {

struct ProcScene : KernelScene {
    // A procfs vnode of `type` for process `pid` with file number `fileno`.
    KAddr pfs(KAddr mnt, uint32_t vtype, uint32_t type, int pid, uint32_t fileno) {
        pfsnode n{};
        n.pfs_pid = pid;
        n.pfs_type = type;
        n.pfs_fileno = fileno;
        return vnode(vtype, VT_PROCFS, add(n), mnt);
    }
};

}  // namespace

TEST_F(WalkPseudoFs, ProcfsNodes) {
    ProcScene s;
    s.proc.comm = "procfs";
    s.proc.cwd = 0;
    // Process 55's address space: 10 text, 20 data and 2 stack pages.
    KernelFixture::Proc target{.pid = 55, .pgid = 55, .comm = "target"};
    target.vmspace = s.vmspace({}, 10, 20, 2);
    target.cwd = s.root_vn;
    s.process(target);

    const KAddr procfs = s.mount("procfs", "/proc", "procfs", 0x0);
    const struct {
        uint32_t vtype, type;
        int pid;
    } nodes[] = {
        {VDIR, Proot, 0}, {VREG, Pcurproc, 0}, {VDIR, Pproc, 55},   {VREG, Pfile, 55},
        {VREG, Pmem, 55}, {VREG, Pregs, 55},   {VREG, Pfpregs, 55}, {VREG, Pdbregs, 55},
        {VREG, Pctl, 55}, {VREG, Pstatus, 55}, {VREG, Pnote, 55},   {VREG, Pnotepg, 55},
        {VREG, Pmap, 55}, {VREG, Ptype, 55},   {VREG, 99, 55},      {VREG, Pmem, 77},
    };
    for (size_t i = 0; i < std::size(nodes); i++)
        s.open(s.pfs(procfs, nodes[i].vtype, nodes[i].type, nodes[i].pid, uint32_t(1000 + i)));
    // Unreadable and null pfs nodes.
    s.open(s.vnode(VREG, VT_PROCFS, 0x00fff000, procfs));
    s.open(s.vnode(VREG, VT_PROCFS, 0, procfs));
    // A procfs vnode on a file system whose type is not "procfs": its NAME
    // and TYPE, but no procfs sizes.
    const KAddr other = s.mount("ufs", "/altproc", "/dev/ad1", 0x500);
    s.open(s.pfs(other, VDIR, Proot, 0, 2000));
    s.open(s.pfs(other, VREG, Pregs, 55, 2001));

    expect_listing(s.list(),
                   R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
procfs   10 root    0r  PDIR             512 1000 /proc
procfs   10 root    1r  VREG                 1001 /proc
procfs   10 root    2r  PDIR             512 1002 /proc/55
procfs   10 root    3r  PFIL                 1003 /proc/55/file
procfs   10 root    4r  PMEM          131072 1004 /proc/55/mem
procfs   10 root    5r  PREG              76 1005 /proc/55/regs
procfs   10 root    6r  PFPR             176 1006 /proc/55/fpregs
procfs   10 root    7r  VREG                 1007 /proc
procfs   10 root    8r  PCTL                 1008 /proc/55/ctl
procfs   10 root    9r  PSTA                 1009 /proc/55/status
procfs   10 root   10r  PNTF                 1010 /proc/55/note
procfs   10 root   11r  PGID                 1011 /proc/55/notepg
procfs   10 root   12r  PMAP                 1012 /proc/55/map
procfs   10 root   13r  PETY                 1013 /proc/55/etype
procfs   10 root   14r  VREG                 1014 /proc
procfs   10 root   15r  PMEM                 1015 /proc/77/mem
procfs   10 root   16r                            no pfs node: 0x00fff000
procfs   10 root   17r                            no pfs node: 0x00000000
procfs   10 root   18r  PDIR                 2000 /proc
procfs   10 root   19r  PREG                 2001 /proc/55/regs
target   55 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)
)");
}

// Page counts whose bytes pass 32 bits: the size is the true one, with no
// 32-bit remainder and no sign taken from it.
TEST_F(WalkPseudoFs, MemSizesPastThirtyTwoBits) {
    ProcScene s;
    s.proc.comm = "procfs";
    s.proc.cwd = 0;
    const KAddr procfs = s.mount("procfs", "/proc", "procfs", 0x0);
    const struct {
        int pid;
        int32_t text, data, stack;
    } spaces[] = {
        {55, 1, 786432, 33},              // 3 GiB of data: past 2^31
        {56, 0, 0x100000, 0},             // exactly 4 GiB
        {57, int32_t(0xffffffff), 1, 0},  // the largest count and one more page
    };
    for (const auto& sp : spaces) {
        KernelFixture::Proc p{.pid = sp.pid, .pgid = sp.pid, .comm = "big"};
        p.vmspace = s.vmspace({}, sp.text, sp.data, sp.stack);
        s.process(p);
        s.open(s.pfs(procfs, VREG, Pmem, sp.pid, uint32_t(sp.pid)));
    }
    expect_listing(s.list(),
                   R"(COMMAND PID USER   FD   TYPE DEVICE       SIZE/OFF NODE NAME
procfs   10 root    0r  PMEM            3221364736   55 /proc/55/mem
procfs   10 root    1r  PMEM            4294967296   56 /proc/56/mem
procfs   10 root    2r  PMEM        17592186044416   57 /proc/57/mem
)");
}

TEST_F(WalkPseudoFs, FdescNodes) {
    KernelScene s;
    s.proc.comm = "fdesc";
    s.proc.cwd = 0;
    const KAddr fd_mnt = s.mount("fdesc", "/dev/fd", "fdesc", 0x0);
    s.open(s.vnode(VDIR, VT_FDESC, s.add(fdescnode{}), fd_mnt));
    s.open(s.vnode(VCHR, VT_FDESC, s.add(fdescnode{}), fd_mnt), KFREAD, 9);
    s.open(s.vnode(VREG, VT_FDESC, 0x00fff000, fd_mnt));
    s.open(s.vnode(VREG, VT_FDESC, 0, fd_mnt));
    expect_listing(s.list(),
                   R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
fdesc    10 root    0r  VDIR                      /dev/fd (fdesc)
fdesc    10 root    1r  VCHR             0t9      /dev/fd (fdesc)
fdesc    10 root    2r                            can't read fdescnode at: 0x00fff000
fdesc    10 root    3r                            can't read fdescnode at: 0x00000000
)");
}

TEST_F(WalkPseudoFs, NullMounts) {
    KernelScene s;
    s.proc.comm = "nullfs";
    s.proc.cwd = 0;
    // The lower file: /usr/src/Makefile on the root file system.
    const KAddr src_dir =
        s.in_root(s.ufs_vnode(VDIR, s.root_mnt, {.number = 3, .dev = 0x400}), "src");
    const KAddr lower = s.ufs_vnode(VREG, s.root_mnt, {.number = 400, .size = 321, .dev = 0x400});
    s.name(lower, src_dir, "Makefile");
    auto null_over = [&](KAddr mnt, KAddr below) {
        null_node n{};
        n.null_lowervp = below;
        return s.vnode(VREG, VT_NULL, s.add(n), mnt);
    };
    const KAddr mnt = s.mount("null", "/mnt", "/usr/src", 0x10400);  // device 4,65536
    s.open(null_over(mnt, lower));
    // A null mount over another null mount: one name addition only.
    const KAddr mnt2 = s.mount("null", "/mnt2", "/mnt", 0x10400);
    s.open(null_over(mnt2, null_over(mnt, lower)));
    // A mount that says nothing, and a vnode with no mount at all.
    const KAddr bare = s.mount("null", "", "", 0);
    s.open(null_over(bare, lower));
    s.open(null_over(0, lower));
    // A mount with a device but no mounted-on path: no device text.
    const KAddr nodir = s.mount("null", "", "/usr/src", 0x10400);
    s.open(null_over(nodir, lower));
    // Failures: an unreadable or null null node, a node overlaying nothing.
    s.open(s.vnode(VREG, VT_NULL, 0x00fff000, mnt));
    s.open(s.vnode(VREG, VT_NULL, 0, mnt));
    s.open(null_over(mnt, 0));
    // A null node that overlays its own vnode: the passes are cut off.
    const KAddr self_vn = s.alloc(sizeof(vnode));
    const KAddr self_node = s.add([&] {
        null_node n{};
        n.null_lowervp = self_vn;
        return n;
    }());
    s.image.put(self_vn, [&] {
        vnode v{};
        v.v_type = VREG;
        v.v_tag = VT_NULL;
        v.v_data = self_node;
        v.v_mount = mnt;
        return v;
    }());
    s.open(self_vn);

    expect_listing(s.list(),
                   R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
nullfs   10 root    0r  VREG    4,0      321  400 /src/Makefile (nullfs /usr/src on /mnt (4,65536))
nullfs   10 root    1r  VREG    4,0      321  400 /src/Makefile (nullfs /mnt on /mnt2 (4,65536))
nullfs   10 root    2r  VREG    4,0      321  400 /src/Makefile (nullfs)
nullfs   10 root    3r  VREG    4,0      321  400 /src/Makefile (nullfs)
nullfs   10 root    4r  VREG    4,0      321  400 /src/Makefile (nullfs /usr/src)
nullfs   10 root    5r                            can't read null_node at: 0x00fff000 (nullfs /usr/src on /mnt (4,65536))
nullfs   10 root    6r                            can't read null_node at: 0x00000000 (nullfs /usr/src on /mnt (4,65536))
nullfs   10 root    7r                            null_node overlays nothing (nullfs /usr/src on /mnt (4,65536))
nullfs   10 root    8r                            too many overlaid nodes (nullfs /usr/src on /mnt (4,65536))
)");
}

TEST_F(WalkPseudoFs, NamedProcfsSelectsEveryProcfsFile) {
    ProcScene s;
    s.proc.comm = "procfs";
    const KAddr procfs = s.mount("procfs", "/proc", "procfs", 0x0);
    s.open(s.pfs(procfs, VREG, Pstatus, 55, 1009));
    s.open(s.in_root(s.ufs_vnode(VREG, s.root_mnt, {.number = 7, .dev = 0x400}), "plain"));
    KernelFixture::Proc other{.pid = 11, .pgid = 11, .comm = "other"};
    other.files = {s.file(KFREAD, DTYPE_VNODE, s.pfs(procfs, VDIR, Proot, 0, 1000))};
    s.process(other);

    // The system's own procfs mount point names the procfs file system.
    expect_listing(s.list({"/proc"}),
                   R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
procfs   10 root    0r  PSTA                 1009 /proc/55/status
other    11 root    0r  PDIR             512 1000 /proc
)");
}

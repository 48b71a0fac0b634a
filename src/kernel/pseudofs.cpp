// Pseudo file system nodes: procfs names, types, sizes and selection; the
// fdesc node check; the null file system's name addition and lower vnode.
#include "kernel/pseudofs.h"

#include <cstdio>
#include <cstring>

#include "kernel/access.h"
#include "kernel/walk.h"
#include "output/name.h"
#include "platform/devnum.h"
#include "records/records.h"
#include "select/names.h"

namespace {

// NAME suffix after "/proc" and TYPE of each procfs node type; types not
// listed show "/proc" alone and keep the vnode's TYPE.
struct pfs_kind {
    uint32_t type;
    const char* suffix;  // a format taking the node's PID, or "" for none
    const char* type_text;
};
constexpr pfs_kind Pfs_kinds[] = {
    {kern::Proot, "", "PDIR"},         {kern::Pproc, "/%d", "PDIR"},
    {kern::Pfile, "/%d/file", "PFIL"}, {kern::Pmem, "/%d/mem", "PMEM"},
    {kern::Pregs, "/%d/regs", "PREG"}, {kern::Pfpregs, "/%d/fpregs", "PFPR"},
    {kern::Pctl, "/%d/ctl", "PCTL"},   {kern::Pstatus, "/%d/status", "PSTA"},
    {kern::Pnote, "/%d/note", "PNTF"}, {kern::Pnotepg, "/%d/notepg", "PGID"},
    {kern::Pmap, "/%d/map", "PMAP"},   {kern::Ptype, "/%d/etype", "PETY"},
};

// True when a mount record's text field holds something.
bool present(const char* s) { return s && *s; }

}  // namespace

void getmemsz(int pid) {
    for (int i = 0; i < Np; i++) {
        if (P[i].p_pid != pid) continue;
        kern::vmspace vm;
        if (!P[i].p_vmspace || kread(P[i].p_vmspace, &vm, sizeof vm)) return;
        // Each count is the 32-bit page count the address space holds (never
        // negative); their sum in bytes is reckoned in 64 bits, so that an
        // address space of gigabytes shows its size, not a 32-bit remainder.
        uint64_t pages = uint64_t{static_cast<uint32_t>(vm.vm_tsize)} +
                         static_cast<uint32_t>(vm.vm_dsize) + static_cast<uint32_t>(vm.vm_ssize);
        Lf->size = pages * 4096u;
        Lf->size_known = 1;
        return;
    }
}

int pfs_read(const kern::vnode& v, kern::pfsnode* pfs) {
    return read_fs_node(v, pfs, sizeof *pfs, "no pfs node: %s");
}

void pfs_size(const kern::pfsnode& pfs) {
    switch (pfs.pfs_type) {
        case kern::Proot:
        case kern::Pproc:
            Lf->size = 512;
            break;
        case kern::Pmem:
            getmemsz(pfs.pfs_pid);
            return;
        case kern::Pregs:
            Lf->size = 76;
            break;
        case kern::Pfpregs:
            Lf->size = 176;
            break;
        default:
            return;
    }
    Lf->size_known = 1;
}

void pfs_name(const kern::pfsnode& pfs) {
    Lf->dev_known = Lf->rdev_known = 0;
    std::snprintf(Namech, Namechl, "/%s", "proc");
    for (const pfs_kind& k : Pfs_kinds) {
        if (k.type != pfs.pfs_type) continue;
        if (*k.suffix) {
            int room = 0;
            char* end = endnm(&room);
            if (room > 0) std::snprintf(end, static_cast<size_t>(room), k.suffix, pfs.pfs_pid);
        }
        std::snprintf(Lf->type_text, sizeof Lf->type_text, "%s", k.type_text);
        break;
    }
    enter_nm(Namech);
}

int pfs_select(const kern::pfsnode* pfs) {
    bool selected = false;
    if (Procsrch) {
        Procfind = 1;
        selected = true;
    }
    // Every named procfs file that is this one is marked, also when the
    // mount point itself was named beside it, so that none is reported as
    // not located; the first gives an empty NAME its text.
    for (procfsid* pf = Procfsid; pf; pf = pf->next) {
        const bool by_pid = pf->pid && pfs && pfs->pfs_pid == pf->pid;
        const bool by_inode = Lf->node_kind == NODE_INODE && Lf->inode == pf->inode;
        if (!by_pid && !by_inode) continue;
        pf->found = 1;
        if (!selected && !*Namech)
            std::snprintf(Namech, Namechl, "%s", pf->arg_name ? pf->arg_name : "");
        selected = true;
    }
    if (selected) Lf->sel_kinds |= SEL_BY_NAME;
    return selected ? 1 : 0;
}

int fdesc_read(const kern::vnode& v) {
    kern::fdescnode fd;
    return read_fs_node(v, &fd, sizeof fd, "can't read fdescnode at: %s");
}

void nullfs_addition(const l_vfs* vfs) {
    char text[1023];
    if (!vfs || (!present(vfs->dir) && !present(vfs->fsname) && vfs->fsid[0] == 0)) {
        std::snprintf(text, sizeof text, "(nullfs)");
    } else {
        const uint32_t dev = static_cast<uint32_t>(vfs->fsid[0]);
        const bool on = present(vfs->dir);
        const bool from = present(vfs->fsname);
        const bool with_dev = dev != 0 && on;
        char devtext[31] = "";
        if (with_dev)
            std::snprintf(devtext, sizeof devtext, "%d,%d", static_cast<int>(kdev_major(dev)),
                          static_cast<int>(kdev_minor(dev)));
        std::snprintf(text, sizeof text, "(nullfs%s%s%s%s%s%s%s)", from ? " " : "",
                      from ? vfs->fsname : "", on ? " on " : "", on ? vfs->dir : "",
                      with_dev ? " (" : "", devtext, with_dev ? ")" : "");
    }
    add_nma(text, static_cast<int>(std::strlen(text)));
}

int nullfs_lower(const kern::vnode& v, kern::KAddr* lower) {
    kern::null_node nn;
    if (read_fs_node(v, &nn, sizeof nn, "can't read null_node at: %s")) return 1;
    if (!nn.null_lowervp) {
        std::snprintf(Namech, Namechl, "null_node overlays nothing");
        enter_nm(Namech);
        return 1;
    }
    *lower = nn.null_lowervp;
    return 0;
}

// Vnode decoding: the vnode, the node of its file system (UFS, NFS, MFS,
// ISO 9660, or a pseudo file system), its mount, its byte-range lock, and
// the name selection.
#include "kernel/vnode.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/driver.h"
#include "app/settings.h"
#include "devices/devtable.h"
#include "kernel/access.h"
#include "kernel/chain_guard.h"
#include "kernel/file.h"
#include "kernel/pseudofs.h"
#include "kernel/walk.h"
#include "platform/mntinfo.h"
#include "records/records.h"
#include "select/names.h"
#include "sys/safestr.h"

l_vfs* Lvfs = nullptr;

namespace {

constexpr int MAX_PASSES = 1024;  // null mounts stacked deeper are cut off

// Sets Lf's lock character from the first lock on the list at `first`
// that this open file holds: flock-style locks owned by its file structure
// (Cfp), POSIX locks owned by its process (Kpa).
void find_lock(kern::KAddr first) {
    ChainGuard guard;
    for (kern::KAddr la = first; la;) {
        kern::lockf lf;
        if (kread(la, &lf, sizeof lf)) return;
        const int owner_kind = lf.lf_flags & (kern::LF_FLOCK | kern::LF_POSIX);
        const bool ours = (owner_kind == kern::LF_FLOCK && Cfp && lf.lf_id == Cfp) ||
                          (owner_kind == kern::LF_POSIX && lf.lf_id == Kpa);
        if (ours) {
            const bool whole = lf.lf_start == 0 && lf.lf_end == -1;
            if (lf.lf_type == kern::LF_RDLCK)
                Lf->lock = whole ? 'R' : 'r';
            else if (lf.lf_type == kern::LF_WRLCK)
                Lf->lock = whole ? 'W' : 'w';
            return;
        }
        la = lf.lf_next;
        // The list is circular through its first lock; a list that loops
        // back elsewhere ends the search as well.
        if (la == first || guard.revisits(la)) return;
    }
}

// The TYPE text of a vnode type; false for a type the table lacks.
bool vnode_type_text(uint32_t type, char* text, size_t size) {
    static const char* const names[] = {"VNON", "VREG",  "VDIR", "VBLK", "VCHR",
                                        "VLNK", nullptr, "FIFO", "VBAD"};
    if (type < sizeof names / sizeof names[0] && names[type]) {
        copy_cut(text, size, names[type]);
        return true;
    }
    if (type > 9999)
        std::snprintf(text, size, "*%03u", type % 1000);
    else
        std::snprintf(text, size, "%4u", type);
    return false;
}

// The file-system nodes one pass of process_node has read.
struct pass_nodes {
    bool ufs = false, nfs = false, mfs = false, iso = false, pfs = false;
    kern::inode inode{};
    kern::nfsnode nfsnode{};
    kern::mfsnode mfsnode{};
    kern::pfsnode pfsnode{};
    uint32_t iso_inode = 0;
    int32_t iso_nlink = 0;
    uint64_t iso_size = 0;
    // The device numbers found, each with its "known" flag.
    uint32_t dev = 0, rdev = 0;
    int devs = 0, rdevs = 0;
};

// Size or offset by the vnode type: the node's size for files and
// directories, an offset for devices.
void vnode_type_size(uint32_t type, const pass_nodes& n) {
    if (type == kern::VREG || type == kern::VDIR) {
        if (n.ufs) {
            Lf->size = n.inode.i_size;
        } else if (n.mfs) {
            Lf->size = static_cast<uint64_t>(static_cast<int64_t>(n.mfsnode.mfs_size));
        } else if (n.iso) {
            Lf->size = n.iso_size;
        } else {
            return;
        }
        Lf->size_known = 1;
    } else if (type == kern::VBLK || type == kern::VCHR) {
        if (!Fsize) Lf->offset_known = 1;
    }
}

// The device of the node's file system and, for a device file, its raw
// device: from the NFS attribute copy, or from the UFS inode and the device
// record behind its device reference.
void node_devices(const kern::vnode& v, pass_nodes& n) {
    const bool is_device = v.v_type == kern::VBLK || v.v_type == kern::VCHR;
    if (n.nfs) {
        n.dev = n.nfsnode.na_fsid;
        n.devs = 1;
        if (is_device) {
            n.rdev = n.nfsnode.na_rdev;
            n.rdevs = 1;
        }
    } else if (n.ufs) {
        if (n.inode.i_dev) {
            kern::specinfo si;
            if (!kread(n.inode.i_dev, &si, sizeof si)) {
                n.dev = si.si_udev;
                n.devs = 1;
            }
        }
        if (is_device) {
            n.rdev = n.inode.i_rdev;
            n.rdevs = 1;
        }
    }
}

// Size or offset, by the node type.
void node_size(const kern::vnode& v, const pass_nodes& n) {
    if (Foffset) {
        Lf->offset_known = 1;
    } else if (Ntype == N_FIFO) {
        if (!Fsize) Lf->offset_known = 1;
    } else if (Ntype == N_NFS) {
        if (n.nfs) {
            Lf->size = n.nfsnode.na_size;
            Lf->size_known = 1;
        }
    } else if (Ntype == N_PROC) {
        if (n.pfs) pfs_size(n.pfsnode);
        vnode_type_size(v.v_type, n);
    } else if (Ntype == N_REGLR) {
        vnode_type_size(v.v_type, n);
    }
}

// The link count, when link counts are shown, and the +L selection.
void node_links(const pass_nodes& n) {
    if (!Fnlink) return;
    int16_t links = 0;
    bool known = false;
    if (Ntype == N_REGLR) {
        if (n.ufs) {
            links = n.inode.i_nlink;
            known = true;
        } else if (n.iso) {
            links = static_cast<int16_t>(n.iso_nlink);
            known = true;
        }
    } else if (Ntype == N_NFS && n.nfs) {
        links = n.nfsnode.na_nlink;
        known = true;
    }
    if (known) {
        Lf->nlink = links;
        Lf->nlink_known = 1;
    }
    if (Lf->nlink_known && Nlink && Lf->nlink < Nlink) Lf->sel_kinds |= SEL_BY_LINKS;
}

// A procfs file that the procfs names did not select may still be named
// by an ordinary record: with several procfs mounts no mount is the procfs
// one, and their names are files and file systems like any other. A node
// without a device of its own is matched by its mount's.
void procfs_named(const l_vfs* vfs) {
    const uint32_t dev = Lf->dev;
    const int known = Lf->dev_known;
    if (!known && vfs && vfs->fsid[0]) {
        Lf->dev = static_cast<uint32_t>(vfs->fsid[0]);
        Lf->dev_known = 1;
    }
    if (is_file_named(nullptr)) Lf->sel_kinds |= SEL_BY_NAME;
    Lf->dev = dev;
    Lf->dev_known = known;
}

}  // namespace

int read_fs_node(const kern::vnode& v, void* node, size_t size, const char* failure) {
    if (v.v_data && !kread(v.v_data, node, size)) return 0;
    std::snprintf(Namech, Namechl, failure, print_kptr(v.v_data, nullptr, 0));
    enter_nm(Namech);
    return 1;
}

int readvnode(kern::KAddr address, kern::vnode* buffer) {
    if (kread(address, buffer, sizeof *buffer)) {
        std::snprintf(Namech, Namechl, "can't read vnode at %s", print_kptr(address, nullptr, 0));
        return 1;
    }
    return 0;
}

int readinode(kern::KAddr address, kern::inode* buffer) {
    if (kread(address, buffer, sizeof *buffer)) {
        std::snprintf(Namech, Namechl, "can't read inode at %s", print_kptr(address, nullptr, 0));
        return 1;
    }
    return 0;
}

l_vfs* readvfs(kern::KAddr mount) {
    for (l_vfs* vp = Lvfs; vp; vp = vp->next)
        if (vp->addr == mount) return vp;

    kern::mount m;
    if (kread(mount, &m, sizeof m)) return nullptr;
    const int pid = Lp ? Lp->pid : 0;
    auto* vp = static_cast<l_vfs*>(std::malloc(sizeof(l_vfs)));
    if (!vp) {
        std::fprintf(stderr, "%s: PID %d, no space for vfs\n", Pn, pid);
        Exit(1);
    }
    // Kernel text is not trusted to be terminated.
    char dir[kern::MNTNAMELEN + 1], from[kern::MNTNAMELEN + 1];
    std::memcpy(dir, m.f_mntonname, kern::MNTNAMELEN);
    dir[kern::MNTNAMELEN] = '\0';
    std::memcpy(from, m.f_mntfromname, kern::MNTNAMELEN);
    from[kern::MNTNAMELEN] = '\0';
    // A name that fills its field may be cut: the mount list has it whole.
    std::string whole_on, whole_from;
    if ((std::strlen(dir) >= kern::MNTNAMELEN - 1 || std::strlen(from) >= kern::MNTNAMELEN - 1) &&
        whole_mount_names(static_cast<uint32_t>(m.f_fsid[0]), dir, from, kern::MNTNAMELEN,
                          &whole_on, &whole_from)) {
        vp->dir = mkstrcpy(whole_on.c_str(), nullptr);
        vp->fsname = mkstrcpy(whole_from.c_str(), nullptr);
    } else {
        vp->dir = mkstrcpy(dir, nullptr);
        vp->fsname = mkstrcpy(from, nullptr);
    }
    if (!vp->dir || !vp->fsname) {
        std::fprintf(stderr, "%s: PID %d, no space for mount names\n", Pn, pid);
        Exit(1);
    }
    vp->addr = mount;
    vp->fsid[0] = m.f_fsid[0];
    vp->fsid[1] = m.f_fsid[1];
    const size_t tlen = strnlen(m.f_fstypename, kern::MFSNAMELEN - 1);
    if (!tlen) {
        vp->typnm = "";
    } else {
        char* t =
            mkstrcat(m.f_fstypename, static_cast<int>(tlen), nullptr, -1, nullptr, -1, nullptr);
        if (!t) {
            char shown[kern::MFSNAMELEN];
            std::memcpy(shown, m.f_fstypename, tlen);
            shown[tlen] = '\0';
            std::fprintf(stderr, "%s: no space for fs type name: ", Pn);
            safestrprt(shown, stderr, SAFE_NEWLINE);
            Exit(1);
        }
        vp->typnm = t;
    }
    vp->next = Lvfs;
    Lvfs = vp;
    return vp;
}

int read_iso_node(const kern::vnode* vcopy, uint32_t* dev, int* dev_found, uint32_t* inode,
                  int32_t* nlink, uint64_t* size) {
    kern::iso_node in;
    if (!vcopy->v_data || kread(vcopy->v_data, &in, sizeof in)) return 1;
    if (in.i_dev) {
        kern::specinfo si;
        if (!kread(in.i_dev, &si, sizeof si)) {
            *dev = si.si_udev;
            *dev_found = 1;
        }
    }
    *inode = in.i_number;
    *nlink = in.i_nlink;
    *size = in.i_size;
    return 0;
}

void process_node(kern::KAddr va) {
    for (int pass = 1;; pass++) {
        if (pass > MAX_PASSES) {
            std::snprintf(Namech, Namechl, "too many overlaid nodes");
            enter_nm(Namech);
            return;
        }
        pass_nodes n;
        Namech[0] = '\0';

        if (!va) {
            enter_nm("no vnode address");
            return;
        }
        kern::vnode v;
        if (readvnode(va, &v)) {
            enter_nm(Namech);
            return;
        }
        Lf->node_addr = va;
        Lf->node_id_addr = va;
        Lf->fs_values |= FSV_NODE_ID;

        l_vfs* vfs = v.v_mount ? readvfs(v.v_mount) : nullptr;
        if (vfs) {
            if (strcasecmp(vfs->typnm, "nfs") == 0)
                Ntype = N_NFS;
            else if (strcasecmp(vfs->typnm, "procfs") == 0)
                Ntype = N_PROC;
        }
        if (Ntype == N_REGLR && v.v_type == kern::VFIFO) Ntype = N_FIFO;

        // The file system's own node.
        switch (v.v_tag) {
            case kern::VT_UFS:
                if (read_fs_node(v, &n.inode, sizeof n.inode, "no ufs node: %s")) return;
                n.ufs = true;
                if (n.inode.i_lockf) find_lock(n.inode.i_lockf);
                break;
            case kern::VT_NFS:
                if (read_fs_node(v, &n.nfsnode, sizeof n.nfsnode, "no nfs node: %s")) return;
                n.nfs = true;
                break;
            case kern::VT_MFS:
                if (read_fs_node(v, &n.mfsnode, sizeof n.mfsnode, "no mfs node: %s")) return;
                n.mfs = true;
                break;
            case kern::VT_ISOFS:
                if (read_iso_node(&v, &n.dev, &n.devs, &n.iso_inode, &n.iso_nlink, &n.iso_size)) {
                    std::snprintf(Namech, Namechl, "no iso node: %s",
                                  print_kptr(v.v_data, nullptr, 0));
                    enter_nm(Namech);
                    return;
                }
                n.iso = true;
                break;
            case kern::VT_FDESC:
                if (fdesc_read(v)) return;
                break;
            case kern::VT_NULL: {
                if (pass == 1) nullfs_addition(vfs);
                kern::KAddr lower = 0;
                if (nullfs_lower(v, &lower)) return;
                va = lower;
                continue;  // describe the vnode underneath
            }
            case kern::VT_PROCFS:
                if (pfs_read(v, &n.pfsnode)) return;
                n.pfs = true;
                break;
            default:
                if (v.v_type == kern::VBAD || v.v_type == kern::VNON) break;
                std::snprintf(Namech, Namechl, "unknown file system type: %d",
                              static_cast<int>(v.v_tag));
                enter_nm(Namech);
                return;
        }

        node_devices(v, n);

        // Inode number.
        if (n.ufs || n.nfs || n.iso || n.pfs) {
            Lf->inode = n.ufs   ? n.inode.i_number
                        : n.nfs ? n.nfsnode.na_fileid
                        : n.iso ? n.iso_inode
                                : n.pfsnode.pfs_fileno;
            Lf->node_kind = NODE_INODE;
        }

        node_size(v, n);
        node_links(n);
        if (Ntype == N_NFS && Fnfs) Lf->sel_kinds |= SEL_BY_NFS;

        if (vfs) {
            Lf->mount_dir = vfs->dir;
            Lf->mount_dev = vfs->fsname;
        }
        if (n.devs) {
            Lf->dev = n.dev;
            Lf->dev_known = 1;
        }
        if (n.rdevs) {
            Lf->rdev = n.rdev;
            Lf->rdev_known = 1;
        }

        if (!vnode_type_text(v.v_type, Lf->type_text, sizeof Lf->type_text))
            std::snprintf(Namech, Namechl, "unknown type");
        if (v.v_type == kern::VBLK)
            Ntype = N_BLK;
        else if (v.v_type == kern::VCHR)
            Ntype = N_CHR;
        Lf->node_type = Ntype;

        // NAME from the vnode itself.
        if (v.v_type == kern::VBAD) {
            std::snprintf(Namech, Namechl, "(revoked)");
        } else if (n.mfs) {
            Lf->dev_known = Lf->rdev_known = 0;
            std::snprintf(Namech, Namechl, "%#x", static_cast<unsigned>(n.mfsnode.mfs_baseoff));
            enter_dev_ch("    memory");
        } else if (n.pfs) {
            pfs_name(n.pfsnode);
        }

        if (Lf->node_kind == NODE_NONE && v.v_type == kern::VCHR) find_ch_ino();

        if (Ntype == N_PROC) {
            if (!pfs_select(n.pfs ? &n.pfsnode : nullptr) && Sfile) procfs_named(vfs);
        } else if (Sfile && is_file_named(nullptr)) {
            Lf->sel_kinds |= SEL_BY_NAME;
        }

        if (*Namech) enter_nm(Namech);
        return;
    }
}

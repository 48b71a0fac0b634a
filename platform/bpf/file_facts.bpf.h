/* What the file and mapping iterators share: a scratch buffer for their
 * records and the facts of an open file's inode and mount. */
#ifndef VRIX_BPF_FILE_FACTS_BPF_H
#define VRIX_BPF_FILE_FACTS_BPF_H

#include "iterator.bpf.h"

/* Room for the longest record: a header and a path. */
struct scratch {
    char buf[sizeof(struct vr_file) + VR_PATH_MAX + 8];
    struct vr_sock sock;
};

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct scratch);
} scratch_map SEC(".maps");

static __always_inline struct scratch* scratch(void) {
    __u32 zero = 0;
    return bpf_map_lookup_elem(&scratch_map, &zero);
}

static __always_inline int mount_id(struct vfsmount* vm) {
    if (!vm || !bpf_core_field_exists(struct mount, mnt_id)) return -1;
    struct mount* m = (void*)((char*)vm - bpf_core_field_offset(struct mount, mnt));
    return BPF_CORE_READ(m, mnt_id);
}

/* The root directory of a mount (a typed pointer: a plain load). */
static __always_inline struct dentry* mount_root(struct vfsmount* vm) {
    return vm ? vm->mnt_root : 0;
}

/* The inode is one of the kernel's typed pointers: read with plain loads,
 * which the kernel guards as it guards the helper's reads. */
static __always_inline void fill_attrs(struct vr_attrs* a, struct inode* ino, struct vfsmount* mnt,
                                       struct dentry* dentry) {
    a->mnt_id = mount_id(mnt);
    a->mount_root = mnt && dentry && mount_root(mnt) == dentry;
    if (!ino) return;
    a->ino = ino->i_ino;
    a->size = ino->i_size;
    a->dev = ino->i_sb->s_dev;
    a->rdev = ino->i_rdev;
    a->mode = ino->i_mode;
    a->nlink = ino->__i_nlink;
}

#endif

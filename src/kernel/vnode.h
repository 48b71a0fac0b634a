// Vnode decoding: a vnode and the file-system node behind it (UFS, NFS,
// MFS, ISO 9660, and the pseudo file systems) into the current open-file
// record, with its mount point, lock and name selection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel_layout.h"

// One cached kernel mount structure; records live for the whole run.
struct l_vfs {
    kern::KAddr addr;   // the mount structure's kernel address (the key)
    int32_t fsid[2];    // file-system ID; fsid[0] is its device number
    const char* typnm;  // type name, at most 15 characters, or ""
    char* dir;          // mounted-on path
    char* fsname;       // mounted-from name
    l_vfs* next;
};

extern l_vfs* Lvfs;  // the mount-structure cache, newest first

// Describes the vnode at `vnode` in Lf.
void process_node(kern::KAddr vnode);
// Reads a vnode: 0, or 1 with "can't read vnode at %s" in Namech.
int readvnode(kern::KAddr address, kern::vnode* buffer);
// Reads a UFS inode: 0, or 1 with "can't read inode at %s" in Namech.
int readinode(kern::KAddr address, kern::inode* buffer);
// The cache record of the mount structure at `mount`, read on first use;
// null when it cannot be read.
l_vfs* readvfs(kern::KAddr mount);
// Reads the file-system node of the vnode copy `v` (`size` bytes) into
// `node`; 0, or 1 with `failure` (a format for the node's address) entered
// as NAME when the node pointer is null or the read fails.
int read_fs_node(const kern::vnode& v, void* node, size_t size, const char* failure);
// Reads the ISO 9660 node of the vnode copy `vcopy`: 1 when it cannot be
// read; else 0 with the inode number, link count and size stored, and the
// device number with *dev_found = 1 when its device record is readable.
int read_iso_node(const kern::vnode* vcopy, uint32_t* dev, int* dev_found, uint32_t* inode,
                  int32_t* nlink, uint64_t* size);

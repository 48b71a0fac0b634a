// A local copy of the kernel's name cache, loaded once per listing cycle,
// that turns a vnode address into a path relative to its file system.
#pragma once

#include <cstddef>

#include "platform/kernel_layout.h"

// One local entry: a vnode, the directory vnode that holds its name, and the
// name. Allocated as one block of the name length plus the header.
struct l_nch {
    kern::KAddr vnode;
    kern::KAddr parent_vnode;  // 0 for a duplicate entry
    l_nch* parent;             // the entry whose vnode is parent_vnode
    int name_length;           // 1 to 255
    l_nch* next;               // next entry of Ncache
    char name[1];              // NUL-terminated, name_length + 1 bytes
};

extern l_nch* Ncache;   // every local entry, newest first
extern l_nch** Nchash;  // open-addressing table keyed by vnode; null when empty
extern int Mch;         // hash mask
// NcacheReload (reload before the next lookup) is a driver setting.
// Fncache (use the cache at all, cleared by -C) is an option setting.

// (Re)builds the local cache from the kernel's; warnings go to standard error.
void ncache_load();
// The hashed entry for `vnode`, or null.
l_nch* ncache_addr(kern::KAddr vnode);
// Builds the path of Lf's vnode at the end of `buffer` (`length` bytes) and
// returns its first character, or null when the cache does not know the
// file. *full is 1 when the path reaches the root of the file's file system.
// Returns `buffer` holding "" when the file is its file system's mount point.
char* ncache_lookup(char* buffer, int length, int* full);
// 1 when `vnode` is the root directory of its file system; `path` is the
// path built so far, used by the stat fallback.
int ncache_isroot(kern::KAddr vnode, const char* path);

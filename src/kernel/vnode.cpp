// Vnode decoding.
#include "kernel/vnode.h"

l_vfs* Lvfs = nullptr;

void process_node(kern::KAddr) {}
int readvnode(kern::KAddr, kern::vnode*) { return 1; }
int readinode(kern::KAddr, kern::inode*) { return 1; }
l_vfs* readvfs(kern::KAddr) { return nullptr; }
int read_iso_node(const kern::vnode*, uint32_t*, int*, uint32_t*, int32_t*, uint64_t*) {
    return 1;
}

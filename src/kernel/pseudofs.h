// Pseudo file system nodes: procfs, fdesc and null (overlay) vnodes. Their
// rules are branches of the vnode decoder (process_node), which calls the
// hooks below at its file-system dispatch, size, NAME and selection steps.
#pragma once

#include "kernel/vnode.h"
#include "platform/kernel_layout.h"

// Sets Lf's size to the memory size of process `pid` (text, data and stack
// pages of its address space), when the process and its address space can
// be found.
void getmemsz(int pid);

// procfs: reads the pfs node of `v`; 1 with "no pfs node: %s" entered as
// NAME when it cannot be read.
int pfs_read(const kern::vnode& v, kern::pfsnode* pfs);
// procfs size of a node on a file system whose type is procfs.
void pfs_size(const kern::pfsnode& pfs);
// procfs NAME ("/proc" and the node's suffix) and TYPE.
void pfs_name(const kern::pfsnode& pfs);
// procfs name selection; `pfs` is null when no pfs node was read. Returns 1
// when the file was selected.
int pfs_select(const kern::pfsnode* pfs);

// fdesc: 1 with "can't read fdescnode at: %s" entered as NAME when the
// node of `v` cannot be read.
int fdesc_read(const kern::vnode& v);

// null file system: the "(nullfs ...)" name addition of the overlay's mount
// record `vfs` (null when there is none).
void nullfs_addition(const l_vfs* vfs);
// The lower vnode that the null node of `v` overlays; 1 with the failure
// entered as NAME when there is none.
int nullfs_lower(const kern::vnode& v, kern::KAddr* lower);

// The process table walk: one pass over the kernel's process table per
// listing cycle, making process records and the open-file records of each
// process's directories, program text and descriptors.
#pragma once

#include "platform/kernel_layout.h"

extern kern::kinfo_proc* P;  // the process table of this cycle
extern int Np;               // number of records in P
extern kern::KAddr Kpa;      // kernel address of the process being walked
extern kern::KAddr Cfp;      // file structure being decoded; 0 for cwd, rtd, txt

// Walks the whole process table once.
void gather_proc_info();
// Enters one " txt" file per distinct vnode that backs a mapping of the
// address space at `space`.
void process_text(kern::KAddr space);
// Enters the text vnode `vnode` unless it is among the first *count
// addresses already entered for this process; then remembers it.
void enter_vn_text(kern::KAddr vnode, int* count);

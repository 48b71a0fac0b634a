// The kernel memory calls the listing uses, over a KernelSource: the live
// Linux system when no memory file is named, an image file otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "platform/kernel_layout.h"

// A name-list entry as kvm_nlist() fills it: 12 bytes on i386.
struct nlist {
    const char* n_name;  // symbol name; a null name ends the list
    uint8_t n_type;
    uint8_t n_other;
    uint16_t n_desc;
    uint32_t n_value;    // the symbol's kernel address, 0 when absent
};

struct kvm_t;  // opaque kernel memory descriptor

constexpr int KERN_PROC_ALL = 0;

// Opens kernel memory. `memory` names an image file, or is null for the
// live system. `execfile` names a name list (an image file whose symbols
// serve) or is null for the memory's own. On failure returns null with errno
// set; when `errout` is non-null the reason is also copied there (at most
// 1024 bytes, NUL-terminated).
kvm_t* kvm_open(const char* execfile, const char* memory, const char* swapfile, int flags,
                const char* errstr);
// Like kvm_open, but reports the reason for a failure into errbuf.
kvm_t* kvm_openfiles(const char* execfile, const char* memory, const char* swapfile, int flags,
                     char* errbuf);
// Fills n_value of each entry whose symbol exists; returns the number of
// entries not found, or -1 when the lookup failed as a whole.
int kvm_nlist(kvm_t* kd, struct nlist* nl);
// Copies up to `len` bytes at kernel address `addr`; returns the count
// copied (short at the end of readable memory), or -1.
ssize_t kvm_read(kvm_t* kd, unsigned long addr, void* buf, size_t len);
// The process table: one record per process, valid until the next call.
kern::kinfo_proc* kvm_getprocs(kvm_t* kd, int op, int arg, int* cnt);
// The text of the last error.
char* kvm_geterr(kvm_t* kd);
int kvm_close(kvm_t* kd);

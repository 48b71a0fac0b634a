// The kernel memory calls the listing uses, over a KernelSource: the live
// Linux system when no memory file is named, an image file otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/kernel_layout.h"

// A name-list entry as kvm_nlist() fills it: 12 bytes on i386.
struct nlist {
    const char* n_name;  // symbol name; a null name ends the list
    uint8_t n_type;
    uint8_t n_other;
    uint16_t n_desc;
    uint32_t n_value;  // the symbol's kernel address, 0 when absent
};

struct kvm_t;  // opaque kernel memory descriptor

constexpr int KERN_PROC_ALL = 0;          // every process
constexpr int KERN_PROC_PID = 1;          // the process whose ID is the argument
constexpr size_t KVM_ERRBUF_SIZE = 1024;  // error texts, NUL included

// Opens kernel memory, read-only. `memory` names an image file, or is null
// for the live system. `execfile` names a name list (an image file whose
// symbols serve); null, or the boot file's path (the default name list),
// means the memory's own symbols. `swapfile` is ignored. On failure returns
// null with errno set: the system's error for a file that cannot be read,
// ENOEXEC for a file that is not a valid image, EINVAL for a request other
// than read-only. The full reason is kept for kvm_open_error(), and is also
// printed to stderr as "errstr: reason" when `errstr` is non-null.
kvm_t* kvm_open(const char* execfile, const char* memory, const char* swapfile, int flags,
                const char* errstr);
// Like kvm_open, but copies the reason for a failure into errbuf (at least
// KVM_ERRBUF_SIZE bytes) instead of printing it.
kvm_t* kvm_openfiles(const char* execfile, const char* memory, const char* swapfile, int flags,
                     char* errbuf);
// The reason for the last failed kvm_open or kvm_openfiles, naming the file
// and what is wrong with it (for instance "core.img: truncated image: header
// says 9000 bytes, file has 4096"); empty before any failure.
const char* kvm_open_error();
// How kvm_open and kvm_openfiles open the image files they are named
// (`memory`, `execfile`): like open(2) with O_RDONLY, O_NONBLOCK and O_CLOEXEC,
// returning a descriptor or -1 with errno set. The default is open(2)
// itself; a program that holds a privilege its user has not sets one that
// opens with the user's rights.
using kvm_file_opener = int (*)(const char* path);
void kvm_set_file_opener(kvm_file_opener opener);
// Fills n_value of each entry whose symbol exists; returns the number of
// entries not found, or -1 when the lookup failed as a whole.
int kvm_nlist(kvm_t* kd, struct nlist* nl);
// Copies up to `len` bytes at kernel address `addr`; returns the count
// copied (short where readable memory ends), or -1 when `addr` itself is not
// readable (kvm_geterr tells the address).
ssize_t kvm_read(kvm_t* kd, unsigned long addr, void* buf, size_t len);
// The process table: one record per process, valid until the next call.
// `op` KERN_PROC_ALL (with `arg` 0) asks for every process, KERN_PROC_PID
// for the process whose ID is `arg` (an empty table when there is none).
kern::kinfo_proc* kvm_getprocs(kvm_t* kd, int op, int arg, int* cnt);
// A table that holds the processes whose IDs are the `n` of `pids` (those
// of them that exist), in the order KERN_PROC_ALL gives them, and maybe
// others (the whole table, where the source cannot read a few processes
// alone): a listing of a few processes need not read every process's
// record.
kern::kinfo_proc* kvm_getprocs_of(kvm_t* kd, const int* pids, int n, int* cnt);
// The text of the last error.
char* kvm_geterr(kvm_t* kd);
int kvm_close(kvm_t* kd);

// Kernel access: opening kernel memory and its name list once per run, the
// kernel symbols the listing wants, and kread(), the one primitive through
// which every decoder copies a kernel object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel_layout.h"
#include "platform/kvm.h"

// A kernel symbol the listing asks for: the name it uses and the symbol's
// name in the kernel's name list. A null short_name ends a table.
struct drive_Nl {
    const char* short_name;
    const char* kernel_name;
};

extern kvm_t* Kd;            // kernel memory descriptor; null until opened
extern drive_Nl Drive_Nl[];  // the symbols wanted: "ncache", "ncsize", "", end
extern struct nlist* Nl;     // the name list built from a symbol table
extern int Nll;              // byte length of Nl; 0 while it is not built
extern drive_Nl* Build_Nl;   // the table Nl was built from

// Opens kernel access; returns only on success.
void initialize();
// Checks the running system, finds the name list, opens kernel memory,
// reads the name list and drops the group privilege.
void get_kernel_access();
// Path of the booted kernel file: a lasting copy when `copy` is nonzero, an
// empty string when it is zero, null when the platform gives none.
char* get_nlist_path(int copy);
// Warns (unless -w) when the running release, version or machine differs
// from the expected one; a null expectation is not compared.
void ckkv(const char* system, const char* release, const char* version, const char* machine);
// Builds Nl and Nll from `table` and remembers it in Build_Nl.
void build_Nl(drive_Nl* table);
// Index of `short_name` in `table` (Build_Nl when null), storing the kernel
// address found for it through `value` when that is not null; -1 when Nl is
// not built or the name is unknown.
int get_Nl_value(const char* short_name, drive_Nl* table, kern::KAddr* value);
// Copies exactly `length` bytes of kernel memory at `address`: 0 on
// success, 1 on any failure or short copy. Prints nothing.
int kread(kern::KAddr address, void* buffer, size_t length);
// Copies the `length` bytes of a table at `address` into `*buffer`, which
// holds `*have` bytes and is grown as the copy needs. A table's length comes
// from a count in kernel memory: the buffer grows only in step with the
// bytes already copied, so a corrupt count costs no more memory than the
// readable span behind the table holds. 0 on success; 1 when some byte of
// the table cannot be read (the buffer then holds what was read); 2 when
// memory runs out.
int kread_table(kern::KAddr address, size_t length, void** buffer, size_t* have);
// Gives up the set-group-ID privilege, at most once.
void dropgid();

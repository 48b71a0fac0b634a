// Descriptor selection (-d): numbers, ranges and the walker's names of the
// entries that are not descriptors (cwd, rtd, txt), all including or all
// excluding (^). The record allocation applies the list to each new file.
#pragma once

// One item of the -d list. A name item has fd_low 1 and fd_high 0 so that
// it never matches a number; a number or range item has no name.
struct fd_lst {
    char* fd_name;  // owned, or null
    int fd_low;
    int fd_high;
    fd_lst* next;
};

extern fd_lst* Fdl;  // newest first
extern int FdlTy;    // -1 empty, 0 including, 1 excluding

// Parses one -d value. 0, or 1 when any item was in error.
int enter_fd(const char* set);
// Adds one item: a name, or the range low-high; excl 1 for an exclusion.
int enter_fd_lst(const char* name, int low, int high, int excl);
// Parses the range item from `first` to `end` (exclusive) with its dash at
// `dash`. 0 with the numbers stored, or 1 after a reported error.
int ckfd_range(const char* first, const char* dash, const char* end, int* low, int* high);

// The packed form of a process's open-file records. A listing holds every
// open file of every process it lists until it prints them, and a full file
// record is 200 bytes of which most still hold the values every record starts
// with. Once the walk has passed a process, its records are kept as one block
// instead: for each record, which of its 4-byte words differ from a fresh
// record, those words, and its texts inline. A printing pass unpacks one
// process at a time into ordinary records and gives them back after.
#pragma once

#include <cstddef>

#include "records/records.h"

// Moves the records on lp->files into lp->packed and releases them. Nothing
// happens when the process has no records, is packed already, or the block
// cannot be had (the records then stay as they are).
void pack_lfiles(lproc* lp);
// Sets what pack_lfiles() calls with each process it packs, so that the
// output can measure its columns as soon as they no longer change: the
// records are still on lp->files during the call, and `block` is the
// packed form that replaces them after it (null when memory ran out: the
// records then stay). Null calls nothing.
void on_packing(void (*packing)(lproc* lp, const char* block));
// Copies of the records of a packed block, a few at a time, for a reader
// that must leave the block and the record pool alone (a thread of its
// own, while the walk goes on).
class PackedRecords {
public:
    explicit PackedRecords(const char* packed);
    // Copies up to `most` of the records that follow into `records`,
    // linked in their order (their texts point into the block); how many
    // (0 when none is left).
    size_t next(lfile* records, size_t most);

private:
    const char* at_;
    const char* end_;
};
// Makes lp->files the chain of the packed records again, as they were
// linked; their texts point into the packed block, which keeps them. Does
// nothing for a process that is not packed or is unpacked already.
void unpack_lfiles(lproc* lp);
// Gives back the records unpack_lfiles() made, those of the process
// unpacked last at once; the packed form stays.
void drop_unpacked(lproc* lp);
// The bytes lp->packed holds (0 when not packed).
size_t packed_size(const lproc* lp);

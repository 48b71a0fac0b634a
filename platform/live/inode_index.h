// An open-addressed index from inode numbers to the positions of records
// kept elsewhere (the live source's sockets and pipes, each in a flat table
// in the order the records were entered). One probe finds most records,
// where a node-based map costs two or three misses of the processor's
// caches. The records' owner tells the index a record's inode when it
// asks (`ino_of(position)`); the index keeps only positions and the low
// half of each inode, which spares reading the record of most misses and
// lets the index grow from its own slots.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/live/page_allocator.h"

class InodeIndex {
public:
    static constexpr size_t npos = ~size_t(0);

    // Room for `n` records without growing.
    void reserve(size_t n) {
        if (slots_for(n) > slots_.size()) reindex(slots_for(n));
    }
    // Forgets every record (keeping the room).
    void clear() { std::fill(slots_.begin(), slots_.end(), 0); }

    // The position of the record of `ino`; npos when there is none.
    template <class InoOf>
    size_t find(uint64_t ino, InoOf ino_of) const {
        if (slots_.empty()) return npos;
        size_t mask = slots_.size() - 1;
        for (size_t i = home(ino) & mask;; i = (i + 1) & mask) {
            uint64_t s = slots_[i];
            if (!s) return npos;
            size_t at = uint32_t(s) - 1;
            if (uint32_t(s >> 32) == uint32_t(ino) && ino_of(at) == ino) return at;
        }
    }

    // The position of the record of `ino`; else npos, with `ino` entered
    // at position `next` (the count of records entered so far), which the
    // caller then fills.
    template <class InoOf>
    size_t find_or_enter(uint64_t ino, size_t next, InoOf ino_of) {
        if (next + 1 > grow_at_) reindex(slots_for(next + 1));
        size_t mask = slots_.size() - 1;
        for (size_t i = home(ino) & mask;; i = (i + 1) & mask) {
            uint64_t s = slots_[i];
            if (!s) {
                slots_[i] = (uint64_t(uint32_t(ino)) << 32) | uint64_t(next + 1);
                return npos;
            }
            size_t at = uint32_t(s) - 1;
            if (uint32_t(s >> 32) == uint32_t(ino) && ino_of(at) == ino) return at;
        }
    }

    // Asks the processor for the part of the index where `ino` is looked
    // up, ahead of the lookup.
    void prefetch(uint64_t ino) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[home(ino) & (slots_.size() - 1)]);
    }

private:
    // Slots: 0 empty, else the record's position plus one, and above it the
    // inode's low half.
    static size_t slots_for(size_t n) {
        size_t cap = 16;
        while (cap / 4 * 3 < n) cap *= 2;
        return cap;
    }
    // Where the search for `ino` starts (within the index's length): the
    // line of its group of eight inodes, spread over the index, and its
    // place in that line. Only the inode's low half counts, which a slot
    // holds: the index grows from its slots alone.
    size_t home(uint64_t ino) const {
        uint32_t low = uint32_t(ino);
        return size_t((((low >> 3) * 0x9E3779B97F4A7C15ull) >> shift_) << 3 | (low & 7));
    }
    void reindex(size_t cap) {
        Slots was(cap, 0);
        was.swap(slots_);
        grow_at_ = cap / 4 * 3;
        shift_ = 64 + 3;  // the index has cap / 8 lines
        for (size_t c = cap; c > 1; c /= 2) shift_--;
        size_t mask = cap - 1;
        for (uint64_t s : was) {
            if (!s) continue;
            size_t i = home(s >> 32) & mask;
            while (slots_[i]) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    // In pages of their own: an index may be made by a background thread
    // and kept, then freed, by another (see page_allocator.h).
    using Slots = std::vector<uint64_t, PageAllocator<uint64_t>>;
    Slots slots_;
    size_t grow_at_ = 0;  // the count of records past which the index grows
    int shift_ = 64;
};

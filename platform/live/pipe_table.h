// The live source's pipes by pipe inode: where each pipe's pair of objects
// lies, and the last cycle that showed it. A walk asks for every pipe end
// it lists, so the table is flat: the records in the order they were
// entered, found through an open-addressed index of that order (one probe
// in most lookups, where a node-based map costs two or three misses of
// the processor's caches).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/kernel_layout.h"

class PipeTable {
public:
    struct Pipe {
        uint64_t ino = 0;
        kern::KAddr base = 0;  // the read end; the write end follows it
        uint32_t used = 0;     // the last cycle that showed it
    };
    static constexpr size_t npos = ~size_t(0);

    size_t size() const { return pipes_.size(); }
    Pipe& at(size_t i) { return pipes_[i]; }

    // The index of the pipe of inode `ino`; npos when there is none.
    size_t find(uint64_t ino) const {
        if (slots_.empty()) return npos;
        const size_t mask = slots_.size() - 1;
        for (size_t s = home(ino) & mask;; s = (s + 1) & mask) {
            if (!slots_[s]) return npos;
            if (pipes_[slots_[s] - 1].ino == ino) return slots_[s] - 1;
        }
    }

    // Enters a pipe whose inode has none yet; returns its index. Indexes
    // stay until remove_if().
    size_t add(const Pipe& p) {
        if ((pipes_.size() + 1) * 4 > slots_.size() * 3)
            reindex(slots_.empty() ? 64 : slots_.size() * 2);
        pipes_.push_back(p);
        place(pipes_.size() - 1);
        return pipes_.size() - 1;
    }

    // Removes the pipes for which `gone` is true; the others keep their
    // order (not their indexes).
    template <class Gone>
    void remove_if(Gone gone) {
        size_t kept = 0;
        for (size_t i = 0; i < pipes_.size(); ++i)
            if (!gone(pipes_[i])) pipes_[kept++] = pipes_[i];
        if (kept == pipes_.size()) return;
        pipes_.resize(kept);
        reindex(slots_.size());
    }

private:
    static size_t home(uint64_t ino) { return size_t((ino * 0x9E3779B97F4A7C15ull) >> 32); }
    void place(size_t i) {
        const size_t mask = slots_.size() - 1;
        size_t s = home(pipes_[i].ino) & mask;
        while (slots_[s]) s = (s + 1) & mask;
        slots_[s] = uint32_t(i + 1);
    }
    void reindex(size_t slots) {
        slots_.assign(slots, 0);
        for (size_t i = 0; i < pipes_.size(); ++i) place(i);
    }

    std::vector<Pipe> pipes_;
    std::vector<uint32_t> slots_;  // 0 empty, else a record's index plus one
};

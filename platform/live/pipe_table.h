// The live source's pipes by pipe inode: where each pipe's pair of objects
// lies, and the last cycle that showed it. A walk asks for every pipe end
// it lists, so the table is flat: the records in the order they were
// entered, found through an inode index of that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/kernel_layout.h"
#include "platform/live/inode_index.h"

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
    size_t find(uint64_t ino) const { return index_.find(ino, ino_of()); }
    // Asks the processor for the part of the index where `ino` is looked
    // up, ahead of the lookup.
    void prefetch(uint64_t ino) const { index_.prefetch(ino); }

    // Enters a pipe whose inode has none yet; returns its index. Indexes
    // stay until remove_if().
    size_t add(const Pipe& p) {
        index_.find_or_enter(p.ino, pipes_.size(), ino_of());
        pipes_.push_back(p);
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
        index_.clear();
        for (size_t i = 0; i < pipes_.size(); ++i) index_.find_or_enter(pipes_[i].ino, i, ino_of());
    }

private:
    // What the index asks: the inode of the pipe at a position.
    struct InoOf {
        const PipeTable* table;
        uint64_t operator()(size_t at) const { return table->pipes_[at].ino; }
    };
    InoOf ino_of() const { return {this}; }

    std::vector<Pipe> pipes_;
    InodeIndex index_;
};

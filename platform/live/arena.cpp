/*
 * Backs a 32-bit address space with host memory by cutting it into ranges, each of which hands out
 * addresses from a rising mark and keeps its bytes in 64 KiB chunks. Addresses and memory are
 * tracked apart: a chunk can be dropped while its addresses stay taken, and an address can be
 * taken without a chunk. LiveArena picks the range from the lifetime or the address and passes the
 * work on. Pipe pairs are the exception, as their bytes are built during a read from a sorted list
 * of start addresses.
 */
#include "platform/live/arena.h"

#include <algorithm>

using kern::KAddr;

namespace {
// Gives the size class used as the key of free_, so taking and giving back must both go through
// it. Lengths 0 to 8 give 8, and 9 gives 16.
size_t rounded(size_t len) { return (std::max<size_t>(len, 1) + 7) & ~size_t(7); }
}  // namespace

kern::KAddr ArenaRange::take(size_t len, bool memory) {
    if (len == 0) len = 1;
    auto reuse = free_.empty() ? free_.end() : free_.find(rounded(len));
    if (reuse != free_.end() && !reuse->second.empty()) {
        // The address given back last is reused first.
        KAddr a = reuse->second.back();
        // Zeroed when it was given back; one that was only reserved may lie
        // in chunks never made.
        if (memory && !revive(a, len)) return 0;
        // Removed only once the memory is there, so a failed revive leaves the address on the
        // list.
        reuse->second.pop_back();
        ++objects_;
        return a;
    }
    // The sums are done in 64 bits because an address near the top of the 32-bit space plus a
    // length could wrap and pass the end check.
    uint64_t start = (uint64_t(mark_) + 7) & ~uint64_t(7);
    // An object that fits in a chunk never straddles two, so that it can be
    // filled in place through one pointer.
    if (len <= CHUNK && ((start - base_) & (CHUNK - 1)) + len > CHUNK)
        start = ((start - base_ + CHUNK) & ~uint64_t(CHUNK - 1)) + base_;
    uint64_t stop = start + len;
    if (stop > end_) return 0;
    // Create (zeroed) every chunk the allocation touches.
    if (memory)
        for (uint64_t c = (start - base_) >> CHUNK_SHIFT; c <= (stop - 1 - base_) >> CHUNK_SHIFT;
             ++c)
            if (!chunk(size_t(c), true)) return 0;
    // The mark keeps the exact end, not a rounded one; the next call aligns it. After 5 bytes at
    // the base, the next object starts at base + 8.
    mark_ = KAddr(stop);
    ++objects_;
    return KAddr(start);
}

void ArenaRange::release(KAddr addr, size_t len) {
    uint8_t* p = len <= CHUNK ? span(addr, len) : nullptr;
    if (!p) return;  // not an allocation this range can reuse
    // The whole rounded size, as far as it is allocated, so that a later
    // object of another length in the same size class finds only zeros.
    size_t whole = std::min<uint64_t>(rounded(len), uint64_t(mark_) - addr);
    if (((addr - base_) & (CHUNK - 1)) + whole > CHUNK) whole = len;
    std::memset(p, 0, whole);
    free_[rounded(len)].push_back(addr);
    if (objects_) --objects_;
}

// Works on addresses alone and clears nothing, since there may be no chunk under them. take()
// makes the chunks if the next owner wants memory.
void ArenaRange::release_reserved(KAddr addr, size_t len) {
    if (addr < base_ || uint64_t(addr) + len > mark_) return;
    free_[rounded(len)].push_back(addr);
    if (objects_) --objects_;
}

size_t ArenaRange::memory() const {
    size_t held = 0;
    for (const auto& c : chunks_) held += c ? CHUNK : 0;
    return held;
}

// The caller's pointer is null afterwards, whether the chunk was kept or freed. A kept chunk still
// holds its old bytes, which chunk() clears on reuse.
void ArenaRange::give_up(std::unique_ptr<uint8_t[]>& c) {
    if (c && spare_.size() < SPARE_CHUNKS) spare_.push_back(std::move(c));
    c.reset();
}

void ArenaRange::reset() {
    for (auto& c : chunks_) give_up(c);
    chunks_.clear();
    // The free lists must go with the mark, or take() would hand out addresses that the bump
    // allocation also gives out again.
    free_.clear();
    mark_ = base_;
    objects_ = 0;
}

void ArenaRange::release_below(KAddr addr) {
    if (addr <= base_) return;
    // Rounds down, so the chunk holding the mark survives for the allocations still to come in it.
    // With the mark at offset 0x2A000, chunks 0 and 1 go and chunk 2 stays.
    size_t whole = size_t((uint64_t(std::min(addr, mark_)) - base_) >> CHUNK_SHIFT);
    for (size_t i = 0; i < whole && i < chunks_.size(); ++i) give_up(chunks_[i]);
}

// Chunks still present keep their contents; only missing ones come back as zeros. Neither the mark
// nor the object count changes.
bool ArenaRange::revive(KAddr addr, size_t len) {
    if (addr < base_ || len == 0 || uint64_t(addr) + len > mark_) return false;
    for (uint64_t c = (addr - base_) >> CHUNK_SHIFT;
         c <= (uint64_t(addr) + len - 1 - base_) >> CHUNK_SHIFT; ++c)
        if (!chunk(size_t(c), true)) return false;
    return true;
}

uint8_t* ArenaRange::chunk(size_t index, bool create) {
    if (index >= chunks_.size()) {
        if (!create) return nullptr;
        // Indexes skipped by reserved addresses become null entries. Growing the vector moves only
        // the owning pointers, so pointers into chunks stay valid.
        chunks_.resize(index + 1);
    }
    if (!chunks_[index] && create) {
        if (spare_.empty()) {
            chunks_[index].reset(new uint8_t[CHUNK]());
        } else {
            chunks_[index] = std::move(spare_.back());
            spare_.pop_back();
            std::memset(chunks_[index].get(), 0, CHUNK);
        }
    }
    return chunks_[index].get();
}

size_t ArenaRange::read(KAddr addr, void* buf, size_t len) const {
    if (addr < base_ || addr >= mark_) return 0;
    size_t avail = std::min<uint64_t>(len, uint64_t(mark_) - addr);
    size_t done = 0;
    auto* out = static_cast<uint8_t*>(buf);
    while (done < avail) {
        uint64_t off = uint64_t(addr) + done - base_;
        size_t index = size_t(off >> CHUNK_SHIFT);
        size_t in = size_t(off & (CHUNK - 1));
        size_t n = std::min(avail - done, CHUNK - in);
        // A missing chunk ends the copy, so the result counts the unbroken readable bytes from the
        // start address.
        if (index >= chunks_.size() || !chunks_[index]) break;
        std::memcpy(out + done, chunks_[index].get() + in, n);
        done += n;
    }
    return done;
}

// Never creates a chunk: reserved or released addresses without one give null.
uint8_t* ArenaRange::span(KAddr addr, size_t len) {
    if (addr < base_ || uint64_t(addr) + len > mark_ || len == 0) return nullptr;
    uint64_t off = uint64_t(addr) - base_;
    size_t index = size_t(off >> CHUNK_SHIFT);
    size_t in = size_t(off & (CHUNK - 1));
    if (in + len > CHUNK) return nullptr;
    uint8_t* c = chunk(index, false);
    return c ? c + in : nullptr;
}

LiveArena::LiveArena()
    : symbols_(live_range::SYMBOLS, live_range::PROCS),
      procs_(live_range::PROCS, live_range::PROCS_END),
      run_(live_range::RUN, live_range::RUN_END),
      names_(live_range::NAMES, live_range::NAMES_END),
      snapshot_(live_range::SNAPSHOT, live_range::SNAPSHOT_END),
      process_(live_range::PROCESS, live_range::PROCESS_END) {}

KAddr LiveArena::alloc(size_t len, Lifetime life) {
    switch (life) {
        case Lifetime::Run:
            return run_.alloc(len);
        case Lifetime::Snapshot:
            return snapshot_.alloc(len);
        case Lifetime::Process:
            return process_.alloc(len);
    }
    return 0;
}

const ArenaRange* LiveArena::range_of(KAddr addr) const {
    // From the highest range down: the process objects are read the most.
    static_assert(live_range::RUN_END == live_range::NAMES &&
                      live_range::NAMES_END == live_range::SNAPSHOT &&
                      live_range::SNAPSHOT_END == live_range::PROCESS,
                  "the ranges from RUN to PROCESS_END follow each other");
    // Each test relies on the ones above having ruled out higher addresses. The end checks here
    // and for PROCS catch the gaps that follow those two ranges.
    if (addr >= live_range::PROCESS) return addr < live_range::PROCESS_END ? &process_ : nullptr;
    if (addr >= live_range::SNAPSHOT) return &snapshot_;
    if (addr >= live_range::NAMES) return &names_;
    if (addr >= live_range::RUN) return &run_;
    if (addr >= live_range::PROCS) return addr < live_range::PROCS_END ? &procs_ : nullptr;
    return symbols_.contains(addr) ? &symbols_ : nullptr;
}

size_t LiveArena::read(KAddr addr, void* buf, size_t len) const {
    const ArenaRange* r = range_of(addr);
    if (r == &run_ && !pipe_pairs_.empty() && near_pipe_pair(addr, len))
        return read_run(addr, buf, len);
    return r ? r->read(addr, buf, len) : 0;
}

void LiveArena::mark_pipe_pair(KAddr base, bool set) {
    // A pair at RUN + 0x210 has bit 66, which is bit 2 of word 1.
    size_t bit = (base - live_range::RUN) / 8;
    if (bit / 64 >= pair_starts_.size()) {
        if (!set) return;
        // Grows by an extra half of the old size, so that pairs made at rising addresses don't
        // resize it each time.
        pair_starts_.resize(bit / 64 + 1 + pair_starts_.size() / 2, 0);
    }
    uint64_t mask = uint64_t(1) << (bit % 64);
    if (set)
        pair_starts_[bit / 64] |= mask;
    else
        pair_starts_[bit / 64] &= ~mask;
}

bool LiveArena::near_pipe_pair(KAddr addr, size_t len) const {
    // A pair that begins less than its length before `addr`, or within the
    // bytes read (pairs begin 8-byte aligned).
    uint64_t lo = std::max<uint64_t>(live_range::RUN,
                                     uint64_t(addr) - std::min<uint64_t>(addr, PIPE_PAIR - 1));
    uint64_t hi =
        std::min<uint64_t>(uint64_t(addr) + std::max<size_t>(len, 1) - 1, live_range::RUN_END - 1);
    // The low end rounds up to the next possible start. A pair starting exactly PIPE_PAIR bytes
    // before the address ends there, so it is left out.
    size_t first = size_t((lo - live_range::RUN + 7) / 8),
           last = size_t((hi - live_range::RUN) / 8);
    for (size_t word = first / 64; word <= last / 64 && word < pair_starts_.size(); ++word) {
        uint64_t bits = pair_starts_[word];
        if (word == first / 64) bits &= ~uint64_t(0) << (first % 64);
        // When the last bit is 63 the whole word counts, and the mask is skipped because it would
        // need an undefined shift by 64.
        if (word == last / 64 && last % 64 != 63) bits &= (uint64_t(1) << (last % 64 + 1)) - 1;
        if (bits) return true;
    }
    return false;
}

KAddr LiveArena::alloc_pipe_pair() {
    KAddr base = run_.reserve(PIPE_PAIR);
    if (!base) return 0;
    // Pairs are mostly made at the allocation mark, after every other one.
    auto at = std::upper_bound(pipe_pairs_.begin(), pipe_pairs_.end(), base);
    // A reused address can land in the middle, and the binary searches need the list sorted. The
    // list and the bits must change together, since read() consults the bits before read_run()
    // uses the list.
    pipe_pairs_.insert(at, base);
    mark_pipe_pair(base, true);
    return base;
}

void LiveArena::release_pipe_pairs(const std::vector<KAddr>& bases) {
    std::vector<KAddr> gone;
    for (KAddr base : bases) {
        // Addresses that don't begin a pair are skipped. The list stays whole during this loop and
        // is pruned in one pass at the end.
        if (!std::binary_search(pipe_pairs_.begin(), pipe_pairs_.end(), base)) continue;
        gone.push_back(base);
        run_.release_reserved(base, PIPE_PAIR);
        mark_pipe_pair(base, false);
    }
    std::sort(gone.begin(), gone.end());
    std::erase_if(pipe_pairs_,
                  [&](KAddr a) { return std::binary_search(gone.begin(), gone.end(), a); });
}

size_t LiveArena::read_run(KAddr addr, void* buf, size_t len) const {
    auto* out = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < len) {
        uint64_t a = uint64_t(addr) + done;
        if (a >= live_range::RUN_END) break;
        // Finds the first pair starting after this byte, so the one before it is the only pair
        // that can contain it.
        auto next = std::upper_bound(pipe_pairs_.begin(), pipe_pairs_.end(), KAddr(a));
        if (next != pipe_pairs_.begin() && a < uint64_t(next[-1]) + PIPE_PAIR) {
            // Inside a pipe pair: the two peer links, zeros elsewhere.
            KAddr base = next[-1];
            kern::pipe ends[2]{};
            ends[0].pipe_peer = base + KAddr(sizeof(kern::pipe));
            ends[1].pipe_peer = base;
            size_t in = size_t(a - base);
            size_t n = std::min(len - done, PIPE_PAIR - in);
            std::memcpy(out + done, reinterpret_cast<const uint8_t*>(ends) + in, n);
            done += n;
            continue;
        }
        // Bytes with memory, up to the next pair.
        uint64_t limit = next != pipe_pairs_.end() ? *next : live_range::RUN_END;
        size_t want = size_t(std::min<uint64_t>(len - done, limit - a));
        size_t got = run_.read(KAddr(a), out + done, want);
        done += got;
        // A short read means missing memory or the mark, so it stops here even if a later pair
        // could be read.
        if (got < want) break;
    }
    return done;
}

uint8_t* LiveArena::span(KAddr addr, size_t len) {
    auto* r = const_cast<ArenaRange*>(range_of(addr));
    return r ? r->span(addr, len) : nullptr;
}

bool LiveArena::write(KAddr addr, const void* src, size_t len) {
    auto* r = const_cast<ArenaRange*>(range_of(addr));
    if (!r) return false;
    // Objects can straddle a chunk boundary: write piecewise.
    auto* in = static_cast<const uint8_t*>(src);
    size_t done = 0;
    while (done < len) {
        // Cutting at multiples of 0x10000 matches the chunks because every range base is such a
        // multiple. Writing 200000 bytes at PROCESS + 8 goes in pieces of 65528, 65536, 65536 and
        // 3400.
        size_t n = std::min<size_t>(len - done, 0x10000 - ((addr + done) & 0xffff));
        uint8_t* p = r->span(KAddr(addr + done), n);
        // Pieces already copied stay written when a later one fails.
        if (!p) return false;
        std::memcpy(p, in + done, n);
        done += n;
    }
    return true;
}

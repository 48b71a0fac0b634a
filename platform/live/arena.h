// The live source's kernel address space: memory that the live source fills
// with kernel objects and that kvm_read copies from.
//
// The 32-bit space is cut into fixed ranges, one per kind of object (see
// docs/live-mapping.md). Objects are bump-allocated inside their range,
// 8-byte aligned and zero-filled. Two lifetimes exist:
//   - run objects (vnodes, inodes, device records, mounts, pipes, name
//     cache): they keep their address for the whole run;
//   - snapshot objects (locks, socket domains and protocols): they belong
//     to one process table snapshot and are dropped when the next snapshot
//     is taken;
//   - process objects (file structures, descriptor arrays, kqueues, map
//     entries, memory objects, sockets): the walk reads them only while it
//     lists the process whose table or address space made them, so their
//     memory is released when the next process's objects are made. Their
//     addresses are never given out twice in a snapshot: an object that
//     another process reaches too (a shared socket) is written again at the
//     address it had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/kernel_layout.h"

// Address ranges of the live address space. Everything outside them, and
// every byte of a range above its allocation mark, is unreadable.
namespace live_range {
constexpr kern::KAddr SYMBOLS = 0x00100000;  // symbol words (name cache size, table pointer)
constexpr kern::KAddr PROCS = 0x01000000;    // one slot per process of a snapshot
constexpr kern::KAddr PROCS_END = 0x11000000;
constexpr kern::KAddr RUN = 0x20000000;  // run objects
constexpr kern::KAddr RUN_END = 0x60000000;
constexpr kern::KAddr NAMES = 0x60000000;  // the name cache, rebuilt when it changed
constexpr kern::KAddr NAMES_END = 0x80000000;
constexpr kern::KAddr SNAPSHOT = 0x80000000;  // snapshot objects
constexpr kern::KAddr SNAPSHOT_END = 0x90000000;
constexpr kern::KAddr PROCESS = 0x90000000;  // process objects
constexpr kern::KAddr PROCESS_END = 0xF0000000;
}  // namespace live_range

// Which lifetime an allocation has.
enum class Lifetime { Run, Snapshot, Process };

// One bump-allocated range of the address space, stored in chunks that
// are created as the allocation mark passes them.
class ArenaRange {
public:
    ArenaRange(kern::KAddr base, kern::KAddr end) : base_(base), end_(end), mark_(base) {}
    // Reserves `len` zeroed bytes; returns 0 when the range is full. An
    // address given back by release() for an object of the same size is
    // taken first.
    kern::KAddr alloc(size_t len) { return take(len, true); }
    // Gives back the `len` bytes at `addr`, an allocation of that size: they
    // are zeroed and go to the next alloc() of that size.
    void release(kern::KAddr addr, size_t len);
    // Reserves the addresses of `len` bytes, as alloc() would, but no memory:
    // for objects whose bytes the owner makes when they are read.
    kern::KAddr reserve(size_t len) { return take(len, false); }
    // Gives back what reserve() gave, to the next alloc() or reserve() of
    // that size.
    void release_reserved(kern::KAddr addr, size_t len);
    // Allocations made and not given back.
    size_t objects() const { return objects_; }
    // Drops every allocation: the range is empty again.
    void reset();
    // Releases the memory of every chunk that lies wholly below `addr`;
    // their bytes become unreadable, their addresses stay given out.
    void release_below(kern::KAddr addr);
    // Gives back zeroed memory to the released chunks under `len` bytes at
    // `addr` (all below the allocation mark), so that what was there can
    // be written again; false when they were never allocated.
    bool revive(kern::KAddr addr, size_t len);
    bool contains(kern::KAddr addr) const { return addr >= base_ && addr < end_; }
    // Copies up to `len` readable bytes at `addr` (see KernelSource::read).
    size_t read(kern::KAddr addr, void* buf, size_t len) const;
    // A pointer to `len` allocated bytes at `addr`, or null when any of them
    // is not allocated or they cross a chunk boundary.
    uint8_t* span(kern::KAddr addr, size_t len);
    kern::KAddr mark() const { return mark_; }
    // Bytes of memory the range holds.
    size_t memory() const;

private:
    static constexpr uint32_t CHUNK_SHIFT = 16;
    static constexpr size_t CHUNK = size_t(1) << CHUNK_SHIFT;
    // Chunks whose memory a range gave up are kept, up to this many, for
    // the next chunks it makes: the walk gives up and makes a process's
    // chunks for every process it lists, and memory that is already the
    // program's is zeroed faster than fresh memory is faulted in.
    static constexpr size_t SPARE_CHUNKS = 8;
    uint8_t* chunk(size_t index, bool create);
    void give_up(std::unique_ptr<uint8_t[]>& c);
    // The next address for `len` bytes, with their memory when `memory`.
    kern::KAddr take(size_t len, bool memory);

    kern::KAddr base_, end_, mark_;
    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    std::vector<std::unique_ptr<uint8_t[]>> spare_;
    // Addresses given back, by allocation size (a multiple of 8).
    std::unordered_map<size_t, std::vector<kern::KAddr>> free_;
    size_t objects_ = 0;
};

// The live address space: the object ranges plus typed access.
class LiveArena {
public:
    LiveArena();

    // Reserves `len` zeroed bytes of the given lifetime; 0 when the space is
    // exhausted (callers treat that as "cannot be built").
    kern::KAddr alloc(size_t len, Lifetime life = Lifetime::Snapshot);

    // Reserves room for `obj`, writes it there and returns its address.
    template <class T>
    kern::KAddr put(const T& obj, Lifetime life = Lifetime::Snapshot) {
        kern::KAddr a = alloc(sizeof(T), life);
        if (a) write(a, &obj, sizeof(T));
        return a;
    }

    // Gives back a run object of `len` bytes at `addr` (what alloc() of
    // that length returned): its bytes read as zeros until the address is
    // given to a later run object of the same size.
    void release_run(kern::KAddr addr, size_t len) { run_.release(addr, len); }
    // Run objects allocated and not given back.
    size_t run_objects() const { return run_.objects(); }

    // A pipe as two run objects, the read end and then the write end, each
    // naming the other as its peer, and zeros elsewhere. The pair takes no
    // memory: its bytes are made when they are read. Returns the read end's
    // address, 0 when the space is exhausted.
    kern::KAddr alloc_pipe_pair();
    // Gives back pipe pairs, in the order given: their bytes are unreadable
    // until their addresses go to other objects of the same size.
    void release_pipe_pairs(const std::vector<kern::KAddr>& bases);
    static constexpr size_t PIPE_PAIR = 2 * sizeof(kern::pipe);
    // Bytes of memory the run objects hold.
    size_t run_memory() const { return run_.memory(); }

    // Writes `len` bytes at `addr`; false when they are not all allocated.
    bool write(kern::KAddr addr, const void* src, size_t len);

    // Typed access to an allocated object, for filling it in place; null
    // when the address does not hold sizeof(T) allocated bytes. Valid until
    // the range is reset (chunks never move). T must be one of the packed
    // layouts; objects of up to 64 KiB never straddle chunks.
    template <class T>
    T* at(kern::KAddr addr) {
        return reinterpret_cast<T*>(span(addr, sizeof(T)));
    }
    // Copies the object at `addr` into `*out`; false when it is not readable.
    template <class T>
    bool get(kern::KAddr addr, T* out) const {
        return read(addr, out, sizeof(T)) == sizeof(T);
    }

    // Copies up to `len` readable bytes at `addr` (see KernelSource::read).
    size_t read(kern::KAddr addr, void* buf, size_t len) const;

    // Drops every snapshot and process object.
    void reset_snapshot() {
        snapshot_.reset();
        process_.reset();
        ++process_window_;
    }

    // Starts the objects of another process: the process objects made so
    // far are released (see the lifetimes above). Each start opens a new
    // window, numbered from 1.
    void begin_process_window() {
        process_.release_below(process_.mark());
        ++process_window_;
    }
    // The current window: a process object written in it is readable
    // until the next begin_process_window() or reset_snapshot().
    uint64_t process_window() const { return process_window_; }
    // Makes `len` bytes at `addr`, a process object of an earlier window,
    // writable again (zeroed where they had been released).
    bool revive(kern::KAddr addr, size_t len) { return process_.revive(addr, len); }

    // Process slots: a fixed-size block per process of a snapshot.
    static constexpr size_t PROC_SLOT = 0x800;
    // Allocates the next slot (zeroed); 0 when none is left.
    kern::KAddr alloc_proc_slot() { return procs_.alloc(PROC_SLOT); }
    void reset_proc_slots() { procs_.reset(); }

    // The symbol words and other fixed objects made once.
    kern::KAddr alloc_fixed(size_t len) { return symbols_.alloc(len); }
    // The name cache range, rebuilt as a whole.
    kern::KAddr alloc_name(size_t len) { return names_.alloc(len); }
    void reset_names() { names_.reset(); }

private:
    uint8_t* span(kern::KAddr addr, size_t len);
    const ArenaRange* range_of(kern::KAddr addr) const;
    // read() of the run range, where pipe pairs lie between the objects
    // that have memory.
    size_t read_run(kern::KAddr addr, void* buf, size_t len) const;

    ArenaRange symbols_, procs_, run_, names_, snapshot_, process_;
    // Whether a pipe pair may lie within `len` bytes at `addr` of the run
    // range: most reads there are of vnodes and inodes, which read_run()
    // need not look at.
    bool near_pipe_pair(kern::KAddr addr, size_t len) const;
    void mark_pipe_pair(kern::KAddr base, bool set);

    // The read ends of the pipe pairs, in address order.
    std::vector<kern::KAddr> pipe_pairs_;
    // The same, one bit for each 8 bytes of the run range: set where a
    // pair begins.
    std::vector<uint64_t> pair_starts_;
    uint64_t process_window_ = 1;
};

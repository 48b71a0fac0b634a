// The kernel iterators of the BPF source: each run walks the kernel's task,
// file or mapping lists and returns the records (platform/bpf/records.h) it
// wrote.
//
// Once loaded, run() and open_stream() may be called from several threads
// at once: each run has a link and an iterator of its own, and a run given
// one process reports that process only, whatever other runs and streams
// do meanwhile. load() and the destructor are not to race with them.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

// A link of iterator program `prog` that walks process `pid` alone (the
// task iterators' pid parameter); -1 with errno set where the kernel refuses.
int bpf_process_link(int prog, int pid);
// Reads iterator `fd` to its end, appending to *out, and closes it; false
// where it could not be made (fd < 0) or a read failed.
bool bpf_read_iterator(int fd, std::string* out);

class BpfIterators {
public:
    enum Which { TASKS, FILES, MAPPINGS };
    // Sets of programs, by the bits 1 << Which.
    static constexpr unsigned bit(Which w) { return 1u << w; }
    static constexpr unsigned ALL = 1u << TASKS | 1u << FILES | 1u << MAPPINGS;
    // Who relocates the programs to the running kernel's types: the kernel
    // (its search of its types is cached across loads, so a load takes a
    // few milliseconds), or libbpf in this process (tens of milliseconds).
    enum Loader { KERNEL, LIBBPF };

    BpfIterators() = default;
    ~BpfIterators();
    BpfIterators(const BpfIterators&) = delete;
    BpfIterators& operator=(const BpfIterators&) = delete;

    // Loads and verifies the programs of the set `which` not loaded yet,
    // relocated by the kernel where it can, else by libbpf (or by the one
    // that loaded the others); false with the reason in *why when the
    // kernel refuses one (no privilege, no BTF, locked down, ...), and
    // none of this call's is kept. Each program is an object of its own,
    // loaded on a thread of its own: the kernel verifies them side by side.
    bool load(std::string* why, unsigned which = ALL);
    // The same with the one loader given; false at once where another
    // loaded the programs already loaded.
    bool load_with(Loader how, std::string* why, unsigned which = ALL);
    bool loaded(Which which) const { return progs_[which].prog >= 0; }
    Loader loaded_by() const { return loader_; }
    // Runs one iterator over every process (`tgid` 0) or over the threads
    // of one process, appending its records to *out; false when it could
    // not be run or read. A process that is gone has no records.
    bool run(Which which, int tgid, std::string* out);
    // A run over every process to be read as it goes: the iterator's
    // descriptor (the caller closes it), or -1.
    int open_stream(Which which);
    // Whether the kernel is given the process of a run (Linux 6.1 and
    // later), so that the run walks that process alone; where not, it walks
    // every process and the programs leave out all others.
    bool walks_one_process() const { return pid_param_.load(std::memory_order_relaxed); }
    // Runs as on a kernel that cannot be given the process (for tests).
    void filter_in_programs() { pid_param_.store(false, std::memory_order_relaxed); }

private:
    // One loaded program and its maps of the runs it filters.
    struct Program {
        int prog = -1;
        int filtering = -1;
        int wanted = -1;
        // libbpf's object, which owns the descriptors above, and how it is
        // destroyed; null where the kernel loaded the program.
        void* skel = nullptr;
        void (*destroy)(void* skel) = nullptr;
        int all = -1;     // the link of the runs over every process (under mu_)
        int filters = 0;  // runs the program filters, under way (under mu_)
    };
    // Loads program `which` into *p: 0, or a negative errno.
    static int load_program(Loader how, Which which, Program* p);
    static void unload(Program* p);
    int link_all(Which which);
    bool filter(Which which, int tgid, bool on);

    Program progs_[3];  // by Which
    Loader loader_ = KERNEL;
    std::mutex mu_;
    std::atomic<bool> pid_param_{true};  // the kernel takes a process to iterate over
};

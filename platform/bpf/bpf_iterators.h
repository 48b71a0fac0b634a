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

struct vrix_iters;

class BpfIterators {
public:
    enum Which { TASKS, FILES, MAPPINGS };
    // Who relocates the programs to the running kernel's types: the kernel
    // (its search of its types is cached across loads, so a load takes a
    // few milliseconds), or libbpf in this process (tens of milliseconds).
    enum Loader { KERNEL, LIBBPF };

    BpfIterators() = default;
    ~BpfIterators();
    BpfIterators(const BpfIterators&) = delete;
    BpfIterators& operator=(const BpfIterators&) = delete;

    // Loads and verifies the programs, relocated by the kernel where it
    // can, else by libbpf; false with the reason in *why when the kernel
    // refuses them (no privilege, no BTF, locked down, ...).
    bool load(std::string* why);
    // The same with the one loader given.
    bool load_with(Loader how, std::string* why);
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
    int link_all(Which which);
    bool filter(int tgid, bool on);

    vrix_iters* skel_ = nullptr;  // libbpf's object, which owns the descriptors below
    int prog_[3] = {-1, -1, -1};  // the programs, by Which
    int filtering_ = -1;          // the programs' maps of the runs they filter
    int wanted_ = -1;
    Loader loader_ = KERNEL;
    std::mutex mu_;                      // guards all_ and filters_
    int all_[3] = {-1, -1, -1};          // the links of the runs over every process
    int filters_ = 0;                    // runs the programs filter, under way
    std::atomic<bool> pid_param_{true};  // the kernel takes a process to iterate over
};

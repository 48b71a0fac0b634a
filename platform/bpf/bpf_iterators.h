// The kernel iterators of the BPF source, loaded with libbpf: each run
// walks the kernel's task, file or mapping lists and returns the records
// (platform/bpf/records.h) it wrote.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <string>

struct vrix_iters;

class BpfIterators {
public:
    enum Which { TASKS, FILES, MAPPINGS };

    BpfIterators() = default;
    ~BpfIterators();
    BpfIterators(const BpfIterators&) = delete;
    BpfIterators& operator=(const BpfIterators&) = delete;

    // Loads and verifies the programs; false with the reason in *why when
    // the kernel refuses them (no privilege, no BTF, locked down, ...).
    bool load(std::string* why);
    // Runs one iterator over every process (`tgid` 0) or over the threads
    // of one process, appending its records to *out; false when it could
    // not be run or read. Runs over one process may be made from several
    // threads at once.
    bool run(Which which, int tgid, std::string* out);
    // Whether a run over one process walks that process alone (the kernel
    // takes the process to iterate over), as far as the runs made so far
    // tell; otherwise each walks every process and keeps one.
    bool walks_one_process() const { return pid_param_; }
    // A run over every process to be read as it goes: the iterator's
    // descriptor (the caller closes it), or -1.
    int open_stream(Which which);

private:
    struct bpf_program* program(Which which);

    vrix_iters* skel_ = nullptr;
    struct bpf_link* all_[3] = {};       // the links of the runs over every process
    std::atomic<bool> pid_param_{true};  // the kernel takes a process to iterate over
    // Runs over one process given to the kernel hold it shared; whatever
    // sets the programs' filter or makes a shared link holds it alone.
    std::shared_mutex mu_;
};

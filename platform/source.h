// The two sources of kernel memory behind the kvm calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel_layout.h"

class KernelSource {
public:
    virtual ~KernelSource() = default;
    // Copies up to `len` bytes at `addr` into `buf`; returns the number of
    // bytes copied: `len`, fewer when readable memory ends inside the
    // range, 0 when `addr` is not readable at all.
    virtual size_t read(kern::KAddr addr, void* buf, size_t len) = 0;
    // The kernel address of a symbol; false when the source has none.
    virtual bool symbol(const std::string& name, kern::KAddr* value) = 0;
    // A fresh snapshot of the process table; false on failure (see error()).
    virtual bool processes(std::vector<kern::kinfo_proc>* out) = 0;
    // A fresh snapshot that holds the processes of `pids` (those of them
    // that exist), in the order of processes(), and whichever others the
    // source finds cheaper to keep; false on failure. A source that can read
    // a few processes without the others reads those, and the processes
    // whose mem files they hold open (the listing reads their address
    // spaces for the files' sizes); by default, the whole table.
    virtual bool processes_of(const std::vector<int>& pids, std::vector<kern::kinfo_proc>* out) {
        (void)pids;
        return processes(out);
    }
    // A fresh snapshot that holds the process `pid` alone, or nothing when
    // there is no such process; false on failure. A source that can read
    // one process without the others does so.
    virtual bool process(int pid, std::vector<kern::kinfo_proc>* out) {
        if (!processes(out)) return false;
        std::erase_if(*out, [pid](const kern::kinfo_proc& k) { return k.p_pid != pid; });
        return true;
    }
    // The text of the last failure.
    virtual std::string error() const = 0;
};

// The running Linux system, translated into kernel objects on demand.
std::unique_ptr<KernelSource> make_live_source(std::string* err);
// A kernel image file. Returns null with a reason in *err when the file
// cannot be read or is not a valid image.
std::unique_ptr<KernelSource> make_image_source(const std::string& path, std::string* err);
// The same for an image file already open on `fd`, which the source takes
// over (it is closed whatever the result).
std::unique_ptr<KernelSource> make_image_source(int fd, std::string* err);

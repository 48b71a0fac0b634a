// Builds kernel image files object by object: tests place kernel objects at
// chosen addresses (including broken ones: holes, null pointers, cycles,
// unreadable addresses) and hand the result to the image source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel_layout.h"

class ImageBuilder {
public:
    // Bytes at `addr`; a later placement overwrites an earlier one where they
    // overlap. A placement that would run past the end of the 32-bit address
    // space is cut at its end.
    void place(kern::KAddr addr, const void* data, size_t len);
    template <class T>
    void put(kern::KAddr addr, const T& obj) {
        place(addr, &obj, sizeof obj);
    }
    // A pointer or word, little-endian.
    void put_u32(kern::KAddr addr, uint32_t v);
    // A symbol of the image's name list; setting a name again replaces its value.
    void symbol(const std::string& name, kern::KAddr value);
    // Appended to the process table.
    void process(const kern::kinfo_proc& p);
    // Makes kvm_getprocs fail with this text.
    void fail_process_table(const std::string& reason);

    // The serialized image. Everything not placed is unreadable in it.
    std::string bytes() const;
    // Writes the image to `path`, created or truncated.
    bool write(const std::string& path, std::string* err) const;
    // Writes the image to the open descriptor `fd` (not closed); `name`
    // names it in the error text.
    bool write_fd(int fd, const std::string& name, std::string* err) const;

private:
    // Placed memory as non-overlapping runs: start address -> bytes. Runs
    // that touch or overlap are merged as they are placed.
    std::map<uint64_t, std::string> runs_;
    std::map<std::string, kern::KAddr> symbols_;
    std::vector<kern::kinfo_proc> procs_;
    bool procs_fail_ = false;
    std::string procs_error_;
};

// Which descriptors of a process share one open file description: those
// that dup() made, or that were passed in. Linux tells it only through
// kcmp, which orders the descriptions of two descriptors.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "platform/live/fdinfo.h"

class SharedDescriptions {
public:
    explicit SharedDescriptions(int pid) : pid_(pid) {}

    // The descriptor given before whose open file description `fd` shares,
    // or -1; then `fd` stands for a description of its own. `info` is its
    // fdinfo without the close-on-exec flag (which belongs to the
    // descriptor). Candidates are grouped by what a dup keeps equal (inode,
    // mount, open flags, offset, and what an epoll instance watches: every
    // epoll instance has the one anonymous inode), each
    // group kept in kcmp's order, so that a descriptor costs a binary
    // search, not a comparison with each.
    int find_or_add(int fd, const FdInfo& info);

private:
    using Key = std::tuple<uint64_t, int, uint32_t, uint64_t, uint64_t>;
    int pid_;
    bool kcmp_works_ = true;  // false: not permitted, or no order; no sharing is found
    std::map<Key, std::vector<int>> groups_;
};

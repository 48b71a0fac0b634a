/*
 * Binary-searches one group of lookalike descriptors with kcmp, and enters a descriptor that
 * matches none where the search ended.
 */
#include "platform/live/shared_files.h"

#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

int SharedDescriptions::find_or_add(int fd, const FdInfo& info) {
    std::vector<int>& group =
        groups_[{info.ino, info.mnt_id, info.flags, info.pos, info.epoll_watches}];
    if (!kcmp_works_) return -1;
    size_t lo = 0, hi = group.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        long r = syscall(SYS_kcmp, pid_, pid_, KCMP_FILE, fd, group[mid]);
        if (r == 0) return group[mid];
        // 1 means that fd's description sorts before group[mid]'s, 2 after it.
        if (r == 1) {
            hi = mid;
        } else if (r == 2) {
            lo = mid + 1;
        } else {
            // Holds for all later calls too; fd is not entered.
            kcmp_works_ = false;
            return -1;
        }
    }
    // Inserting at lo keeps kcmp's order: for b between {a, c}, lo ends at 1.
    group.insert(group.begin() + long(lo), fd);
    return -1;
}

// Parsing of /proc/PID/fdinfo/N and of the lock lines that it shares with
// /proc/locks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// One lock line: "1: POSIX  ADVISORY  WRITE 1234 fe:00:5678 0 EOF".
struct LinuxLock {
    enum Kind { POSIX, FLOCK, OFD, OTHER } kind = OTHER;
    bool write = false;  // WRITE (else READ)
    int pid = -1;        // owner process (-1 for open-file-description locks)
    int64_t start = 0;
    int64_t end = -1;  // last byte; -1 = to the end of the file
};

// Parses the text after "N: " of a lock line (with or without the "lock:\t"
// prefix and the ordinal); false when it is not a lock line or not a lock
// that the listing can show (leases, delegations).
bool parse_lock_line(std::string_view line, LinuxLock* out);

struct FdInfo {
    uint64_t pos = 0;
    uint32_t flags = 0;  // the open flags, Linux numbering
    int mnt_id = -1;     // mount of the file, -1 when not given
    uint64_t ino = 0;
    int epoll_targets = 0;         // "tfd:" lines of an epoll instance
    uint64_t epoll_watches = 0;    // a digest of those lines (0: none)
    std::vector<LinuxLock> locks;  // "lock:" lines: locks held through this file
};

// Parses the contents of an fdinfo file; false when no "flags:" line is
// there (not an fdinfo text).
bool parse_fdinfo(std::string_view text, FdInfo* out);

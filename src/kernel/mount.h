// The mount table as the user sees it: the platform's mount list, each
// mount point resolved and stat'ed through the guarded calls, read once per
// run and kept.
#pragma once

#include <cstdint>

struct mounts {
    char* mount_point;    // owned: resolved mounted-on directory, begins with "/"
    char* mounted_from;   // owned: mounted-from name as the list gives it
    char* resolved_from;  // mounted_from resolved (may be the same string); null on failure
    uint32_t dev;         // mount point's device (listing form)
    uint32_t rdev;        // mount point's raw device (listing form)
    uint32_t inode;       // mount point's inode
    uint16_t mode;        // mount point's mode bits
    uint16_t from_mode;   // mode of the resolved mounted-from name, 0 when unknown
    mounts* next;
};

// The procfs mount, or null when there is none or more than one.
extern mounts* Mtprocfs;

// Head of the mount list (newest first), reading it on the first call; null
// when the platform gives no mount information.
mounts* readmnt();

// Whether some mount of the table is on `dir` and its mount point has device
// `dev` and inode `inode` (listing form): whether a file of those numbers,
// on a mount whose directory is `dir`, is that mount's root. For "/" the
// answer is found without reading the whole table, when nothing is odd
// about it (no -b, a named root mount, a stat that succeeds), so that a
// listing of a few processes costs no stat of every mount point.
bool mount_point_is(const char* dir, uint32_t dev, uint32_t inode);

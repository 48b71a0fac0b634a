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

// The mount list of the running Linux system: a getmntinfo() substitute
// that returns kern::statfs entries, and the parsed mountinfo lines that the
// live source turns into mount structures.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel_layout.h"

// getmntinfo() flag values.
constexpr int MNT_WAIT = 1, MNT_NOWAIT = 2;
// Mount flag bits of statfs::f_flags.
constexpr uint32_t KMNT_RDONLY = 0x00000001, KMNT_LOCAL = 0x00001000;

// One line of a mountinfo file.
struct LinuxMount {
    int id = 0;               // mount ID (unique over the whole system)
    int parent = 0;           // parent mount ID
    dev_t dev = 0;            // device of the mounted file system
    std::string root;         // the mounted directory within its file system
    std::string mount_point;  // where it is mounted
    std::string options;      // per-mount options ("rw,nosuid,...")
    std::string fstype;       // Linux type name ("ext4", "proc", "fuse.sshfs")
    std::string source;       // mounted-from name
};

// Parses one mountinfo line (octal escapes of paths decoded); false when the
// line is malformed.
bool parse_mountinfo_line(std::string_view line, LinuxMount* m);

// Reads a mountinfo file (/proc/self/mountinfo, /proc/PID/mountinfo).
bool read_mountinfo(const char* path, std::vector<LinuxMount>* out);

// The type name the listing knows for a Linux type name: "proc" is
// "procfs", "nfs" and "nfs4" are "nfs", "iso9660" is "cd9660"; others are
// kept as they are.
std::string kernel_fstype_name(const std::string& linux_type);

// A small nonzero type number for a kernel type name, stable for the run.
int32_t kernel_fstype_number(const std::string& kernel_type);

// Whether a Linux file system keeps its data on another machine.
bool linux_fstype_is_network(const std::string& linux_type);

// Copies `s` into the fixed field `dst` of `n` bytes, cut to n - 1 bytes
// and NUL-terminated.
void copy_fixed(char* dst, size_t n, std::string_view s);

// The mount list as statfs entries, from /proc/self/mountinfo. Fills
// *mntbufp with an array that stays valid until the next call and returns
// the entry count, or 0 with errno set on failure. `flags` is accepted as
// MNT_WAIT or MNT_NOWAIT; no file system is ever asked for statistics.
int getmntinfo(kern::statfs** mntbufp, int flags);

// The whole mounted-on path and mounted-from name of entry `i` of the array
// that the last getmntinfo() call returned (its fixed fields hold them cut);
// false when there is no such entry.
bool getmntinfo_names(int i, std::string* on, std::string* from);

// The whole names of a mount of file system `kdev` (listing form) whose
// names, cut to fields of `field_size` bytes, are `cut_on` and `cut_from`:
// from this process's mount list, read once. False when no mount, or more
// than one with different names, fits.
bool whole_mount_names(uint32_t kdev, const char* cut_on, const char* cut_from, size_t field_size,
                       std::string* on, std::string* from);

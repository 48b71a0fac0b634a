// The device table: every character and block device node under /dev by
// device number and inode, sorted for binary search, built once per run from
// the device cache file or a scan of /dev. Linux numbers character and block
// devices apart, so a node is like another only when both are of one type.
#pragma once

#include <cstdint>

struct devrec {
    uint32_t rdev;   // the node's device number (st_rdev)
    uint32_t inode;  // the node's inode number
    char* name;      // its full path, beginning with "/dev"; owned
    int verified;    // checked against the file system while the table is suspect
    // What the node is, known once `described`: from the scan, or from an
    // lstat of a record that the cache file gave (its lines hold no type).
    int described;
    char type;     // 'c' character device, 'b' block device
    uint32_t dev;  // the file system holding the node (listing form)
};

extern devrec* Devtp;  // the records
extern devrec** Sdev;  // sorted, duplicate-free pointers into Devtp; null until built
extern int Ndev;       // number of pointers in Sdev

// Builds the table unless it is built. With rebuild 0 the device cache file
// is tried first (read_dcache); with rebuild 1 it is not read, and /dev is
// scanned; the cache file is then written as DCstate says (write_dcache).
void readdev(int rebuild);
// Discards the table, rebuilds it from /dev and clears DCunsafe.
void rereaddev();
// Releases every record, Devtp and Sdev; Ndev = 0. The names are released
// through Sdev[0 .. Ndev-1] (null names allowed): every record in use has
// its pointer there, and rmdupdev releases the names it drops.
void clr_devtab();
// qsort order of two devrec pointers: rdev, then inode, then name.
int compdev(const void* a, const void* b);
// Removes duplicates (equal rdev and inode) from the sorted array *sp of n
// pointers, shrinking it, and releases the names of the records it drops;
// returns the new count. `kind` names the devices in the failure message.
int rmdupdev(devrec*** sp, int n, const char* kind);
// 1 when the record may be used; 0 when its check failed and the table was
// rebuilt (the pointer is then stale).
int vfy_dev(devrec* dp);
// The record for raw device *rdev on file system *dev, matching Lf's inode
// too when match_inode; may rebuild a suspect table when nothing matches.
devrec* lkupdev(const uint32_t* dev, const uint32_t* rdev, int match_inode, int may_reread);
// Gives Lf the inode number of its character device from the table.
void find_ch_ino();
// The /dev path of the device, or null after adding a "(like ...)" name
// addition to Lf when only a device of that number is known.
const char* devname_text(const uint32_t* dev, const uint32_t* rdev, int node_type);
// Prints the /dev path of the device (1), or adds a "(like ...)" name
// addition to Lf and prints nothing (0).
int printdevname(const uint32_t* dev, const uint32_t* rdev, int flags, int node_type);

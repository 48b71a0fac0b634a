// Named files and file systems: the names after the options and the +d/+D
// directories become records of Sfile; three hash tables over them let the
// decoders match every open file (is_file_named).
#pragma once

#include <sys/stat.h>

#include <cstdint>

// One named thing: a file (by device and inode) or a file system (by device).
struct sfile {
    char* arg_name;  // owned: the name as typed, or the path of a directory entry
    char* path;      // owned: resolved name (file) or mount point copy (file system)
    uint32_t dev;    // listing form (linux_dev_to_kdev)
    uint16_t ftype;  // mode & 0xf000
    int is_file;     // 1 file, 0 file system
    uint32_t inode;
    int found;
    sfile* next;
};

// A name below the procfs mount point.
struct procfsid {
    int pid;         // 0 when the name did not denote one process
    char* arg_name;  // owned: the name as typed
    char found;
    uint32_t inode;
    procfsid* next;
};

extern sfile* Sfile;        // newest first
extern procfsid* Procfsid;  // newest first
extern int Procsrch;        // 1 when the procfs mount point itself was named
extern int Procfind;        // set by the vnode decoder on a match under Procsrch

// Directory stack of the +D walk.
extern char** Dstk;
extern int Dstkx;
extern int Dstkn;

// Enters names[first] .. names[count-1]. fs_mode is Ffilesys's value; with
// as_is 1 (and count 1, first 0) the name is not resolved; a given statbuf
// (count 1) replaces the stat call and holds Linux device numbers as stat
// gives them. Returns 1 when no name at all could be entered, else 0.
int ck_file_arg(int first, int count, char** names, int fs_mode, int as_is, struct stat* statbuf);
// +d (descend 0) and +D (descend 1). 0 when at least one file was entered.
int enter_dir(const char* dir, int descend);
// Pushes a copy of `path` on the directory stack.
void stkdir(const char* path);
// Builds the name, (dev,inode) and file-system hash tables from Sfile.
void hashSfile();
// 1 when the current open file (Lf) matches a named thing; `name` (or null)
// is a UNIX socket's bound path to compare with the typed names. Marks the
// record found and may set Namech.
int is_file_named(const char* name);

// The device cache file: the device table saved between runs as a short
// checksummed text file, and the choice of its path and how it is opened.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Cache modes (DCstate).
constexpr int DC_IGNORE = 0;  // -Di: never read or write the file
constexpr int DC_BUILD = 1;   // -Db: scan /dev and write the file
constexpr int DC_READ = 2;    // -Dr: read the file, never write it
constexpr int DC_UPDATE = 3;  // -Du: read, rewrite when unusable or suspect

// The fixed format of the personal cache path.
extern const char* const HASPERSDC;
// Environment variables naming the cache path and the personal subdirectory.
extern const char* const HASENVDC;
extern const char* const HASPERSDCPATH;

extern int DCstate;
extern int DChelp;
extern char* DCpathArg;
extern char* DCpath[3];  // -D path, environment path, personal path
extern int DCpathX;
extern int DCfd;
extern FILE* DCfs;
extern uint32_t DCcksum;
extern int DCunsafe;
extern int DCrebuilt;
extern uint32_t crctbl[256];

// Path choice and opening.
int ctrl_dcache(const char* arg);
int dcpath(int mode, int warn_none);
int open_dcache(int mode, int reuse_path, struct stat* sb);
void report_HASDCACHE(int full, const char* title_indent, const char* detail_indent);

// The file itself.
int read_dcache();
void write_dcache();
int wr2DCfd(const char* text, uint32_t* cksum);
void alloc_dcache();
void crcbld();
void crc(const char* buffer, int length, uint32_t* value);

// Reading the small text files of /proc without blocking on a file system:
// only /proc's own files are read, never a path through a process's
// descriptors or directories.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Reads the whole file at `path` (relative to `dirfd`, or absolute) into
// `*out`; false when it cannot be opened or read (a vanished process).
// Reads a whole /proc file. A file that the kernel makes in one piece
// (`single_record`: stat, status, fdinfo, cmdline) is whole after the first
// short read; a file of many records (maps, mountinfo, /proc/net/*, locks)
// can return less than asked before its end, so it is read until read()
// gives 0.
bool read_proc_file(int dirfd, const char* path, std::string* out, bool single_record = false);

// The target of the symbolic link `path` (relative to `dirfd`); false when
// it cannot be read.
bool read_proc_link(int dirfd, const char* path, std::string* out);

// The numeric entries of the directory `path` (process IDs under /proc,
// descriptors under /proc/PID/fd), in ascending order; false when the
// directory cannot be read.
bool list_numeric_entries(int dirfd, const char* path, std::vector<int>* out);

// The number N of a descriptor link "KIND:[N]" ("socket:[123]",
// "pipe:[45]"); false when `link` is not of that form.
bool bracket_number(const std::string& link, const char* kind, uint64_t* n);

// Splits `text` into lines without their newlines.
std::vector<std::string_view> text_lines(std::string_view text);

// The value after "Key:" on the line of `text` that starts with `key` (the
// key includes its colon), with leading blanks removed; empty when absent.
std::string_view field_value(std::string_view text, std::string_view key);

// A pidfd of process `id`, or of thread `id` when that is not a process
// (a thread that still runs when its process's main thread has exited);
// -1 when neither can be had.
int open_pidfd(int id);

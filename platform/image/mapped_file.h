// A whole file seen through a read-only memory mapping, safe against the
// file being cut short (or failing to read) while it is mapped.
//
// An image of a loaded machine is tens of megabytes, and a listing reads
// most of it once: mapping it costs a fraction of reading it into memory,
// which first has to fault in and clear as many fresh pages. But touching a
// mapped page that the file no longer holds raises SIGBUS. A handler,
// installed while any file is mapped, puts zero-filled pages in place of
// the lost part of the mapping and marks the mapping lost, so the read that
// faulted finishes instead of killing the program; the owner checks lost()
// after each copy out of the mapping and treats its bytes as unusable from
// then on.
#pragma once

#include <cstddef>
#include <memory>

class MappedFile {
public:
    // Maps the first `size` bytes (more than 0) of the open file `fd`. Null
    // when the file cannot be mapped (the caller then reads it instead).
    static std::unique_ptr<MappedFile> map(int fd, size_t size);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* data() const { return data_; }
    size_t size() const { return size_; }
    // Whether part of the file went away (or could not be read) while
    // mapped: the bytes read since may be zeros instead of the file's.
    bool lost() const;

private:
    MappedFile(const char* data, size_t size, size_t length, int slot)
        : data_(data), size_(size), length_(length), slot_(slot) {}

    const char* data_;
    size_t size_;
    size_t length_;  // of the mapping: size_ rounded up to whole pages
    int slot_;       // the mapping's entry in the table the handler reads
};

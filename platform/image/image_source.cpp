/*
 * Loads a kernel image and answers memory, symbol and process queries from it. Both load()
 * functions lead to parse_held(), with the file either mapped or copied into memory through
 * parse(). There validate() checks the whole layout and fills the tables before the object is
 * handed out, so the queries can use offsets without checking them again. Because a mapped file
 * can shrink at any time, lost() is asked after the bytes have been used, both in loading and in
 * read(). A failed load returns null with errno set.
 */
#include "platform/image/image_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/image/image_format.h"

using namespace kimage;

namespace {

// A region [offset, offset + count * entry) of a file of `file_size` bytes,
// checked without overflow.
bool region_fits(uint64_t offset, uint64_t count, uint64_t entry, uint64_t file_size) {
    // The first test keeps the subtraction from wrapping. In a 100-byte file, 3 entries of 12
    // bytes at offset 64 just fit (36 <= 36), while 4 do not.
    return offset <= file_size && count * entry <= file_size - offset;
}

std::string num(uint64_t v) { return std::to_string(v); }

// Checks one table of the header: at most `max` entries of `entry` bytes,
// after the header and inside the file.
bool table_fits(const char* what, const char* unit, uint32_t count, uint32_t max, uint32_t offset,
                uint64_t entry, uint64_t file_size, std::string* err) {
    // The limit also bounds the memory that the caller reserves for the table.
    if (count > max) {
        *err = std::string("absurd ") + what + " count " + num(count);
        return false;
    }
    if (offset < HEADER_SIZE || !region_fits(offset, count, entry, file_size)) {
        *err = std::string(what) + " table (offset " + num(offset) + ", " + num(count) + " " +
               unit + ") lies outside the file";
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<ImageSource> ImageSource::parse(std::string data, std::string* err) {
    std::unique_ptr<ImageSource> src(new ImageSource);
    src->owned_ = std::move(data);
    // This must follow the move, so that it sees the bytes where they will stay.
    src->data_ = src->owned_;
    return parse_held(std::move(src), err);
}

std::unique_ptr<ImageSource> ImageSource::parse_held(std::unique_ptr<ImageSource> src,
                                                     std::string* err) {
    std::string reason;
    bool valid = src->validate(&reason);
    // This is asked before the verdict is looked at: once part of the file is gone, the checks may
    // have passed or failed on bytes that were never in it. EIO tells that case from ENOEXEC, an
    // intact file that is not a valid image.
    if (src->lost()) {
        if (err) *err = "the file was cut short or became unreadable while being read";
        errno = EIO;
        return nullptr;
    }
    if (!valid) {
        if (err) *err = reason;
        errno = ENOEXEC;
        return nullptr;
    }
    return src;
}

bool ImageSource::validate(std::string* err) {
    // Every field is read from the bytes once, into a local or a copy, and
    // checked there: a mapped file's bytes may change while it is read.
    std::string_view d = data_;
    uint64_t size = d.size();
    // The length test comes first, so that memcmp never reads past a shorter file.
    if (size < sizeof MAGIC || std::memcmp(d.data(), MAGIC, sizeof MAGIC) != 0) {
        *err = "not a kernel image (bad magic)";
        return false;
    }
    // Only the first 16 bytes are needed to judge the version and the header size. A file of
    // another version is thus named as such even if it is shorter than this version's header.
    if (size < H_HEADER_SIZE + 4) {
        *err = "truncated image header";
        return false;
    }
    version_ = get_le32(&d[H_VERSION]);
    if (version_ != VERSION) {
        *err = "unsupported image version " + num(version_) + " (this program reads version " +
               num(VERSION) + ")";
        return false;
    }
    uint32_t header_size = get_le32(&d[H_HEADER_SIZE]);
    if (header_size != HEADER_SIZE) {
        *err = "bad header size " + num(header_size);
        return false;
    }
    if (size < HEADER_SIZE) {
        *err = "truncated image header";
        return false;
    }
    // Does no bounds check of its own; it relies on the file holding a full header, as tested just
    // above.
    auto field = [&](size_t at) { return get_le32(&d[at]); };
    uint32_t file_size = field(H_FILE_SIZE);
    // The match must be exact. It also shows that the size fits 32 bits, so offsets checked
    // against it can be added without wrapping.
    if (file_size != size) {
        *err =
            (file_size > size ? "truncated image: header says " : "trailing bytes: header says ") +
            num(file_size) + " bytes, file has " + num(size);
        return false;
    }
    uint32_t flags = field(H_FLAGS);
    // A flag unknown here could change what the file means, so it is refused and not ignored.
    if (flags & ~KNOWN_FLAGS) {
        *err = "unknown header flags " + num(flags);
        return false;
    }

    // The string area, which symbol names and the process-table text point into.
    uint32_t strings_offset = field(H_STRINGS_OFFSET), strings_size = field(H_STRINGS_SIZE);
    if (strings_offset < HEADER_SIZE || !region_fits(strings_offset, strings_size, 1, size)) {
        *err = "string area (offset " + num(strings_offset) + ", " + num(strings_size) +
               " bytes) lies outside the file";
        return false;
    }
    // Takes offsets relative to the string area, not to the file. In an area of 10 bytes, offset 8
    // with length 2 passes and length 3 fails. On failure *out is left alone.
    auto string_at = [&](uint32_t off, uint32_t len, std::string* out) {
        if (!region_fits(off, len, 1, strings_size)) return false;
        out->assign(d, strings_offset + off, len);
        return true;
    };

    // Symbols.
    uint32_t nsym = field(H_SYMBOL_COUNT), sym_offset = field(H_SYMBOL_OFFSET);
    if (!table_fits("symbol", "entries", nsym, MAX_SYMBOLS, sym_offset, SYMBOL_ENTRY_SIZE, size,
                    err))
        return false;
    symbol_list_.reserve(nsym);
    for (uint32_t i = 0; i < nsym; ++i) {
        const char* e = &d[sym_offset + size_t(i) * SYMBOL_ENTRY_SIZE];
        uint32_t name_off = get_le32(e), name_len = get_le32(e + 4), value = get_le32(e + 8);
        std::string name;
        if (name_len == 0 || name_len > MAX_SYMBOL_NAME) {
            *err = "symbol " + num(i) + " has a bad name length " + num(name_len);
            return false;
        }
        if (!string_at(name_off, name_len, &name)) {
            *err = "symbol " + num(i) + " name lies outside the string area";
            return false;
        }
        // The name is copied by its length, so a NUL inside would otherwise get in.
        if (name.find('\0') != std::string::npos) {
            *err = "symbol " + num(i) + " name holds a NUL byte";
            return false;
        }
        // emplace keeps the earlier entry and reports the clash, so no name can have two values.
        // The name is copied here and moved only afterwards into the list, which keeps the file's
        // order.
        if (!symbols_.emplace(name, value).second) {
            *err = "symbol " + num(i) + " duplicates an earlier name";
            return false;
        }
        symbol_list_.emplace_back(std::move(name), value);
    }

    // Memory segments: sorted, non-empty, inside the 32-bit address space,
    // not overlapping, their bytes inside the file.
    uint32_t nseg = field(H_SEGMENT_COUNT), seg_offset = field(H_SEGMENT_OFFSET);
    if (!table_fits("segment", "entries", nseg, MAX_SEGMENTS, seg_offset, SEGMENT_ENTRY_SIZE, size,
                    err))
        return false;
    std::vector<Segment> segments;
    segments.reserve(nseg);
    uint64_t prev_end = 0;
    for (uint32_t i = 0; i < nseg; ++i) {
        const char* e = &d[seg_offset + size_t(i) * SEGMENT_ENTRY_SIZE];
        Segment s{get_le32(e), get_le32(e + 4), get_le32(e + 8)};
        // In 64 bits a segment of 0x1000 bytes at 0xfffff000 ends at 0x100000000, which is
        // allowed; in 32 bits the end would wrap to 0.
        uint64_t end = uint64_t(s.addr) + s.size;
        if (s.size == 0) {
            *err = "segment " + num(i) + " is empty";
            return false;
        }
        if (end > (uint64_t(1) << 32)) {
            *err = "segment " + num(i) + " runs past the end of the address space";
            return false;
        }
        // Starting exactly at prev_end is allowed, and read() crosses such a border. Only
        // addresses are compared: two segments may share the same bytes of the file.
        if (i > 0 && s.addr < prev_end) {
            *err = "segment " + num(i) + " at " + num(s.addr) +
                   " overlaps or precedes the segment before it";
            return false;
        }
        if (s.data_offset < HEADER_SIZE || !region_fits(s.data_offset, s.size, 1, size)) {
            *err = "segment " + num(i) + " is truncated: its bytes lie outside the file";
            return false;
        }
        segments.push_back(s);
        prev_end = end;
    }
    // The index is built only once every entry has passed, from a list in ascending address order.
    index_ = SegmentIndex(std::move(segments));

    // The process table, or the text with which it fails.
    uint32_t nproc = field(H_PROCESS_COUNT), proc_offset = field(H_PROCESS_OFFSET);
    if (!table_fits("process", "records", nproc, MAX_PROCESSES, proc_offset, PROCESS_RECORD_SIZE,
                    size, err))
        return false;
    procs_.resize(nproc);
    // With no records the offset may equal the file size, where there is no byte to point at, so
    // the copy is skipped.
    if (nproc) std::memcpy(procs_.data(), &d[proc_offset], size_t(nproc) * PROCESS_RECORD_SIZE);
    // The file's bytes may lack a terminator, so one is forced in to make each command a proper C
    // string.
    for (kern::kinfo_proc& p : procs_) p.p_comm[kern::COMMLEN] = '\0';

    procs_fail_ = flags & F_PROCESS_TABLE_FAILS;
    uint32_t err_off = field(H_PROCESS_ERROR_OFFSET), err_len = field(H_PROCESS_ERROR_LENGTH);
    // A text without the flag is a contradiction. The reverse is accepted: the flag with an empty
    // text is a failure without a reason.
    if (!procs_fail_ && err_len != 0) {
        *err = "process-table failure text without the failure flag";
        return false;
    }
    if (err_len > MAX_PROCESS_ERROR) {
        *err = "absurd process-table failure text length " + num(err_len);
        return false;
    }
    // This runs without the flag too, so even an unused offset must not lie past the end of the
    // string area.
    if (!string_at(err_off, err_len, &procs_error_)) {
        *err = "process-table failure text lies outside the string area";
        return false;
    }
    if (procs_error_.find('\0') != std::string::npos) {
        *err = "process-table failure text holds a NUL byte";
        return false;
    }
    return true;
}

std::unique_ptr<ImageSource> ImageSource::load(const std::string& path, std::string* err) {
    // On failure errno tells the kind (the system's own for I/O, ENOEXEC for
    // a file that is not a valid image) and *err the reason.
    auto fail = [&](int error_number, const std::string& why) {
        if (err) *err = why;
        // errno is set last, because copying the text could change it.
        errno = error_number;
        return nullptr;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno, std::strerror(errno));
    // The descriptor now belongs to the other load(), which closes it.
    return load(fd, err);
}

// Takes over fd and closes it on every way out, success or failure.
std::unique_ptr<ImageSource> ImageSource::load(int fd, std::string* err) {
    auto fail = [&](int error_number, const std::string& why) {
        if (err) *err = why;
        errno = error_number;
        return nullptr;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close() may overwrite errno, so the cause is saved first.
        int e = errno;
        ::close(fd);
        return fail(e, std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(S_ISDIR(st.st_mode) ? EISDIR : ENOEXEC, "not a regular file");
    }
    // The limit is applied before anything is mapped or allocated for the file.
    if (uint64_t(st.st_size) > MAX_FILE_SIZE) {
        ::close(fd);
        return fail(EFBIG, "absurd image size " + num(uint64_t(st.st_size)) + " bytes");
    }
    std::unique_ptr<ImageSource> src(new ImageSource);
    src->mapped_ = MappedFile::map(fd, size_t(st.st_size));
    // Without a mapping, the file is read into memory below instead.
    if (src->mapped_) {
        ::close(fd);
        src->data_ = std::string_view(src->mapped_->data(), src->mapped_->size());
        return parse_held(std::move(src), err);
    }
    std::string data;
    data.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd, &data[got], data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return fail(e, std::strerror(e));
        }
        if (n == 0) break;  // the file shrank while being read: parse what is there
        got += size_t(n);
    }
    ::close(fd);
    // Drops the unread tail, so that zeros are not taken for file contents. If the file shrank,
    // its header's size no longer matches and validate() reports it as truncated.
    data.resize(got);
    return parse(std::move(data), err);
}

// Returns how many bytes were copied, which may be fewer than asked: copying stops at the first
// unmapped address, and the result is 0 if addr itself is unmapped.
size_t ImageSource::read(kern::KAddr addr, void* buf, size_t len) {
    size_t first = index_.find(addr);
    if (first == SegmentIndex::NONE) return 0;
    const std::vector<Segment>& segments = index_.segments();
    char* out = static_cast<char*>(buf);
    size_t done = 0;
    uint64_t at = addr;
    // Copy on through segments that follow each other without a gap.
    for (size_t i = first; done < len && i < segments.size(); ++i) {
        const Segment& s = segments[i];
        // With segments 0x1000-0x1100 and 0x1100-0x1200, 0x20 bytes from 0x10f0 come half from
        // each. If the second began at 0x1104, this test would end the copy after 0x10 bytes.
        if (at < s.addr || at >= uint64_t(s.addr) + s.size) break;
        uint64_t avail = uint64_t(s.addr) + s.size - at;
        size_t n = size_t(std::min<uint64_t>(avail, len - done));
        // validate() has shown that the segment's bytes lie inside the file, so this source range
        // does too.
        std::memcpy(out + done, data_.data() + s.data_offset + (at - s.addr), n);
        done += n;
        at += n;
    }
    // Bytes copied from a mapping that lost part of its file may be zeros
    // in place of the file's: they are not the image's memory.
    if (lost()) return 0;
    return done;
}

// An unknown name returns false and leaves *value as it was.
bool ImageSource::symbol(const std::string& name, kern::KAddr* value) {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return false;
    *value = it->second;
    return true;
}

bool ImageSource::processes(std::vector<kern::kinfo_proc>* out) {
    // The stored text becomes this source's error, and *out is not touched.
    if (procs_fail_) {
        error_ = procs_error_;
        return false;
    }
    *out = procs_;
    return true;
}

std::unique_ptr<KernelSource> make_image_source(const std::string& path, std::string* err) {
    return ImageSource::load(path, err);
}

// As with load(), fd is closed here even on failure, so the caller must not use it again.
std::unique_ptr<KernelSource> make_image_source(int fd, std::string* err) {
    return ImageSource::load(fd, err);
}

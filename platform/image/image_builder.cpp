/*
 * Gathers memory runs, symbols and process records in containers, then serializes them into one
 * kernel image. The placing and adding calls only change that state, so they may come in any
 * order, except that a later placement or symbol value wins over an earlier one. bytes() computes
 * the whole layout afresh on each call and leaves the state alone, so building can go on
 * afterwards. write() opens a file and hands it to write_fd(), which sends out what bytes()
 * returns.
 */
#include "platform/image/image_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/image/image_format.h"

// bytes() copies the records raw but computes offsets from the format's record size, so the two
// sizes must agree.
static_assert(sizeof(kern::kinfo_proc) == kimage::PROCESS_RECORD_SIZE);

namespace {
constexpr uint64_t ADDRESS_SPACE_END = uint64_t(1) << 32;
}

void ImageBuilder::place(kern::KAddr addr, const void* data, size_t len) {
    uint64_t start = addr;
    // The cut is done in 64 bits, where the end of the address space is representable: 8 bytes at
    // 0xfffffffc become 4, and end is 0x100000000.
    uint64_t end = start + std::min<uint64_t>(len, ADDRESS_SPACE_END - start);
    // An empty placement must leave no run, since the reader rejects empty segments.
    if (end == start) return;
    const char* bytes = static_cast<const char*>(data);

    // The runs that overlap or touch [start, end) merge with it into one.
    auto first = runs_.upper_bound(start);
    // Runs never touch each other, so only the one just before can reach start. A run of 0x10
    // bytes at 0x100 ends at 0x110: a placement at 0x110 joins it, one at 0x111 does not.
    if (first != runs_.begin()) {
        auto prev = std::prev(first);
        if (prev->first + prev->second.size() >= start) first = prev;
    }
    auto last = first;
    uint64_t merged_start = start, merged_end = end;
    while (last != runs_.end() && last->first <= end) {
        merged_start = std::min(merged_start, last->first);
        merged_end = std::max<uint64_t>(merged_end, last->first + last->second.size());
        ++last;
    }
    // The zero fill does not survive: the old runs and the new bytes together cover the whole
    // merged range. The new bytes go in last so that they win.
    std::string merged(merged_end - merged_start, '\0');
    for (auto it = first; it != last; ++it)
        merged.replace(it->first - merged_start, it->second.size(), it->second);
    merged.replace(start - merged_start, end - start, bytes, end - start);
    // Erasing comes first, because emplace would do nothing if an old run still had the key
    // merged_start.
    runs_.erase(first, last);
    runs_.emplace(merged_start, std::move(merged));
}

void ImageBuilder::put_u32(kern::KAddr addr, uint32_t v) {
    char b[4];
    kimage::set_le32(b, v);
    place(addr, b, sizeof b);
}

void ImageBuilder::symbol(const std::string& name, kern::KAddr value) { symbols_[name] = value; }

void ImageBuilder::process(const kern::kinfo_proc& p) { procs_.push_back(p); }

// Records already added stay in the image; the flag makes the reader report the failure instead of
// them.
void ImageBuilder::fail_process_table(const std::string& reason) {
    procs_fail_ = true;
    procs_error_ = reason;
}

std::string ImageBuilder::bytes() const {
    using namespace kimage;
    // Order in the file: header, symbol table, segment table, process
    // table, string area, segment bytes.
    std::string strings;
    std::string symtab;
    // Offsets count from the start of the string area and are taken before the name is appended:
    // "ab" and "cde" get offsets 0 and 2. The map's order makes equal contents give equal files.
    for (const auto& [name, value] : symbols_) {
        append_le32(&symtab, uint32_t(strings.size()));
        append_le32(&symtab, uint32_t(name.size()));
        append_le32(&symtab, value);
        strings += name;
    }
    uint32_t error_offset = 0, error_length = 0;
    if (procs_fail_) {
        error_offset = uint32_t(strings.size());
        error_length = uint32_t(procs_error_.size());
        strings += procs_error_;
    }

    // With two symbols, one run and no process, the tables start at 64, 88 and 100, and the
    // strings at 100.
    uint64_t symbol_offset = HEADER_SIZE;
    uint64_t segment_offset = symbol_offset + symtab.size();
    uint64_t process_offset = segment_offset + runs_.size() * SEGMENT_ENTRY_SIZE;
    uint64_t strings_offset = process_offset + procs_.size() * PROCESS_RECORD_SIZE;
    uint64_t data_offset = strings_offset + strings.size();

    std::string segtab;
    uint64_t data_size = 0;
    // The map yields ascending, disjoint addresses, as the reader demands. The segment bytes must
    // be appended below in this same order for the offsets to hold.
    for (const auto& [addr, run] : runs_) {
        append_le32(&segtab, uint32_t(addr));
        append_le32(&segtab, uint32_t(run.size()));
        append_le32(&segtab, uint32_t(data_offset + data_size));
        data_size += run.size();
    }

    std::string out(HEADER_SIZE, '\0');
    std::memcpy(&out[H_MAGIC], MAGIC, sizeof MAGIC);
    set_le32(&out[H_VERSION], VERSION);
    set_le32(&out[H_HEADER_SIZE], HEADER_SIZE);
    set_le32(&out[H_FILE_SIZE], uint32_t(data_offset + data_size));
    set_le32(&out[H_FLAGS], procs_fail_ ? F_PROCESS_TABLE_FAILS : 0);
    set_le32(&out[H_SYMBOL_COUNT], uint32_t(symbols_.size()));
    set_le32(&out[H_SYMBOL_OFFSET], uint32_t(symbol_offset));
    set_le32(&out[H_STRINGS_OFFSET], uint32_t(strings_offset));
    set_le32(&out[H_STRINGS_SIZE], uint32_t(strings.size()));
    set_le32(&out[H_SEGMENT_COUNT], uint32_t(runs_.size()));
    set_le32(&out[H_SEGMENT_OFFSET], uint32_t(segment_offset));
    set_le32(&out[H_PROCESS_COUNT], uint32_t(procs_.size()));
    set_le32(&out[H_PROCESS_OFFSET], uint32_t(process_offset));
    set_le32(&out[H_PROCESS_ERROR_OFFSET], error_offset);
    set_le32(&out[H_PROCESS_ERROR_LENGTH], error_length);

    out.reserve(data_offset + data_size);
    out += symtab;
    out += segtab;
    for (const kern::kinfo_proc& p : procs_)
        out.append(reinterpret_cast<const char*>(&p), sizeof p);
    out += strings;
    for (const auto& run : runs_) out += run.second;
    return out;
}

bool ImageBuilder::write(const std::string& path, std::string* err) const {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (err) *err = path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = write_fd(fd, path, err);
    // A close error counts only after a good write, so the first reason is kept.
    if (::close(fd) != 0 && ok) {
        if (err) *err = path + ": " + std::strerror(errno);
        return false;
    }
    return ok;
}

bool ImageBuilder::write_fd(int fd, const std::string& name, std::string* err) const {
    std::string data = bytes();
    if (data.size() > kimage::MAX_FILE_SIZE) {
        // Past this the offsets would not fit and no reader would take it.
        if (err) *err = name + ": image too large (" + std::to_string(data.size()) + " bytes)";
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing is reported as EIO, otherwise the loop would spin.
        if (n <= 0) {
            if (err) *err = name + ": " + std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        done += size_t(n);
    }
    return true;
}

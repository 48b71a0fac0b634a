// The on-disk layout of kernel image files (docs/image-format.md). Shared by
// the writer (ImageBuilder) and the reader (ImageSource). Every number is
// little-endian; every offset counts from the start of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kimage {

constexpr char MAGIC[8] = {'V', 'R', 'I', 'X', 'K', 'I', 'M', 'G'};
constexpr uint32_t VERSION = 1;

// Header fields, by byte offset.
constexpr size_t H_MAGIC = 0;  // 8 bytes
constexpr size_t H_VERSION = 8;
constexpr size_t H_HEADER_SIZE = 12;
constexpr size_t H_FILE_SIZE = 16;
constexpr size_t H_FLAGS = 20;
constexpr size_t H_SYMBOL_COUNT = 24;
constexpr size_t H_SYMBOL_OFFSET = 28;
constexpr size_t H_STRINGS_OFFSET = 32;
constexpr size_t H_STRINGS_SIZE = 36;
constexpr size_t H_SEGMENT_COUNT = 40;
constexpr size_t H_SEGMENT_OFFSET = 44;
constexpr size_t H_PROCESS_COUNT = 48;
constexpr size_t H_PROCESS_OFFSET = 52;
constexpr size_t H_PROCESS_ERROR_OFFSET = 56;  // into the string area
constexpr size_t H_PROCESS_ERROR_LENGTH = 60;
constexpr size_t HEADER_SIZE = 64;

// Header flag bits.
constexpr uint32_t F_PROCESS_TABLE_FAILS = 0x1;  // kvm_getprocs fails with the stored text
constexpr uint32_t KNOWN_FLAGS = F_PROCESS_TABLE_FAILS;

// A symbol entry: name offset (into the string area), name length, value.
constexpr size_t SYMBOL_ENTRY_SIZE = 12;
// A segment entry: kernel address, byte count, file offset of the bytes.
constexpr size_t SEGMENT_ENTRY_SIZE = 12;
// A process record: one kern::kinfo_proc.
constexpr size_t PROCESS_RECORD_SIZE = 1064;

// Limits past which a file is rejected as absurd.
constexpr uint64_t MAX_FILE_SIZE = uint64_t(1) << 30;
constexpr uint32_t MAX_SYMBOLS = 1u << 16;
constexpr uint32_t MAX_SYMBOL_NAME = 1024;
constexpr uint32_t MAX_SEGMENTS = 1u << 20;
constexpr uint32_t MAX_PROCESSES = 1u << 18;
constexpr uint32_t MAX_PROCESS_ERROR = 4096;

inline uint32_t get_le32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

inline void set_le32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = char((v >> (8 * i)) & 0xff);
}

inline void append_le32(std::string* out, uint32_t v) {
    char b[4];
    set_le32(b, v);
    out->append(b, 4);
}

}  // namespace kimage

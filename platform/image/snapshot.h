// Copies what a kernel source shows into an image: the process table, the
// named symbols, and every kernel object reachable from them, at the same
// addresses. Works over any KernelSource (the live system for
// `vrix-kimage snapshot`, an image in tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/image/image_builder.h"
#include "platform/source.h"

// Kernel symbols of the name cache: the bucket count word and the word that
// points at the table of bucket heads.
constexpr const char* NCACHE_SIZE_SYMBOL = "_nchash";
constexpr const char* NCACHE_TABLE_SYMBOL = "_nchashtbl";

struct SnapshotStats {
    size_t processes = 0;
    size_t objects = 0;      // objects copied (complete or partly readable)
    size_t holes = 0;        // pointers whose object could not be read in full
    uint64_t bytes = 0;      // bytes of memory copied
    bool truncated = false;  // a limit stopped the walk
};

struct SnapshotLimits {
    size_t max_objects = size_t(1) << 22;
    uint64_t max_bytes = uint64_t(512) << 20;
    uint32_t max_descriptors = 1u << 20;  // slots of one descriptor table
    uint32_t max_buckets = 1u << 22;      // name cache buckets
    uint32_t max_chain = 1u << 16;        // entries of one list (map entries, locks, a bucket)
};

// Walks `src` and puts what it finds into `out`. Symbols in `symbols` that the
// source has are copied with the word at their address. Returns false, with
// the reason in *err, when the process table cannot be read; unreadable
// objects are holes, not failures.
bool snapshot_source(KernelSource& src, const std::vector<std::string>& symbols, ImageBuilder* out,
                     SnapshotStats* stats, std::string* err,
                     const SnapshotLimits& limits = SnapshotLimits());

// Finding the memory segment of an image that holds a kernel address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/kernel_layout.h"

// One run of readable memory: `size` bytes at kernel address `addr`, whose
// bytes start at `data_offset` in the image file.
struct ImageSegment {
    kern::KAddr addr;
    uint32_t size;
    uint32_t data_offset;
};

// The segments of an image (sorted by address, not empty, not overlapping)
// with an index over them. A listing makes a read per kernel object, and an
// image of a loaded machine holds tens of thousands of segments: a binary
// search over all of them costs a cache miss at nearly every step. The index
// splits the span of the segments into equal buckets, about four a segment,
// and keeps for each bucket the first segment that can hold an address in
// it; a lookup then searches only the few segments of one bucket, in an
// array of their start addresses alone, which packs three times as many to
// a cache line as the segments do.
class SegmentIndex {
public:
    static constexpr size_t NONE = ~size_t(0);

    SegmentIndex() = default;
    // `segments` must be sorted, non-empty and non-overlapping (the image
    // reader checks that before it builds the index).
    explicit SegmentIndex(std::vector<ImageSegment> segments);

    const std::vector<ImageSegment>& segments() const { return segments_; }
    // The position of the segment holding `addr`, or NONE.
    size_t find(kern::KAddr addr) const;

private:
    std::vector<ImageSegment> segments_;
    uint64_t base_ = 0;   // the first segment's address
    uint64_t limit_ = 0;  // the end of the last segment
    unsigned shift_ = 0;  // log2 of the bucket size
    // first_[b]: the first segment that ends after the start of bucket b;
    // one more entry than buckets, holding the segment count.
    std::vector<uint32_t> first_;
    std::vector<kern::KAddr> starts_;  // the segments' addresses, searched densely
};

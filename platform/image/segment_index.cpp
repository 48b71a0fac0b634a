#include "platform/image/segment_index.h"

#include <algorithm>
#include <bit>

namespace {

uint64_t end_of(const ImageSegment& s) { return uint64_t(s.addr) + s.size; }

}  // namespace

SegmentIndex::SegmentIndex(std::vector<ImageSegment> segments) : segments_(std::move(segments)) {
    if (segments_.empty()) return;
    base_ = segments_.front().addr;
    limit_ = end_of(segments_.back());
    // The smallest bucket size (a power of two) that covers the span in at
    // most four buckets a segment (the count rounded up to a power of two):
    // at most 2^22 buckets, since an image holds at most 2^20 segments.
    uint64_t span = limit_ - base_;
    uint64_t wanted = std::bit_ceil(uint64_t(segments_.size())) * 4;
    while ((span - 1) >> shift_ >= wanted) ++shift_;
    size_t buckets = size_t(((span - 1) >> shift_) + 1);
    first_.resize(buckets + 1);
    size_t i = 0;
    for (size_t b = 0; b < buckets; ++b) {
        uint64_t start = base_ + (uint64_t(b) << shift_);
        while (i < segments_.size() && end_of(segments_[i]) <= start) ++i;
        first_[b] = uint32_t(i);
    }
    first_[buckets] = uint32_t(segments_.size());
    starts_.reserve(segments_.size());
    for (const ImageSegment& seg : segments_) starts_.push_back(seg.addr);
}

size_t SegmentIndex::find(kern::KAddr addr) const {
    if (addr < base_ || addr >= limit_) return NONE;
    size_t bucket = size_t((addr - base_) >> shift_);
    // A segment holding addr ends after the bucket's start, so it is at or
    // after first_[bucket]; and it starts at or before addr, so it is at or
    // before first_[bucket + 1] (every later one starts past the end of
    // that one, which lies beyond the next bucket's start).
    auto lo = starts_.begin() + first_[bucket];
    auto hi = starts_.begin() + std::min<size_t>(first_[bucket + 1] + 1, starts_.size());
    auto it = std::upper_bound(lo, hi, addr);
    if (it == lo) return NONE;
    size_t found = size_t(it - starts_.begin()) - 1;
    if (addr >= end_of(segments_[found])) return NONE;
    return found;
}

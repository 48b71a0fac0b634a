// The segment index against a plain scan of the segments, over layouts that
// stress its buckets: empty, one segment, touching and one-byte segments,
// the ends of the address space, a dense cluster beside sparse outliers.
#include "platform/image/segment_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

size_t scan(const std::vector<ImageSegment>& segs, uint64_t addr) {
    for (size_t i = 0; i < segs.size(); ++i)
        if (addr >= segs[i].addr && addr < uint64_t(segs[i].addr) + segs[i].size) return i;
    return SegmentIndex::NONE;
}

// Segments from (start, size) pairs, in order.
std::vector<ImageSegment> layout(std::initializer_list<std::pair<uint64_t, uint32_t>> runs) {
    std::vector<ImageSegment> segs;
    for (auto [start, size] : runs) segs.push_back({kern::KAddr(start), size, 0});
    return segs;
}

// A cluster of `count` segments of mixed sizes and gaps from `start`, then
// outliers spread far apart up to the top of the address space.
std::vector<ImageSegment> clustered(uint32_t start, int count) {
    std::vector<ImageSegment> segs;
    uint32_t seed = 7;
    uint64_t at = start;
    for (int i = 0; i < count; ++i) {
        seed = seed * 1103515245u + 12345u;
        uint32_t size = 1 + (seed >> 16) % 300;
        segs.push_back({kern::KAddr(at), size, 0});
        at += size + ((seed >> 8) % 4 == 0 ? 0 : (seed >> 4) % 5000);  // some touch
    }
    for (uint64_t far = (at + 0x1000000) & ~0xffffffull; far < 0xffffff00ull; far += 0x1f000000)
        segs.push_back({kern::KAddr(far), 64, 0});
    segs.push_back({0xffffff80u, 0x80, 0});  // ends at the top of the address space
    return segs;
}

// `count` segments of `size` bytes, `gap` bytes apart: wide enough that most
// bucket boundaries fall inside a segment.
std::vector<ImageSegment> regular(uint32_t start, int count, uint32_t size, uint32_t gap) {
    std::vector<ImageSegment> segs;
    for (int i = 0; i < count; ++i)
        segs.push_back({kern::KAddr(start + uint64_t(i) * (size + gap)), size, 0});
    return segs;
}

void expect_matches_scan(const std::vector<ImageSegment>& segs) {
    SegmentIndex index(segs);
    std::vector<uint64_t> probes = {0, 1, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
    for (const ImageSegment& s : segs) {
        uint64_t end = uint64_t(s.addr) + s.size;
        for (uint64_t p : {uint64_t(s.addr) - 1, uint64_t(s.addr), uint64_t(s.addr) + s.size / 2,
                           end - 1, end, end + 1})
            if (p <= 0xffffffffu) probes.push_back(p);
    }
    uint32_t seed = 99;
    for (int i = 0; i < 2000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        probes.push_back(seed);
    }
    for (uint64_t p : probes)
        ASSERT_EQ(index.find(kern::KAddr(p)), scan(segs, p)) << std::hex << "address 0x" << p;
}

TEST(SegmentIndex, FindsWhatAScanFinds) {
    const std::vector<std::vector<ImageSegment>> layouts = {
        {},
        layout({{0x1000, 16}}),
        layout({{0, 1}}),
        layout({{0, 0xffffffffu}}),
        layout({{0, 0x80000000u}, {0x80000000u, 0x7fffffffu}}),
        layout({{0x10, 1}, {0x11, 1}, {0x12, 1}, {0x14, 1}, {0xffffffffu, 1}}),
        layout({{0x100000, 4}, {0x100008, 4}, {0x1000000, 1064}, {0x81000000u, 56}}),
        clustered(0x1000, 1),
        clustered(0x80000000u, 300),
        clustered(0x100000, 3000),
        regular(0x10000, 1000, 5000, 100),
        regular(0x3, 777, 0x12345, 0),
    };
    for (size_t i = 0; i < layouts.size(); ++i) {
        SCOPED_TRACE(i);
        expect_matches_scan(layouts[i]);
    }
}

}  // namespace

// Feeds any bytes to the image reader as a kernel image file. A file that
// parses is then used the way the listing and vrix-kimage use one: reads at
// and across every segment edge, symbol lookups, the process table, the
// readable rendering, and a snapshot walk that follows every pointer the
// image holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/image/image_show.h"
#include "platform/image/image_source.h"
#include "platform/image/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string err;
    auto image = ImageSource::parse(std::string(reinterpret_cast<const char*>(data), size), &err);
    if (!image) {
        if (err.empty()) __builtin_trap();  // a rejection always says why
        return 0;
    }

    char buf[64];
    for (const ImageSource::Segment& s : image->segments()) {
        for (uint64_t at : {uint64_t(s.addr) - 1, uint64_t(s.addr), uint64_t(s.addr) + s.size - 1,
                            uint64_t(s.addr) + s.size}) {
            if (at > 0xffffffffu) continue;
            size_t got = image->read(kern::KAddr(at), buf, sizeof buf);
            if (got > sizeof buf) __builtin_trap();
        }
    }
    kern::KAddr value;
    for (const auto& [name, addr] : image->symbols())
        if (!image->symbol(name, &value) || value != addr) __builtin_trap();
    std::vector<kern::kinfo_proc> procs;
    image->processes(&procs);
    (void)show_image(*image);

    // Small limits keep each input quick.
    SnapshotLimits limits;
    limits.max_objects = 4096;
    limits.max_bytes = 1 << 20;
    limits.max_descriptors = 4096;
    limits.max_buckets = 4096;
    limits.max_chain = 1024;
    ImageBuilder copy;
    snapshot_source(*image, {NCACHE_SIZE_SYMBOL, NCACHE_TABLE_SYMBOL}, &copy, nullptr, &err,
                    limits);
    if (!ImageSource::parse(copy.bytes(), &err)) __builtin_trap();  // the writer's output parses
    return 0;
}

// The live arena's lifetimes: process objects released window by window,
// their addresses never given out again, and written again where they were.
#include "platform/live/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

TEST(LiveArena, ProcessWindowsReleaseMemoryButNotAddresses) {
    LiveArena arena;
    uint64_t value = 0x1122334455667788, got = 0;
    kern::KAddr run = arena.put(value, Lifetime::Run);
    kern::KAddr snap = arena.put(value, Lifetime::Snapshot);
    kern::KAddr first = arena.put(value, Lifetime::Process);
    ASSERT_TRUE(run && snap && first);
    // Enough objects of a next process to fill chunks past the first one.
    arena.begin_process_window();
    kern::KAddr big = arena.alloc(200000, Lifetime::Process);
    ASSERT_GT(big, first);
    // Written all over: the chunks given up are not zero when made again.
    std::vector<uint8_t> ones(200000, 0xff);
    ASSERT_TRUE(arena.write(big, ones.data(), ones.size()));
    uint64_t window = arena.process_window();
    arena.begin_process_window();
    EXPECT_EQ(arena.process_window(), window + 1);

    EXPECT_FALSE(arena.get(first, &got));  // released
    EXPECT_TRUE(arena.get(run, &got) && got == value);
    EXPECT_TRUE(arena.get(snap, &got) && got == value);
    kern::KAddr next = arena.put(value, Lifetime::Process);
    EXPECT_GT(next, big);  // no address is given out twice

    ASSERT_TRUE(arena.revive(first, sizeof(value)));
    EXPECT_TRUE(arena.get(first, &got) && got == 0);  // zeroed, writable again
    EXPECT_TRUE(arena.write(first, &value, sizeof(value)));
    EXPECT_TRUE(arena.get(first, &got) && got == value);
    EXPECT_FALSE(arena.revive(next + 4096, 8));  // beyond what was allocated

    arena.reset_snapshot();
    EXPECT_FALSE(arena.get(first, &got));
    EXPECT_FALSE(arena.get(snap, &got));
    EXPECT_TRUE(arena.get(run, &got) && got == value);
}

TEST(LiveArena, PipePairsTakeAddressesButNoMemory) {
    LiveArena arena;
    uint64_t value = 0x1122334455667788, got = 0;
    kern::KAddr before = arena.put(value, Lifetime::Run);
    size_t memory = arena.run_memory();
    // Enough pairs to fill several chunks, had they memory.
    std::vector<kern::KAddr> pairs;
    for (int i = 0; i < 1000; ++i) pairs.push_back(arena.alloc_pipe_pair());
    ASSERT_EQ(pairs[0], before + sizeof value);
    EXPECT_EQ(arena.run_memory(), memory);
    kern::KAddr after = arena.put(value, Lifetime::Run);
    EXPECT_GT(after, pairs.back());

    // Each end names the other as its peer; every other byte is zero.
    const std::vector<uint8_t> zeros(sizeof(kern::pipe) * 2, 0);
    for (kern::KAddr base : {pairs[0], pairs[999]}) {
        kern::pipe ends[2];
        ASSERT_EQ(arena.read(base, ends, sizeof ends), sizeof ends);
        EXPECT_EQ(ends[0].pipe_peer, base + sizeof(kern::pipe));
        EXPECT_EQ(ends[1].pipe_peer, base);
        ends[0].pipe_peer = ends[1].pipe_peer = 0;
        EXPECT_EQ(memcmp(ends, zeros.data(), sizeof ends), 0);
        kern::pipe write_end;
        ASSERT_TRUE(arena.get(base + sizeof(kern::pipe), &write_end));
        EXPECT_EQ(write_end.pipe_peer, base);
    }
    // One read across an object with memory and the pair after it.
    uint8_t both[sizeof value + sizeof(kern::pipe)];
    ASSERT_EQ(arena.read(before, both, sizeof both), sizeof both);
    EXPECT_EQ(memcmp(both, &value, sizeof value), 0);
    kern::pipe first;
    memcpy(&first, both + sizeof value, sizeof first);
    EXPECT_EQ(first.pipe_peer, pairs[0] + sizeof(kern::pipe));
    EXPECT_TRUE(arena.get(after, &got) && got == value);
    // And one that begins inside a pair: its write end's peer link is there.
    uint32_t words[4] = {1, 1, 1, 1};
    const kern::KAddr inside = pairs[999] + kern::KAddr(sizeof(kern::pipe)) + 8;
    ASSERT_EQ(arena.read(inside, words, sizeof words), sizeof words);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[2], pairs[999]);

    // A pair given back is unreadable, and its address goes to the next
    // object of its size: a pair, or a run object, which then has memory.
    size_t objects = arena.run_objects();
    arena.release_pipe_pairs({pairs[500], pairs[600], pairs[500] + 8});  // the last is no pair
    EXPECT_EQ(arena.run_objects(), objects - 2);
    kern::pipe gone;
    EXPECT_FALSE(arena.get(pairs[500], &gone));
    EXPECT_EQ(arena.alloc_pipe_pair(), pairs[600]);
    kern::KAddr object = arena.alloc(LiveArena::PIPE_PAIR, Lifetime::Run);
    ASSERT_EQ(object, pairs[500]);
    EXPECT_GT(arena.run_memory(), memory);
    EXPECT_TRUE(arena.get(object, &got) && got == 0);
    EXPECT_TRUE(arena.write(object, &value, sizeof value));
    EXPECT_TRUE(arena.get(object, &got) && got == value);
    EXPECT_EQ(arena.run_objects(), objects);
}

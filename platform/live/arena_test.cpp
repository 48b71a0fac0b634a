// The live arena's lifetimes: process objects released window by window,
// their addresses never given out again, and written again where they were.
#include "platform/live/arena.h"

#include <gtest/gtest.h>

#include <cstdint>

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

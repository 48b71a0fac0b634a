#include "platform/bpf/lazy_bpf_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/bpf/bpf_source.h"
#include "platform/live/arena.h"
#include "platform/live/process_objects.h"

namespace {

// The process of this test in a process list.
const LinuxProcess* self_in(const std::vector<LinuxProcess>& list) {
    for (const LinuxProcess& p : list)
        if (p.pid == getpid()) return &p;
    return nullptr;
}

TEST(LazyBpfFacts, ProcUntilAWalkListsEveryProcessOfAMachineWorthTheIterators) {
    if (geteuid() != 0) GTEST_SKIP() << "loading BPF iterators needs root";
    std::string why;
    if (!make_bpf_facts("/proc", &why)) GTEST_SKIP() << "BPF iterators cannot be loaded: " << why;

    struct Case {
        long min_files;
        bool served;  // the iterators answer once the walk lists every process
    } cases[] = {{0, true}, {LONG_MAX, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("min_files " + std::to_string(c.min_files));
        std::unique_ptr<LiveFacts> facts = make_lazy_bpf_facts("/proc", c.min_files);
        ASSERT_TRUE(facts);
        LiveArena arena;
        for (int snapshot = 0; snapshot < 2; ++snapshot) {
            SCOPED_TRACE("snapshot " + std::to_string(snapshot));
            std::vector<LinuxProcess> list;
            std::string err;
            ASSERT_TRUE(facts->processes(&list, &err)) << err;
            const LinuxProcess* self = self_in(list);
            ASSERT_TRUE(self);
            // A snapshot after the iterators were loaded reads them from
            // its start; before that, /proc answers the first tables.
            bool from_start = c.served && snapshot > 0;
            EXPECT_EQ(facts->descriptors(arena, *self) != nullptr, from_start);
            EXPECT_EQ(facts->walk_lists_all(), c.served);
            std::unique_ptr<ProcFdReads> reads = facts->descriptors(arena, *self);
            EXPECT_EQ(reads != nullptr, c.served);
            if (reads) {
                EXPECT_TRUE(reads->listed);
                EXPECT_FALSE(reads->fds.empty());
            }
            std::vector<FileMapping> maps;
            EXPECT_EQ(facts->mappings(*self, &maps), c.served);
            if (c.served) EXPECT_FALSE(maps.empty());
        }
    }
}

}  // namespace

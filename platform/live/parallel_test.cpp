#include "platform/live/parallel.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The processors this thread may run on.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// Keeps the calling thread to `cpus` while it lives, then gives it back
// what it had.
struct PinnedTo {
    cpu_set_t old;
    bool ok = false;
    explicit PinnedTo(const std::vector<int>& cpus) {
        if (sched_getaffinity(0, sizeof old, &old) != 0) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus) CPU_SET(c, &set);
        ok = sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~PinnedTo() {
        if (ok) sched_setaffinity(0, sizeof old, &old);
    }
};

// What the thread of a ThreadBeside saw of itself.
struct Seen {
    std::vector<int> cpus;
    bool signals_blocked = false;
};

Seen seen_beside() {
    Seen seen;
    ThreadBeside t([&] {
        seen.cpus = allowed_cpus();
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        seen.signals_blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
    });
    EXPECT_TRUE(t.started());
    t.join();
    return seen;
}

}  // namespace

TEST(ThreadBeside, RunsOffTheCallersProcessorWhereThereIsAnother) {
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 2) GTEST_SKIP() << "one processor: no other to run on";
    // Kept to two processors, the caller is on one of them: the thread may
    // run on the other alone.
    const std::vector<int> two = {cpus[0], cpus[1]};
    PinnedTo pinned(two);
    ASSERT_TRUE(pinned.ok);
    Seen seen = seen_beside();
    ASSERT_EQ(seen.cpus.size(), 1u);
    EXPECT_TRUE(seen.cpus[0] == two[0] || seen.cpus[0] == two[1]) << seen.cpus[0];
    EXPECT_TRUE(seen.signals_blocked) << "the thread takes no signal";
    // The caller keeps every processor it had.
    EXPECT_EQ(allowed_cpus(), two);
}

TEST(ThreadBeside, SharesTheOnlyProcessorThereIs) {
    std::vector<int> cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    PinnedTo pinned({cpus[0]});
    ASSERT_TRUE(pinned.ok);
    Seen seen = seen_beside();
    EXPECT_EQ(seen.cpus, std::vector<int>{cpus[0]});
}

TEST(ThreadBeside, EachThreadIsJoinedOnceWhetherMovedJoinedOrDestroyed) {
    std::atomic<int> ran{0};
    {
        ThreadBeside a([&] { ran++; });
        ThreadBeside b(std::move(a));
        EXPECT_FALSE(a.started()) << "moved from: nothing left to join";
        EXPECT_TRUE(b.started());
        ThreadBeside c([&] { ran++; });
        c = std::move(b);  // c's own thread is joined first
        EXPECT_GE(ran.load(), 1);
        EXPECT_TRUE(c.started());
        EXPECT_FALSE(b.started());
        c.join();
        EXPECT_EQ(ran.load(), 2);
        EXPECT_FALSE(c.started());
        c.join();  // once joined, again at once
        ThreadBeside d([&] { ran++; });
    }  // d joined here
    EXPECT_EQ(ran.load(), 3);
    ThreadBeside none;
    EXPECT_FALSE(none.started());
}

TEST(KeepOffProcessor, KeepsTheThreadAndTheThreadsItStartsOffOneProcessor) {
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 2) GTEST_SKIP() << "one processor: no other to run on";
    struct Case {
        std::vector<int> pinned;  // what the thread may run on
        std::vector<int> left;    // and what it may run on after
    } cases[] = {{{cpus[0], cpus[1]}, {cpus[1]}}, {{cpus[0]}, {cpus[0]}}, {{cpus[1]}, {cpus[1]}}};
    for (const Case& c : cases) {
        std::vector<int> mine, its;
        std::thread t([&] {
            PinnedTo pinned(c.pinned);
            if (!pinned.ok) return;
            keep_off_processor(cpus[0]);
            mine = allowed_cpus();
            std::thread([&] { its = allowed_cpus(); }).join();
        });
        t.join();
        EXPECT_EQ(mine, c.left);
        EXPECT_EQ(its, c.left);
    }
}

// Claims below a limit hand out the same runs as plain claims, in order,
// each once, and none that begins at or past the limit; plain claims and
// limited ones from several threads together still take each index once.
TEST(ClaimCounter, ClaimsBeforeALimitStopThereAndShareTheRunsWithPlainClaims) {
    ClaimCounter counter(10, 3);
    size_t b = 0, e = 0;
    ASSERT_TRUE(counter.claim_before(1, &b, &e));
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(e, 3u);
    EXPECT_FALSE(counter.claim_before(3, &b, &e));
    ASSERT_TRUE(counter.claim(&b, &e));
    EXPECT_EQ(b, 3u);
    ASSERT_TRUE(counter.claim_before(7, &b, &e));
    EXPECT_EQ(b, 6u);
    EXPECT_EQ(e, 9u);
    ASSERT_TRUE(counter.claim_before(100, &b, &e));
    EXPECT_EQ(b, 9u);
    EXPECT_EQ(e, 10u);
    EXPECT_FALSE(counter.claim_before(100, &b, &e));
    EXPECT_FALSE(counter.claim(&b, &e));

    constexpr size_t N = 100000;
    ClaimCounter shared(N, 7);
    std::vector<std::atomic<int>> taken(N);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            size_t begin, end;
            while (t % 2 ? shared.claim(&begin, &end) : shared.claim_before(N, &begin, &end))
                for (size_t i = begin; i < end; ++i) taken[i].fetch_add(1);
        });
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < N; ++i) ASSERT_EQ(taken[i].load(), 1) << "index " << i;
}

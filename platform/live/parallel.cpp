/*
 * Sizes a fork-join job by cores and work, then runs it with the caller as worker 0, so it
 * proceeds even if no thread starts.
 */
#include "platform/live/parallel.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

unsigned extra_reading_threads() {
    unsigned cores = std::thread::hardware_concurrency();
    // An unknown core count comes back as 0, which would wrap in the subtraction.
    return cores > 1 ? std::min(cores - 1, 8u) : 0;
}

unsigned extra_threads_for(size_t items, size_t per_thread, unsigned at_most) {
    size_t useful = per_thread ? items / per_thread : items;
    if (useful <= 1) return 0;
    // The caller takes one share: 100 items at 32 each make 3, so at most 2 extra threads.
    return unsigned(std::min<size_t>({useful - 1, extra_reading_threads(), at_most}));
}

void with_signals_blocked(const std::function<void()>& start) {
    sigset_t all, old;
    sigfillset(&all);
    // New threads inherit their creator's mask, so this must precede `start`.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    start();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void run_workers(unsigned extra, const std::function<void(unsigned worker)>& body) {
    std::vector<std::thread> threads;
    if (extra > 0) {
        with_signals_blocked([&] {
            for (unsigned w = 1; w <= extra; ++w) {
                try {
                    // `w` is copied because the loop changes it; `body` outlives the joins.
                    threads.emplace_back([&body, w] { body(w); });
                } catch (const std::system_error&) {
                    break;  // fewer threads: those started share the work
                }
            }
        });
    }
    body(0);
    for (std::thread& t : threads) t.join();
}

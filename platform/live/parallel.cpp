/*
 * Decides how many threads a reading job is worth, runs shared work on them, and starts single
 * threads away from the caller's processor. New threads are created under with_signals_blocked,
 * because a thread inherits its creator's signal mask. A ThreadBeside keeps its function on the
 * heap, so the address its running thread uses stays valid when the object is moved.
 */
#include "platform/live/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

unsigned extra_reading_threads() {
    unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the number is unknown, which counts as one core.
    // With 4 cores the result is 3, with 16 it is 8.
    return cores > 1 ? std::min(cores - 1, 8u) : 0;
}

unsigned extra_threads_for(size_t items, size_t per_thread, unsigned at_most) {
    size_t useful = per_thread ? items / per_thread : items;
    if (useful <= 1) return 0;
    // The caller takes one share itself: 100 items at 30 a thread make 3 shares, so at most 2
    // extra threads.
    return unsigned(std::min<size_t>({useful - 1, extra_reading_threads(), at_most}));
}

void with_signals_blocked(const std::function<void()>& start) {
    sigset_t all, old;
    sigfillset(&all);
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
                    threads.emplace_back([&body, w] { body(w); });
                } catch (const std::system_error&) {
                    break;  // fewer threads: those started share the work
                }
            }
        });
    }
    body(0);
    // The threads use `body` by reference, so they must end before this returns.
    for (std::thread& t : threads) t.join();
}

namespace {

// Every processor the calling thread may run on but `cpu`; false when it
// may run on no other.
bool processors_but(int cpu, cpu_set_t* cpus) {
    if (cpu < 0 || cpu >= CPU_SETSIZE || sched_getaffinity(0, sizeof *cpus, cpus) != 0 ||
        !CPU_ISSET(cpu, cpus) || CPU_COUNT(cpus) < 2)
        return false;
    CPU_CLR(cpu, cpus);
    return true;
}

}  // namespace

void keep_off_processor(int cpu) {
    cpu_set_t cpus;
    if (processors_but(cpu, &cpus)) sched_setaffinity(0, sizeof cpus, &cpus);
}

ThreadBeside::ThreadBeside(std::function<void()> body)
    : body_(std::make_unique<Body>(Body{std::move(body)})) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    // None chosen when the caller may run on no other processor.
    cpu_set_t cpus;
    if (processors_but(sched_getcpu(), &cpus))
        pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus);
    auto start = [](void* b) -> void* {
        static_cast<Body*>(b)->run();
        return nullptr;
    };
    pthread_t t;
    // On failure started_ stays false and join() does nothing.
    with_signals_blocked([&] { started_ = pthread_create(&t, &attr, start, body_.get()) == 0; });
    pthread_attr_destroy(&attr);
    if (started_) id_ = t;
}

ThreadBeside::ThreadBeside(ThreadBeside&& other) noexcept
    : id_(other.id_), started_(other.started_), body_(std::move(other.body_)) {
    other.started_ = false;
}

ThreadBeside& ThreadBeside::operator=(ThreadBeside&& other) {
    if (this != &other) {
        // The old thread must finish before its function is replaced.
        join();
        id_ = other.id_;
        started_ = other.started_;
        body_ = std::move(other.body_);
        other.started_ = false;
    }
    return *this;
}

ThreadBeside::~ThreadBeside() { join(); }

void ThreadBeside::join() {
    if (!started_) return;
    pthread_join(id_, nullptr);
    started_ = false;
}

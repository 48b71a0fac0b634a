// Reading /proc and the socket diagnostics in several threads at once,
// fork-join: a call starts its threads and waits for every one of them
// before it returns. So no such thread runs while the listing itself does
// anything (forks the guarded-call child, exits), and the answers are only
// used by the one thread that builds kernel objects.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

// How many threads besides the caller's pay for reading on this machine
// (0: read in the caller alone).
unsigned extra_reading_threads();

// The extra threads worth starting for `items` independent reads when each
// thread should have at least `per_thread` of them (and at most `at_most`).
unsigned extra_threads_for(size_t items, size_t per_thread, unsigned at_most = ~0u);

// Runs `body(w)` on 1 + `extra` workers: w = 0 in the calling thread, the
// others in threads of their own that take no signal. Returns when all have
// returned. A thread that cannot be started is left out, so `body` must
// share its work out (ClaimCounter), not rely on every worker running.
void run_workers(unsigned extra, const std::function<void(unsigned worker)>& body);

// Hands out the indexes 0 .. n-1 in ascending runs of `chunk`, each once,
// to whichever worker asks.
class ClaimCounter {
public:
    ClaimCounter(size_t n, size_t chunk) : n_(n), chunk_(chunk ? chunk : 1) {}
    // The next run [*begin, *end); false when every index is taken.
    bool claim(size_t* begin, size_t* end) {
        size_t b = next_.fetch_add(chunk_);
        if (b >= n_) return false;
        *begin = b;
        *end = b + chunk_ < n_ ? b + chunk_ : n_;
        return true;
    }

    // As claim(), but only a run that begins before index `limit`.
    bool claim_before(size_t limit, size_t* begin, size_t* end) {
        size_t b = next_.load(std::memory_order_relaxed);
        do {
            if (b >= n_ || b >= limit) return false;
        } while (!next_.compare_exchange_weak(b, b + chunk_));
        *begin = b;
        *end = b + chunk_ < n_ ? b + chunk_ : n_;
        return true;
    }

private:
    size_t n_, chunk_;
    std::atomic<size_t> next_{0};
};

// Runs `start` with every signal blocked in the calling thread, so that the
// threads it starts take none: the listing's handlers run in the thread
// that set them up.
void with_signals_blocked(const std::function<void()>& start);

// Keeps the calling thread, and the threads it starts from now on, off
// processor `cpu` where it may run on another: for a thread that spends long
// inside calls into the kernel beside a caller that ran on `cpu` (see
// ThreadBeside).
void keep_off_processor(int cpu);

// A thread of its own for `body`, which takes no signal, started on
// another processor than the caller's where it may run on one. For a thread
// that spends long inside one call into the kernel (loading a BPF program):
// started where the caller runs, it may take the caller's processor for as
// long, since Linux preempts a task in the kernel at a tick. Joined by
// join() or when it is destroyed.
class ThreadBeside {
public:
    // False in started() when no thread could be started (`body` did not
    // run).
    explicit ThreadBeside(std::function<void()> body);
    ThreadBeside() = default;
    ThreadBeside(ThreadBeside&& other) noexcept;
    ThreadBeside& operator=(ThreadBeside&&);
    ~ThreadBeside();
    bool started() const { return started_; }
    void join();

private:
    struct Body {
        std::function<void()> run;
    };
    pthread_t id_{};
    bool started_ = false;
    std::unique_ptr<Body> body_;
};

// The kernel floor: the least the BPF source must do to learn what a full
// listing shows. It loads the source's iterators once, then, ROUNDS times,
// runs the task, file and mapping iterators over every process and reads
// what they write, doing nothing with it. It prints the median wall and CPU
// time of one such dump, the time the load took, the bytes dumped, and the
// median time of ROUNDS loads of the two iterators a default listing loads
// before it reads from them (files and mappings).
// With -j THREADS (-j 0: one thread per core), the file and mapping
// iterators are run for each process alone, the processes shared out to
// the threads, each taking the next one not yet taken: the least the
// source does when it reads processes ahead in threads.
//
//   usage: vrix-bench-kernel-floor [-j THREADS] [ROUNDS]
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/bpf/bpf_iterators.h"

namespace {
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The processes /proc lists now.
std::vector<int> process_ids() {
    std::vector<int> pids;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            int pid = std::atoi(e->d_name);
            if (pid > 0) pids.push_back(pid);
        }
        closedir(d);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// One dump of every process, each process's files and mappings by runs of
// their own over `threads` threads; the bytes dumped go to *bytes. False
// when a run failed.
bool dump_by_process(BpfIterators& it, unsigned threads, size_t* bytes) {
    std::string tasks;
    if (!it.run(BpfIterators::TASKS, 0, &tasks)) return false;
    std::vector<int> pids = process_ids();
    std::atomic<size_t> next{0}, total{tasks.size()};
    std::atomic<bool> ok{true};
    auto work = [&] {
        std::string out;
        for (size_t i; (i = next++) < pids.size();) {
            out.clear();
            if (!it.run(BpfIterators::FILES, pids[i], &out) ||
                !it.run(BpfIterators::MAPPINGS, pids[i], &out))
                ok = false;
            total += out.size();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    *bytes = total;
    return ok;
}
}  // namespace

int main(int argc, char** argv) {
    int threads = -1;  // -1: one run over every process
    int opt;
    while ((opt = getopt(argc, argv, "j:")) != -1) {
        if (opt != 'j') {
            std::fprintf(stderr, "usage: vrix-bench-kernel-floor [-j THREADS] [ROUNDS]\n");
            return 2;
        }
        threads = std::atoi(optarg);
        if (threads <= 0) threads = int(std::max(1u, std::thread::hardware_concurrency()));
    }
    int rounds = optind < argc ? std::atoi(argv[optind]) : 5;
    if (rounds < 1) rounds = 1;
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    BpfIterators it;
    std::string why;
    if (!it.load(&why)) {
        std::fprintf(stderr, "vrix-bench-kernel-floor: %s\n", why.c_str());
        return 1;
    }
    double load_s = std::chrono::duration<double>(clock::now() - t0).count();
    std::vector<double> walls, cpus;
    size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        std::string out;
        out.reserve(size_t(32) << 20);
        auto w0 = clock::now();
        double c0 = cpu_seconds();
        size_t dumped = 0;
        bool ok = threads > 0 ? dump_by_process(it, unsigned(threads), &dumped)
                              : it.run(BpfIterators::TASKS, 0, &out) &&
                                    it.run(BpfIterators::FILES, 0, &out) &&
                                    it.run(BpfIterators::MAPPINGS, 0, &out);
        cpus.push_back(cpu_seconds() - c0);
        walls.push_back(std::chrono::duration<double>(clock::now() - w0).count());
        if (!ok) {
            std::fprintf(stderr, "vrix-bench-kernel-floor: an iterator failed\n");
            return 1;
        }
        bytes = threads > 0 ? dumped : out.size();
    }
    // Each load after the first finds the kernel's cache of relocated types
    // as a listing that follows another does.
    std::vector<double> walk_loads;
    for (int r = 0; r < rounds; ++r) {
        BpfIterators walker;
        auto l0 = clock::now();
        if (!walker.load(&why, BpfIterators::bit(BpfIterators::FILES) |
                                   BpfIterators::bit(BpfIterators::MAPPINGS))) {
            std::fprintf(stderr, "vrix-bench-kernel-floor: %s\n", why.c_str());
            return 1;
        }
        walk_loads.push_back(std::chrono::duration<double>(clock::now() - l0).count());
    }
    std::printf("wall %.6f cpu %.6f load %.6f bytes %zu walkload %.6f\n", median(walls),
                median(cpus), load_s, bytes, median(walk_loads));
    return 0;
}

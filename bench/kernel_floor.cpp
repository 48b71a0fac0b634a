// The kernel floor: the least the BPF source must do to learn what a full
// listing shows. It loads the source's iterators once, then, ROUNDS times,
// runs the task, file and mapping iterators over every process and reads
// what they write, doing nothing with it. It prints the median wall and CPU
// time of one such dump, the time the load took, and the bytes dumped.
//
//   usage: vrix-bench-kernel-floor [ROUNDS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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
}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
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
        bool ok = it.run(BpfIterators::TASKS, 0, &out) && it.run(BpfIterators::FILES, 0, &out) &&
                  it.run(BpfIterators::MAPPINGS, 0, &out);
        cpus.push_back(cpu_seconds() - c0);
        walls.push_back(std::chrono::duration<double>(clock::now() - w0).count());
        if (!ok) {
            std::fprintf(stderr, "vrix-bench-kernel-floor: an iterator failed\n");
            return 1;
        }
        bytes = out.size();
    }
    std::printf("wall %.6f cpu %.6f load %.6f bytes %zu\n", median(walls), median(cpus), load_s,
                bytes);
    return 0;
}

// Feeds any bytes that the image reader accepts to the whole listing:
// each such input is written to a file and `vrix -m FILE` runs over it in a
// child process with the address and undefined-behaviour checks set to
// abort. A child killed by a signal, or one that runs longer than the time
// limit, is a finding. Slower than image_reader_fuzz (one program run per
// accepted input).
//
// The listing runs in another process, so its coverage cannot guide the
// mutations; instead a custom mutator keeps a valid image valid: it changes
// only memory bytes and process records, and often rewires a word to point
// at (or near) another segment, so that the walk meets new object graphs.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/image/image_format.h"
#include "platform/image/image_source.h"

namespace {

constexpr int TIME_LIMIT_S = 20;

std::string work_file(const char* suffix) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/vrix-listing-fuzz-" +
           std::to_string(getpid()) + suffix;
}

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    return bool(out.flush());
}

void show_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stderr);
    std::fclose(f);
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned seed) {
    std::string err;
    auto image = ImageSource::parse(std::string(reinterpret_cast<const char*>(data), size), &err);
    if (!image) return LLVMFuzzerMutate(data, size, max_size);

    // The file regions that hold memory and process records.
    std::vector<std::pair<size_t, size_t>> regions;
    for (const ImageSource::Segment& s : image->segments())
        regions.emplace_back(s.data_offset, s.size);
    size_t procs = image->process_table().size() * kimage::PROCESS_RECORD_SIZE;
    if (procs)
        regions.emplace_back(
            kimage::get_le32(reinterpret_cast<const char*>(data) + kimage::H_PROCESS_OFFSET),
            procs);
    if (regions.empty()) return LLVMFuzzerMutate(data, size, max_size);

    std::minstd_rand rng(seed);
    auto [offset, length] = regions[rng() % regions.size()];
    uint8_t* region = data + offset;
    if (length < 4 || rng() % 2 == 0) {
        // Same length: the header stays true.
        std::vector<uint8_t> copy(region, region + length);
        size_t n = LLVMFuzzerMutate(copy.data(), length, length);
        std::copy(copy.begin(), copy.begin() + std::min(n, length), region);
        return size;
    }
    uint32_t word;
    const auto& segs = image->segments();
    switch (rng() % 4) {
        case 0:
            word = 0;
            break;
        case 1:
            word = uint32_t(rng());
            break;
        default:  // into another object
            word = segs.empty() ? 0 : segs[rng() % segs.size()].addr + 4 * uint32_t(rng() % 64);
            break;
    }
    size_t at = (rng() % (length / 4)) * 4;
    kimage::set_le32(reinterpret_cast<char*>(region + at), word);
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string err;
    if (!ImageSource::parse(std::string(reinterpret_cast<const char*>(data), size), &err)) return 0;
    static const std::string image = work_file(".img"), errors = work_file(".err");
    if (!write_file(image, data, size)) return 0;

    pid_t pid = fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int log = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null < 0 || log < 0) _exit(125);
        dup2(null, 0);
        dup2(null, 1);
        dup2(log, 2);
        setenv("ASAN_OPTIONS", "abort_on_error=1:detect_leaks=0", 1);
        setenv("UBSAN_OPTIONS", "halt_on_error=1:abort_on_error=1:print_stacktrace=1", 1);
        // No device cache, host or port lookups, and no calls that can block on
        // a mounted file system (a hung mount elsewhere on the machine would
        // read as a hang here): the image is the only input.
        execl(VRIX_BIN, "vrix", "-m", image.c_str(), "-b", "-w", "-n", "-P", "-Di", (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    for (int waited_ms = 0; waitpid(pid, &status, WNOHANG) == 0; waited_ms += 5) {
        if (waited_ms > TIME_LIMIT_S * 1000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            std::fprintf(stderr, "vrix -m %s ran longer than %d s\n", image.c_str(), TIME_LIMIT_S);
            __builtin_trap();
        }
        usleep(5000);
    }
    if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) > 1)) {
        show_file(errors);
        std::fprintf(stderr, "vrix -m %s ended with %s %d\n", image.c_str(),
                     WIFSIGNALED(status) ? "signal" : "status",
                     WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        __builtin_trap();
    }
    return 0;
}

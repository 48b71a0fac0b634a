// Kernel memory that is garbage: processes whose every pointer leads into a
// region of random words, most of which are themselves addresses inside the
// region, so that the decoders follow long, looping, overlapping chains.
// Every listing must end, with status 0 or 1, and nothing may crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "support/kernel_fixture.h"

using namespace kern;

class WalkCorrupt : public ImageListingTest {};

TEST_F(WalkCorrupt, RandomKernelMemoryEndsCleanly) {
    constexpr KAddr base = 0x00400000;
    constexpr uint32_t words = 16384;  // a 64 KiB region
    for (uint32_t seed = 1; seed <= 24; seed++) {
        std::mt19937 rng(seed);
        auto in_region = [&] { return base + 4 * (rng() % words); };
        KernelFixture s;
        std::vector<uint32_t> region(words);
        for (uint32_t& w : region) {
            switch (rng() % 8) {
                case 0:
                    w = 0;
                    break;
                case 1:
                case 2:
                case 3:
                    w = rng() % 16;
                    break;  // small numbers: types, tags, counts
                case 4:
                    w = rng();
                    break;
                default:
                    w = in_region();
                    break;
            }
        }
        s.image.place(base, region.data(), region.size() * 4);
        // Symbols of the name cache inside the region as well.
        s.image.symbol("_nchash", in_region());
        s.image.symbol("_nchashtbl", in_region());
        for (int pid = 1; pid <= 8; pid++) {
            kinfo_proc k{};
            k.p_paddr = in_region();
            k.p_fd = in_region();
            if (pid % 2) {
                // A plausible descriptor table over garbage files.
                filedesc fd{};
                fd.fd_ofiles = in_region();
                fd.fd_ofileflags = in_region();
                fd.fd_cdir = in_region();
                fd.fd_rdir = in_region();
                fd.fd_nfiles = 64;
                fd.fd_lastfile = 10;
                fd.fd_refcnt = 1;
                k.p_fd = s.add(fd);
            }
            k.p_vmspace = in_region();
            k.p_pid = pid;
            k.p_pgid = pid;
            k.p_stat = SRUN;
            std::snprintf(k.p_comm, sizeof k.p_comm, "p%d", pid);
            s.image.process(k);
        }
        for (const auto& args : {std::vector<std::string>{}, {"+fcfgGn", "+L", "-o"}}) {
            RunResult r = s.run(args);
            EXPECT_TRUE(r.status == 0 || r.status == 1)
                << "seed " << seed << " status " << r.status << "\n"
                << r.err.substr(0, 2000);
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

// Lists `s`'s image as run() does, in an address space of 256 MiB. (A
// sanitizer build cannot run in one: there a single allocation of more
// than 256 MiB fails instead.)
RunResult list_in_256_mib(KernelScene& s, const std::vector<std::string>& args) {
    s.run({"-t"});  // writes the image
    std::vector<std::string> argv = {VRIX_BIN, "-Di", "-m", s.image_path()};
    argv.insert(argv.end(), args.begin(), args.end());
#if defined(UNDER_ADDRESS_SANITIZER)
    const char* was = getenv("ASAN_OPTIONS");
    std::string saved = was ? was : "";
    setenv("ASAN_OPTIONS",
           (saved + ":max_allocation_size_mb=256:allocator_may_return_null=1").c_str(), 1);
    RunResult r = run_program(argv);
    if (was)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    return r;
#else
    argv.insert(argv.begin(), {helper_path("as_limit"), std::to_string(256 << 20)});
    return run_program(argv);
#endif
}

}  // namespace

// Counts in kernel memory that size a table: a tiny image may claim one of
// gigabytes whose first and last words are readable. The copy grows only
// with the memory really there, so the listing ends as it does for any
// table that cannot be read.
TEST_F(WalkCorrupt, HugeTableCountsCostOnlyTheMemoryThatIsThere) {
    {
        // A descriptor table of 0x3ffffb00 slots (4 GiB of pointers) at
        // 0x1000: its first slot holds a file, and its last word is there.
        KernelScene s;
        constexpr int32_t kSlots = 0x3ffffb00;
        constexpr KAddr kTable = 0x1000;
        s.image.put_u32(kTable, s.file(KFREAD, DTYPE_VNODE, s.root_vn));
        s.image.put_u32(kTable + 4 * KAddr(kSlots - 1), 0);
        s.proc.nfiles = kSlots;
        s.proc.lastfile = 0;
        s.proc.ofiles_at = kTable;
        s.process(s.proc);
        RunResult r = list_in_256_mib(s, {});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The process with what it has besides its unreadable table.
        EXPECT_EQ(r.out,
                  "COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
                  "cmd      10 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)\n");
    }
    {
        // A name cache of 0x3fffffb0 buckets at 0x100, its first and last
        // heads there.
        KernelScene s;
        s.open(s.root_vn);
        s.process(s.proc);
        s.run({"-t"});  // places the fixture's cache; these symbols replace it
        KAddr size_word = s.alloc(4), table_word = s.alloc(4);
        s.image.put_u32(size_word, 0x3fffffb0);
        s.image.put_u32(table_word, 0x100);
        s.image.put_u32(0x100, 0);
        s.image.put_u32(0x100 + 4 * (0x3fffffb0u - 1), 0);
        s.image.symbol("_nchash", size_word);
        s.image.symbol("_nchashtbl", table_word);
        RunResult r = list_in_256_mib(s, {});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "vrix: can't read name cache hash pointers from: 0x00000100\n");
        EXPECT_EQ(r.out,
                  "COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
                  "cmd      10 root  cwd   VDIR    4,0      512    2 / (/dev/ad0s1a)\n"
                  "cmd      10 root    0r  VDIR    4,0      512    2 / (/dev/ad0s1a)\n");
    }
}

// Kernel memory that is garbage: processes whose every pointer leads into a
// region of random words, most of which are themselves addresses inside the
// region, so that the decoders follow long, looping, overlapping chains.
// Every listing must end, with status 0 or 1, and nothing may crash.
#include <gtest/gtest.h>

#include <random>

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

// Opening kernel memory: the messages of a memory file or name list that
// cannot be opened, and a name list taken from another image.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/kernel_fixture.h"

using namespace kern;

class WalkAccess : public ImageListingTest {};

TEST_F(WalkAccess, MemoryFileThatCannotBeOpened) {
    TempDir dir;
    const std::string missing = dir.file("missing.img");
    RunResult r = run_vrix({"-Di", "-m", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("vrix: kvm_open (namelist=", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(", core = " + missing + "): No such file or directory\n"),
              std::string::npos)
        << r.err;

    // Not an image at all.
    const std::string junk = dir.file("junk.img");
    FILE* f = fopen(junk.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("this is not a kernel image\n", f);
    fclose(f);
    r = run_vrix({"-Di", "-m", junk});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("vrix: kvm_open (namelist=", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(", core = " + junk + "): Exec format error\n"), std::string::npos)
        << r.err;
    // The error number alone does not say what is wrong with the file.
    EXPECT_NE(r.err.find("\nvrix: " + junk + ": not a kernel image"), std::string::npos) << r.err;

    // A FIFO that nobody writes to: refused at once, not waited on.
    const std::string fifo = dir.file("fifo.img");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    r = run_vrix({"-Di", "-m", fifo}, {}, 20);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(", core = " + fifo + "): Exec format error\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\nvrix: " + fifo + ": not a regular file\n"), std::string::npos) << r.err;
}

TEST_F(WalkAccess, NameListFromAnotherImage) {
    KernelScene mem;
    mem.proc.comm = "named";
    mem.proc.cwd = 0;
    mem.open(mem.in_root(mem.ufs_vnode(VREG, mem.root_mnt, {.number = 12, .dev = 0x400}), "etc"));
    expect_listing(mem.list(), R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
named    10 root    0r  VREG    4,0        0   12 /etc
)");

    // A name list whose name cache size lies where nothing is: its symbols,
    // not the memory image's own, are the ones used.
    TempDir dir;
    ImageBuilder names;
    names.symbol("_nchash", 0x00fff000);
    names.symbol("_nchashtbl", 0x00fff100);
    std::string err;
    ASSERT_TRUE(names.write(dir.file("names.img"), &err)) << err;
    RunResult r = run_vrix({"-Di", "-k", dir.file("names.img"), "-m", mem.image_path()});
    expect_listing(r, R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
named    10 root    0r  VREG    4,0        0   12 / (/dev/ad0s1a)
)",
                   0, "vrix: WARNING: can't read name cache hash size: 0x00fff000\n");

    // A name list that cannot be opened.
    r = run_vrix({"-Di", "-k", dir.file("none.img"), "-m", mem.image_path()});
    expect_listing(r, "", 1,
                   "vrix: kvm_open (namelist=" + dir.file("none.img") +
                       ", core = " + mem.image_path() + "): No such file or directory\n");
}

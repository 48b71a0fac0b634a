// The contract of the kernel memory calls over image files.
#include "platform/kvm.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/bootfile.h"
#include "platform/image/image_builder.h"
#include "support/run.h"

namespace {

// Builds a record that is zero except for the three fields set here. The address 0x10000 + pid
// differs from one process ID to the next, so pid 99 gets 0x10063. strncpy stops after COMMLEN
// characters and adds no NUL of its own to a name that long.
kern::kinfo_proc make_proc(int pid, const char* comm) {
    kern::kinfo_proc p{};
    p.p_pid = pid;
    p.p_paddr = 0x10000 + pid;
    std::strncpy(p.p_comm, comm, kern::COMMLEN);
    return p;
}

// Googletest makes a new fixture, and so a new TempDir, for each test. Within one test, images
// written under the default name share one path, so a test that needs two at once must name them
// apart.
class KvmImage : public ::testing::Test {
protected:
    std::string write(const ImageBuilder& b, const std::string& name = "core.img") {
        std::string path = dir.file(name), err;
        EXPECT_TRUE(b.write(path, &err)) << err;
        return path;
    }
    // Uses EXPECT_TRUE because the ASSERT macros need a function returning void. A failed open
    // therefore still returns null, and each caller must assert on the result before using it. The
    // caller also owns the descriptor and closes it.
    kvm_t* open(const ImageBuilder& b) {
        kvm_t* kd = kvm_open(nullptr, write(b).c_str(), nullptr, O_RDONLY, nullptr);
        EXPECT_TRUE(kd) << kvm_open_error();
        return kd;
    }
    TempDir dir;
};

}  // namespace

TEST_F(KvmImage, ReadIsExactShortOrFails) {
    ImageBuilder b;
    kern::vnode v{};
    v.v_type = kern::VREG;
    v.v_data = 0x5000;
    b.put(0x4000, v);
    kvm_t* kd = open(b);
    ASSERT_TRUE(kd);
    kern::vnode got{};
    EXPECT_EQ(kvm_read(kd, 0x4000, &got, sizeof got), ssize_t(sizeof got));
    EXPECT_EQ(got.v_data, 0x5000u);
    char buf[16];
    // The read starts 6 bytes before the end of the vnode, so 6 of the 16 bytes asked for come
    // back.
    EXPECT_EQ(kvm_read(kd, 0x4000 + sizeof v - 6, buf, sizeof buf), 6);  // crosses the end
    EXPECT_EQ(kvm_read(kd, 0x5000, buf, sizeof buf), -1);                // a hole
    // Checked before the next failing read, which would overwrite the descriptor's one error text.
    EXPECT_STREQ(kvm_geterr(kd), "invalid address (0x5000)");
    EXPECT_EQ(kvm_read(kd, 0, buf, 4), -1);                       // null pointer
    // Cut to 32 bits this address would be 0x4000, which is readable, so the -1 depends on the
    // range check coming before the narrowing.
    EXPECT_EQ(kvm_read(kd, 0x100000000UL + 0x4000, buf, 4), -1);  // beyond 32 bits
    EXPECT_EQ(kvm_read(kd, 0x4000, buf, 0), 0);
    EXPECT_EQ(kvm_close(kd), 0);
}

TEST_F(KvmImage, NlistFillsFoundSymbolsAndCountsTheRest) {
    ImageBuilder b;
    b.symbol("_nchashtbl", 0xc0de0000);
    kvm_t* kd = open(b);
    ASSERT_TRUE(kd);
    // Zeroing supplies the null name that ends the list at nl[3], and the zero values that absent
    // entries keep, since kvm_nlist writes only the entries it finds.
    struct nlist nl[4] = {};
    nl[0].n_name = "_nchashtbl";
    // A leading part of a symbol that does exist, so a lookup matching by prefix would be caught.
    nl[1].n_name = "_nchash";  // absent
    nl[2].n_name = "";         // the empty entry before the terminator
    // The two are "_nchash" and the empty name, which counts as missing and does not end the list.
    EXPECT_EQ(kvm_nlist(kd, nl), 2);
    EXPECT_EQ(nl[0].n_value, 0xc0de0000u);
    EXPECT_EQ(nl[1].n_value, 0u);
    EXPECT_EQ(nl[2].n_value, 0u);
    EXPECT_EQ(kvm_nlist(nullptr, nl), -1);
    kvm_close(kd);
}

TEST_F(KvmImage, NamedNameListServesTheSymbols) {
    ImageBuilder memory, names;
    // The same symbol has a different value in each image, so the value found tells which image
    // served it.
    memory.symbol("_nchash", 1);
    names.symbol("_nchash", 2);
    std::string mem_path = write(memory, "mem.img"), names_path = write(names, "names.img");
    struct nlist nl[2] = {};
    nl[0].n_name = "_nchash";

    kvm_t* kd = kvm_open(names_path.c_str(), mem_path.c_str(), nullptr, O_RDONLY, nullptr);
    ASSERT_TRUE(kd) << kvm_open_error();
    EXPECT_EQ(kvm_nlist(kd, nl), 0);
    EXPECT_EQ(nl[0].n_value, 2u);
    kvm_close(kd);

    // The boot file is the default name list: the memory's own symbols serve.
    kd = kvm_open(getbootfile(), mem_path.c_str(), nullptr, O_RDONLY, nullptr);
    ASSERT_TRUE(kd) << kvm_open_error();
    EXPECT_EQ(kvm_nlist(kd, nl), 0);
    // The entry still held 2 from the first lookup, so 1 shows that it was written again.
    EXPECT_EQ(nl[0].n_value, 1u);
    kvm_close(kd);
}

TEST_F(KvmImage, GetprocsGivesTheTableOrTheStoredFailure) {
    ImageBuilder b;
    b.process(make_proc(1, "init"));
    b.process(make_proc(99, "sh"));
    kvm_t* kd = open(b);
    ASSERT_TRUE(kd);
    int n = -1;
    kern::kinfo_proc* p = kvm_getprocs(kd, KERN_PROC_ALL, 0, &n);
    ASSERT_TRUE(p);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(p[1].p_pid, 99);
    EXPECT_STREQ(p[1].p_comm, "sh");
    // An unknown request is refused before the table is read.
    EXPECT_FALSE(kvm_getprocs(kd, 7, 0, &n));
    // One process by its ID, or none.
    p = kvm_getprocs(kd, KERN_PROC_PID, 99, &n);
    ASSERT_TRUE(p);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(p[0].p_pid, 99);
    // No match still gives a non-null pointer, to the descriptor's blank record; only the count
    // tells that the table is empty.
    EXPECT_TRUE(kvm_getprocs(kd, KERN_PROC_PID, 5, &n));
    EXPECT_EQ(n, 0);
    kvm_close(kd);

    ImageBuilder empty;
    kd = open(empty);
    ASSERT_TRUE(kd);
    // Reset so that the 0 expected below can only come from the call.
    n = -1;
    EXPECT_TRUE(kvm_getprocs(kd, KERN_PROC_ALL, 0, &n));  // an empty table is not a failure
    EXPECT_EQ(n, 0);
    kvm_close(kd);

    ImageBuilder failing;
    failing.fail_process_table("process table unreadable");
    kd = open(failing);
    ASSERT_TRUE(kd);
    EXPECT_FALSE(kvm_getprocs(kd, KERN_PROC_ALL, 0, &n));
    EXPECT_STREQ(kvm_geterr(kd), "process table unreadable");
    EXPECT_FALSE(kvm_getprocs(kd, KERN_PROC_PID, 1, &n));
    EXPECT_STREQ(kvm_geterr(kd), "process table unreadable");
    kvm_close(kd);
}

TEST_F(KvmImage, OpenFailuresSetErrnoAndKeepTheReason) {
    struct Case {
        const char* file;
        const char* contents;  // null: do not create
        int flags;
        int error_number;
        const char* reason;
    };
    const Case cases[] = {
        {"missing.img", nullptr, O_RDONLY, ENOENT, "missing.img: No such file or directory"},
        {"text.img", "hello, world\n", O_RDONLY, ENOEXEC,
         "text.img: not a kernel image (bad magic)"},
        {"cut.img", "VRIXKIMG\1\0\0\0@\0\0\0", O_RDONLY, ENOEXEC, "truncated image header"},
        {"rw.img", "", O_RDWR, EINVAL, "read-only"},
    };
    for (const Case& c : cases) {
        std::string path = dir.file(c.file);
        // Streaming a C string stops at its first NUL, so cut.img gets 9 bytes: the eight letters
        // and the \1. The temporary stream closes the file at the end of the statement, before the
        // open below.
        if (c.contents) std::ofstream(path) << c.contents;
        errno = 0;
        EXPECT_FALSE(kvm_open(nullptr, path.c_str(), nullptr, c.flags, nullptr)) << c.file;
        EXPECT_EQ(errno, c.error_number) << c.file;
        // Searched for as a substring because the full reason begins with the temporary
        // directory's path.
        EXPECT_NE(std::strstr(kvm_open_error(), c.reason), nullptr) << kvm_open_error();

        char errbuf[KVM_ERRBUF_SIZE] = "";
        EXPECT_FALSE(kvm_openfiles(nullptr, path.c_str(), nullptr, c.flags, errbuf));
        EXPECT_STREQ(errbuf, kvm_open_error());
    }
    // A bad name list fails the open as well.
    ImageBuilder good;
    std::string mem = write(good);
    // Still there from the loop above, with its plain text contents.
    std::string bad_names = dir.file("text.img");
    errno = 0;
    EXPECT_FALSE(kvm_open(bad_names.c_str(), mem.c_str(), nullptr, O_RDONLY, nullptr));
    EXPECT_EQ(errno, ENOEXEC);
}

TEST(KvmLive, OpensWithoutMemoryAndListsThisProcess) {
    kvm_t* kd = kvm_open(nullptr, nullptr, nullptr, O_RDONLY, nullptr);
    ASSERT_TRUE(kd) << kvm_open_error();
    int n = 0;
    kern::kinfo_proc* p = kvm_getprocs(kd, KERN_PROC_ALL, 0, &n);
    ASSERT_TRUE(p) << kvm_geterr(kd);
    bool self = false;
    // The order of the live table is not assumed, so every record is looked at.
    for (int i = 0; i < n; ++i) self |= p[i].p_pid == getpid();
    EXPECT_TRUE(self);
    kvm_close(kd);
}

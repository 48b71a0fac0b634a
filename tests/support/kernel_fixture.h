// Kernel states for whole-program tests: processes with their descriptor
// tables, files, vnodes, file-system nodes, locks, mounts, address spaces
// and name cache entries, laid out in an ImageBuilder at addresses handed out
// from one arena (or chosen by the test), written to an image file in a
// temporary directory and listed with `vrix -m`.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/image/image_builder.h"
#include "platform/kernel_layout.h"
#include "support/run.h"

class KernelFixture {
public:
    ImageBuilder image;  // for objects a test places by hand

    // A fresh range of `len` bytes (16-byte aligned) that nothing else uses.
    kern::KAddr alloc(size_t len);
    // Places `obj` at `at`, or at a fresh address when `at` is 0, and
    // returns the address.
    template <class T>
    kern::KAddr add(const T& obj, kern::KAddr at = 0) {
        if (!at) at = alloc(sizeof obj);
        image.put(at, obj);
        return at;
    }
    // An address that no object occupies: reading it fails.
    kern::KAddr hole() { return alloc(16); }

    // A mount structure.
    kern::KAddr mount(const std::string& type, const std::string& on, const std::string& from,
                      uint32_t dev);
    // The device record behind a device reference.
    kern::KAddr specinfo(uint32_t dev);
    // A vnode over the file-system node at `data`.
    kern::KAddr vnode(uint32_t type, uint32_t tag, kern::KAddr data, kern::KAddr mount,
                      uint8_t flag = 0);

    // A UFS inode; `dev` != 0 adds a device record with that number.
    struct Ufs {
        uint32_t number = 0;
        uint64_t size = 0;
        int16_t nlink = 1;
        uint32_t dev = 0;
        uint32_t rdev = 0;
        kern::KAddr locks = 0;  // first byte-range lock
    };
    kern::KAddr inode(const Ufs& u);
    // A vnode and its UFS inode.
    kern::KAddr ufs_vnode(uint32_t type, kern::KAddr mount, const Ufs& u, uint8_t flag = 0);
    // A byte-range lock, at `at` or (0) a fresh address.
    kern::KAddr lock(int16_t flags, int16_t type, int64_t start, int64_t end, kern::KAddr owner,
                     kern::KAddr next = 0, kern::KAddr at = 0);
    // A file structure, at `at` or (0) a fresh address.
    static constexpr kern::KAddr FILE_OPS = 0xc0300000;  // a plausible operations vector
    kern::KAddr file(uint32_t flags, int16_t type, kern::KAddr data, uint64_t offset = 0,
                     int32_t count = 1, kern::KAddr ops = FILE_OPS, kern::KAddr at = 0);
    // A memory object.
    kern::KAddr vm_object(uint8_t type, kern::KAddr handle, kern::KAddr backing = 0);
    // An address space whose map has one entry per object (in order, after
    // the header entry), with the given page counts; `eflags` gives the
    // entries' flags (missing ones are 0).
    kern::KAddr vmspace(const std::vector<kern::KAddr>& objects, int32_t tsize = 0,
                        int32_t dsize = 0, int32_t ssize = 0,
                        const std::vector<uint32_t>& eflags = {});

    // A process. Descriptor slots are `files` (0 = unused slot).
    struct Proc {
        int pid = 100;
        int ppid = 1;
        int pgid = 100;
        uint32_t uid = 0;
        std::string comm = "cmd";
        uint8_t stat = kern::SRUN;
        kern::KAddr paddr = 0;  // 0: a fresh address
        kern::KAddr cwd = 0;
        kern::KAddr rtd = 0;
        kern::KAddr vmspace = 0;
        std::vector<kern::KAddr> files{};
        std::vector<uint8_t> fd_flags{};  // per-slot flag bytes; empty: no flag array
        int16_t refcnt = 1;
        int32_t nfiles = -1;          // -1: files.size()
        int32_t lastfile = -2;        // -2: the highest used slot
        bool no_filedesc = false;     // the record has a null descriptor table
        kern::KAddr filedesc_at = 0;  // nonzero: the table's address (and it is not placed)
        kern::KAddr ofiles_at = 0;    // nonzero: the open-file array's address (not placed)
        kern::KAddr fd_flags_at = 0;  // nonzero: the flag bytes' address (not placed)
    };
    // Places the descriptor table, the open-file array and the flag bytes and
    // appends the process record; returns the record.
    kern::kinfo_proc process(const Proc& p);

    // A name cache entry: `name` of `vnode` in directory `parent`.
    void name(kern::KAddr vnode, kern::KAddr parent, const std::string& name);

    // Writes the image (with the name cache) and runs `vrix -Di -m IMAGE
    // args...` (no device cache file is used), with `env` added to its
    // environment.
    RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    // The image file of the last run().
    std::string image_path() const { return dir_.file("kernel.img"); }

private:
    struct Name {
        kern::KAddr vnode, parent;
        std::string name;
    };
    void place_name_cache();

    kern::KAddr next_ = 0x00100000;
    std::vector<Name> names_;
    bool names_placed_ = false;
    TempDir dir_;
};

// A kernel with a UFS root file system on device 4,0 ("/" from
// "/dev/ad0s1a") and its root directory, and one process (PID 10, its
// current directory the root) whose descriptors a test fills.
struct KernelScene : KernelFixture {
    kern::KAddr root_mnt = mount("ufs", "/", "/dev/ad0s1a", 0x400);
    kern::KAddr root_vn = ufs_vnode(
        kern::VDIR, root_mnt, {.number = 2, .size = 512, .nlink = 3, .dev = 0x400}, kern::VROOT);
    Proc proc{.pid = 10, .pgid = 10, .comm = "cmd", .cwd = root_vn};

    // Names `vnode` `nm` in the root directory; returns the vnode.
    kern::KAddr in_root(kern::KAddr vnode, const std::string& nm) {
        name(vnode, root_vn, nm);
        return vnode;
    }
    // Opens `vnode` on the process's next descriptor.
    void open(kern::KAddr vnode, uint32_t flags = kern::KFREAD, uint64_t offset = 0) {
        proc.files.push_back(file(flags, kern::DTYPE_VNODE, vnode, offset));
    }
    // Adds the process and lists the image.
    RunResult list(const std::vector<std::string>& args = {}) {
        process(proc);
        return run(args);
    }
};

// Image listings are written as root sees them: the images' processes
// belong to root, and an ordinary user may list only his own processes.
class ImageListingTest : public ::testing::Test {
protected:
    void SetUp() override;
};

// The whole standard output, the whole standard error and the status.
void expect_listing(const RunResult& r, const std::string& out, int status = 0,
                    const std::string& err = "");

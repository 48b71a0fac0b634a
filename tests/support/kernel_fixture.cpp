#include "support/kernel_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

kern::KAddr KernelFixture::alloc(size_t len) {
    // Rounds up to 16 and adds a 16-byte gap: a length of 20 takes 32 + 16 = 48 bytes, so after
    // 0x00100000 the next object starts at 0x00100030.
    kern::KAddr a = next_;
    // A gap after every object keeps neighbours from running into each other.
    next_ += static_cast<kern::KAddr>((len + 15) / 16 * 16 + 16);
    return a;
}

kern::KAddr KernelFixture::mount(const std::string& type, const std::string& on,
                                 const std::string& from, uint32_t dev) {
    kern::mount m{};
    m.f_fsid[0] = static_cast<int32_t>(dev);
    // A name as long as its field fills it with no NUL, as the kernel's may.
    auto fill = [](char* field, size_t size, const std::string& text) {
        // The structure starts zeroed, so a name shorter than its field ends in a NUL without one
        // being copied.
        std::memcpy(field, text.data(), std::min(size, text.size()));
    };
    fill(m.f_fstypename, sizeof m.f_fstypename, type);
    fill(m.f_mntonname, sizeof m.f_mntonname, on);
    fill(m.f_mntfromname, sizeof m.f_mntfromname, from);
    return add(m);
}

kern::KAddr KernelFixture::specinfo(uint32_t dev) {
    kern::specinfo s{};
    s.si_udev = dev;
    return add(s);
}

kern::KAddr KernelFixture::vnode(uint32_t type, uint32_t tag, kern::KAddr data, kern::KAddr mount,
                                 uint8_t flag) {
    kern::vnode v{};
    v.v_flag = flag;
    v.v_usecount = 1;
    v.v_mount = mount;
    v.v_type = type;
    v.v_tag = tag;
    v.v_data = data;
    return add(v);
}

kern::KAddr KernelFixture::inode(const Ufs& u) {
    kern::inode i{};
    // A zero device number leaves a null device pointer, rather than pointing at a record for
    // device 0.
    i.i_dev = u.dev ? specinfo(u.dev) : 0;
    i.i_number = u.number;
    i.i_lockf = u.locks;
    i.i_nlink = u.nlink;
    i.i_size = u.size;
    i.i_rdev = u.rdev;
    return add(i);
}

kern::KAddr KernelFixture::ufs_vnode(uint32_t type, kern::KAddr mount, const Ufs& u, uint8_t flag) {
    return vnode(type, kern::VT_UFS, inode(u), mount, flag);
}

// A chosen `at` lets other objects refer to this lock before it is placed, which a chain that
// loops back on itself needs.
kern::KAddr KernelFixture::lock(int16_t flags, int16_t type, int64_t start, int64_t end,
                                kern::KAddr owner, kern::KAddr next, kern::KAddr at) {
    kern::lockf l{};
    l.lf_flags = flags;
    l.lf_type = type;
    l.lf_start = start;
    l.lf_end = end;
    l.lf_id = owner;
    l.lf_next = next;
    return add(l, at);
}

kern::KAddr KernelFixture::file(uint32_t flags, int16_t type, kern::KAddr data, uint64_t offset,
                                int32_t count, kern::KAddr ops, kern::KAddr at) {
    kern::file f{};
    f.f_flag = flags;
    f.f_type = type;
    f.f_ops = ops;
    f.f_count = count;
    f.f_data = data;
    f.f_offset = offset;
    return add(f, at);
}

kern::KAddr KernelFixture::vm_object(uint8_t type, kern::KAddr handle, kern::KAddr backing) {
    kern::vm_object o{};
    o.type = type;
    o.handle = handle;
    o.backing_object = backing;
    return add(o);
}

kern::KAddr KernelFixture::vmspace(const std::vector<kern::KAddr>& objects, int32_t tsize,
                                   int32_t dsize, int32_t ssize,
                                   const std::vector<uint32_t>& eflags) {
    // All addresses are handed out before any entry is filled, since each entry stores both of its
    // neighbours. Two objects give header, entry 0, entry 1 and back to the header, with a count
    // of 3.
    kern::KAddr space = alloc(sizeof(kern::vmspace));
    std::vector<kern::KAddr> entries;
    for (size_t i = 0; i < objects.size(); i++)
        entries.push_back(alloc(sizeof(kern::vm_map_entry)));
    // The chain is circular through the header entry, whose address is the
    // address space's own.
    for (size_t i = 0; i < entries.size(); i++) {
        kern::vm_map_entry e{};
        e.prev = i ? entries[i - 1] : space;
        e.next = i + 1 < entries.size() ? entries[i + 1] : space;
        e.object = objects[i];
        e.eflags = i < eflags.size() ? eflags[i] : 0;
        image.put(entries[i], e);
    }
    kern::vmspace vm{};
    // Without objects the header links to itself in both directions and the count is 1.
    vm.vm_map_header.next = entries.empty() ? space : entries[0];
    vm.vm_map_header.prev = entries.empty() ? space : entries.back();
    // The walk visits the header and then one entry fewer than the count.
    vm.vm_map_nentries = static_cast<int32_t>(entries.size() + 1);
    vm.vm_tsize = tsize;
    vm.vm_dsize = dsize;
    vm.vm_ssize = ssize;
    image.put(space, vm);
    return space;
}

kern::kinfo_proc KernelFixture::process(const Proc& p) {
    kern::kinfo_proc k{};
    // A fresh address is reserved without placing anything there.
    k.p_paddr = p.paddr ? p.paddr : alloc(64);
    k.p_vmspace = p.vmspace;
    k.p_pid = p.pid;
    k.p_ppid = p.ppid;
    k.p_pgid = p.pgid;
    k.p_ruid = p.uid;
    k.p_uid = p.uid;
    k.p_stat = p.stat;
    // A name of COMMLEN + 1 characters fills the field with no NUL.
    std::memcpy(k.p_comm, p.comm.data(), std::min(p.comm.size(), sizeof k.p_comm));

    // Skipping this block leaves p_fd null from the zeroed record. Inside it, the arrays are
    // placed before the table, because the table is copied into the image with their addresses
    // already in it.
    if (!p.no_filedesc) {
        kern::filedesc fd{};
        fd.fd_cdir = p.cwd;
        fd.fd_rdir = p.rtd;
        fd.fd_refcnt = p.refcnt;
        // By default, files {a, 0, b, 0} give 4 slots and a last descriptor of 2. The overrides
        // let a test make the table disagree with its array.
        fd.fd_nfiles = p.nfiles >= 0 ? p.nfiles : static_cast<int32_t>(p.files.size());
        // The highest descriptor in use; 0 for a table without any, as the
        // walk takes -1 for one above the slot count.
        int32_t last = 0;
        for (size_t i = 0; i < p.files.size(); i++)
            if (p.files[i]) last = static_cast<int32_t>(i);
        // The marker for "not set" is -2 so that a test can still ask for -1 itself.
        fd.fd_lastfile = p.lastfile != -2 ? p.lastfile : last;
        if (p.ofiles_at) {
            fd.fd_ofiles = p.ofiles_at;
        } else if (!p.files.empty()) {
            // The elements are copied just as they lie in the vector, which relies on KAddr being
            // 4 bytes wide.
            fd.fd_ofiles = alloc(p.files.size() * 4);
            image.place(fd.fd_ofiles, p.files.data(), p.files.size() * 4);
        }
        if (p.fd_flags_at) {
            fd.fd_ofileflags = p.fd_flags_at;
        } else if (!p.fd_flags.empty()) {
            fd.fd_ofileflags = alloc(p.fd_flags.size());
            image.place(fd.fd_ofileflags, p.fd_flags.data(), p.fd_flags.size());
        }
        // With an address chosen by the test, the table filled in above is dropped, though its
        // arrays may already have been placed.
        if (p.filedesc_at) {
            k.p_fd = p.filedesc_at;
        } else {
            k.p_fd = add(fd);
        }
    }
    image.process(k);
    return k;
}

void KernelFixture::name(kern::KAddr vnode, kern::KAddr parent, const std::string& name) {
    names_.push_back({vnode, parent, name});
}

void KernelFixture::place_name_cache() {
    // The table is built once, on the first run(), so names have to be queued before then; later
    // ones do not reach the image.
    if (names_placed_) return;
    names_placed_ = true;
    // A kernel always has some name cache: one entry for a vnode that no
    // file uses keeps an image without names free of name cache warnings.
    if (names_.empty()) names_.push_back({hole(), 0, "unused"});
    // One bucket per entry keeps every chain at one entry.
    const uint32_t buckets = static_cast<uint32_t>(names_.size());
    std::vector<kern::KAddr> heads;
    for (const Name& n : names_) {
        // The structure holds the first NC_NAME_INLINE characters and the rest follow directly
        // after them. A name 5 characters longer than that needs 5 extra bytes.
        const size_t extra =
            n.name.size() > kern::NC_NAME_INLINE ? n.name.size() - kern::NC_NAME_INLINE : 0;
        kern::KAddr at = alloc(sizeof(kern::namecache) + extra);
        kern::namecache nc{};
        nc.nc_dvp = n.parent;
        nc.nc_vp = n.vnode;
        // The length field has 8 bits, so names must be at most 255 bytes: 256 would be stored as
        // 0.
        nc.nc_nlen = static_cast<uint8_t>(n.name.size());
        std::memcpy(nc.nc_name, n.name.data(), std::min(n.name.size(), kern::NC_NAME_INLINE));
        image.put(at, nc);
        // Written after the structure, so that any padding at the structure's end cannot overwrite
        // the start of the tail.
        if (extra)
            image.place(at + kern::NC_NAME_OFFSET + kern::NC_NAME_INLINE,
                        n.name.data() + kern::NC_NAME_INLINE, extra);
        heads.push_back(at);
    }
    // Entry i heads bucket i whatever its name would hash to, which suits a reader that goes
    // through the whole table.
    kern::KAddr table = alloc(heads.size() * 4);
    image.place(table, heads.data(), heads.size() * 4);
    // The symbols give the addresses of variables, not their values: one word holds the bucket
    // count, the other a pointer to the table.
    kern::KAddr size_word = alloc(4), table_word = alloc(4);
    image.put_u32(size_word, buckets);
    image.put_u32(table_word, table);
    image.symbol("_nchash", size_word);
    image.symbol("_nchashtbl", table_word);
}

RunResult KernelFixture::run(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
    place_name_cache();
    std::string err;
    if (!image.write(image_path(), &err)) throw std::runtime_error("image write: " + err);
    // -Di: the device table comes from /dev alone; no cache file is read or
    // written in the user's home directory.
    std::vector<std::string> argv = {"-Di", "-m", image_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_vrix(argv, env);
}

// The skip also returns from SetUp, and the test body is then not run.
void ImageListingTest::SetUp() {
    if (geteuid() != 0) GTEST_SKIP() << "image listings are written for the root user";
}

// These checks do not stop at the first mismatch, so one failure shows output, errors and status
// together.
void expect_listing(const RunResult& r, const std::string& out, int status,
                    const std::string& err) {
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, status);
}

// The live source's objects read back through the source interface, for a
// helper process that holds known files, checked against stat and /proc.
#include "platform/live/live_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "live_holder.h"
#include "platform/bpf/bpf_source.h"
#include "platform/devnum.h"
#include "support/run.h"

using kern::KAddr;

namespace {

// A short read is recorded as a non-fatal failure and the test goes on. What comes back is then a
// zeroed T with at most part of it filled, so a link that was not filled in reads as 0 and ends
// the chain walks below.
template <class T>
T get(LiveSource& s, KAddr a) {
    T t{};
    EXPECT_EQ(s.read(a, &t, sizeof t), sizeof t) << std::hex << a;
    return t;
}

// The name cache as the listing would load it: vnode -> (parent, name).
std::map<KAddr, std::pair<KAddr, std::string>> load_names(LiveSource& s) {
    std::map<KAddr, std::pair<KAddr, std::string>> names;
    // The symbols give the addresses of two kernel variables, not their values, so each has to be
    // read once more: one yields the number of buckets, the other the address of the table itself.
    KAddr size_addr = 0, table_addr = 0;
    EXPECT_TRUE(s.symbol("_nchash", &size_addr));
    EXPECT_TRUE(s.symbol("_nchashtbl", &table_addr));
    uint32_t buckets = get<uint32_t>(s, size_addr);
    KAddr table = get<uint32_t>(s, table_addr);
    EXPECT_GT(buckets, 0u);
    std::vector<uint32_t> heads(buckets);
    // The table is an array of 32-bit chain heads, hence four bytes a bucket.
    EXPECT_EQ(s.read(table, heads.data(), buckets * 4), buckets * 4);
    for (uint32_t head : heads) {
        // An empty bucket has head 0 and is passed over. A chain ends at the entry whose
        // nc_hash_next is 0.
        for (KAddr e = head; e;) {
            auto nc = get<kern::namecache>(s, e);
            // The characters are read apart from the fixed structure, from NC_NAME_OFFSET past the
            // entry's own address. Their number comes from nc_nlen, so no terminator is looked
            // for.
            std::string name(nc.nc_nlen, '\0');
            EXPECT_EQ(s.read(e + kern::NC_NAME_OFFSET, name.data(), name.size()), name.size());
            // The map holds one name for a vnode, and the assignment below would silently replace
            // an earlier one. The count has to be checked before it.
            EXPECT_EQ(names.count(nc.nc_vp), 0u) << "two names for one vnode";
            names[nc.nc_vp] = {nc.nc_dvp, name};
            e = nc.nc_hash_next;
        }
    }
    return names;
}

// The full path of a vnode: its name-cache path joined to its mount point,
// as the NAME column builds it; "" when the cache does not reach the root.
std::string path_of(LiveSource& s, const std::map<KAddr, std::pair<KAddr, std::string>>& names,
                    KAddr vnode) {
    auto v = get<kern::vnode>(s, vnode);
    // The mount is taken from the vnode asked about, not from the directories met on the way up.
    // This is what lets one file seen through two mounts get two paths.
    auto m = get<kern::mount>(s, v.v_mount);
    std::string mount_point = m.f_mntonname;
    std::string path;
    KAddr at = vnode;
    // The walk goes from the file up through its parents. The limit of 100 steps ends it when the
    // parent links form a loop, and the result is then the empty string.
    for (int depth = 0; depth < 100; ++depth) {
        auto cur = get<kern::vnode>(s, at);
        // VROOT marks the root directory of a mount, where the cached names stop and the mount
        // point takes over. It is tested before the cache lookup, as a root needs no entry of its
        // own.
        if (cur.v_flag & kern::VROOT) {
            // On the root file system the collected path already starts with a slash, so adding
            // the mount point would double it: "/etc" would become "//etc". An empty path here
            // means the vnode is the root directory itself.
            if (mount_point == "/") return path.empty() ? "/" : path;
            return mount_point + path;
        }
        auto it = names.find(at);
        if (it == names.end()) return "";
        // Names are met from the last component to the first, so each goes in front. For a/bb
        // below a mount root, path is "/bb" after the first step and "/a/bb" after the second.
        path = "/" + it->second.second + path;
        at = it->second.first;
    }
    return "";
}

// The result points into `procs` and is valid only until that vector is filled again. Null means
// that the snapshot has no such process.
const kern::kinfo_proc* find_proc(const std::vector<kern::kinfo_proc>& procs, int pid) {
    for (const auto& k : procs)
        if (k.p_pid == pid) return &k;
    return nullptr;
}

// The fields of a kernel lock that the lock test compares. An end of -1 stands for a lock without
// an upper bound, and `id` is the owner's address, whose kind depends on `flags`.
struct Lock {
    int16_t flags, type;
    int64_t start, end;
    KAddr id;
};

// Follows the lock chain of a vnode's inode. A vnode of another kind gives an empty list, because
// its v_data does not point to an inode: for a procfs vnode it is a pfsnode.
std::vector<Lock> locks_of(LiveSource& s, KAddr vnode) {
    std::vector<Lock> out;
    auto v = get<kern::vnode>(s, vnode);
    if (v.v_tag != kern::VT_UFS) return out;
    auto ip = get<kern::inode>(s, v.v_data);
    // The size limit ends the walk if the chain loops, so that a bad chain shows up as a wrong
    // count and not as a hang.
    for (KAddr l = ip.i_lockf; l && out.size() < 100;) {
        auto lf = get<kern::lockf>(s, l);
        out.push_back({lf.lf_flags, lf.lf_type, lf.lf_start, lf.lf_end, lf.lf_id});
        l = lf.lf_next;
    }
    return out;
}

// A process's descriptor table and the file structures in it.
struct Table {
    kern::filedesc fdt{};
    // Indexed by descriptor number, with 0 in a slot that has no open file.
    std::vector<KAddr> files;
    // Parallel to `files`. These flags belong to the descriptor, not to the file structure, so two
    // descriptors of one file can differ in them.
    std::vector<uint8_t> flags;
};

// Reads the table header first, since it holds the slot count and the addresses of the two arrays.
// Tests that index the result by descriptor rely on the slot count covering it.
Table read_table(LiveSource& s, const kern::kinfo_proc& k) {
    Table t;
    t.fdt = get<kern::filedesc>(s, k.p_fd);
    // A negative count is taken as 0, as a cast to size_t would turn it into a huge size.
    t.files.resize(size_t(std::max(t.fdt.fd_nfiles, 0)));
    t.flags.resize(t.files.size());
    if (!t.files.empty()) {
        // File addresses are 32 bits wide in the table, so n slots take 4n bytes, while the flags
        // take one byte each.
        EXPECT_EQ(s.read(t.fdt.fd_ofiles, t.files.data(), t.files.size() * 4), t.files.size() * 4);
        EXPECT_EQ(s.read(t.fdt.fd_ofileflags, t.flags.data(), t.flags.size()), t.flags.size());
    }
    return t;
}

// Starts a helper process and takes a snapshot of the processes that includes it. The tests then
// follow addresses from kp_, the helper's record, to its descriptors, vnodes, locks and mappings.
class LiveSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The helper has to be running before the snapshot is taken, or its process ID would not
        // be found in it.
        holder_ = std::make_unique<LiveHolder>(tmp_.path());
        ASSERT_TRUE(holder_->ok());
        ASSERT_TRUE(src_.processes(&procs_));
        const kern::kinfo_proc* k = find_proc(procs_, holder_->pid());
        ASSERT_NE(k, nullptr);
        // A copy, so that the record stays usable when a test fills procs_ again.
        kp_ = *k;
    }
    KAddr file_of(const std::string& name) {
        int fd = holder_->fd(name);
        EXPECT_GE(fd, 0) << name;
        Table t = read_table(src_, kp_);
        // A name the helper does not know gives -1, which becomes the largest size_t and so fails
        // the bound. The result is 0 then, as for a descriptor past the end of the table.
        return size_t(fd) < t.files.size() ? t.files[size_t(fd)] : 0;
    }

    // Declared before the helper, so it is destroyed after it: the directory is still there while
    // the helper runs in it.
    TempDir tmp_;
    std::unique_ptr<LiveHolder> holder_;
    LiveSource src_;
    std::vector<kern::kinfo_proc> procs_;
    kern::kinfo_proc kp_{};
};

}  // namespace

TEST_F(LiveSourceTest, FileStructuresCarryModeOffsetTypeAndSharing) {
    Table t = read_table(src_, kp_);
    EXPECT_EQ(t.fdt.fd_refcnt, 1);
    // The highest descriptor the helper reports fixes the table's size. Slots count from 0, so a
    // highest descriptor of 14 means fd_lastfile 14 and fd_nfiles 15.
    int highest = 0;
    for (const auto& [name, fd] : holder_->fds()) highest = std::max(highest, fd);
    EXPECT_EQ(t.fdt.fd_lastfile, highest);
    EXPECT_EQ(t.fdt.fd_nfiles, highest + 1);

    // Linux kinds are expected under their nearest kernel type here: an epoll descriptor as a
    // kqueue, and an eventfd as a vnode, which a later test shows to be of type VNON.
    const struct {
        const char* name;
        int16_t type;
        uint32_t flags;  // of KFREAD, KFWRITE, KFNONBLOCK, KFAPPEND
        uint64_t offset;
    } cases[] = {
        {"ro", kern::DTYPE_VNODE, kern::KFREAD, 0},
        {"wo", kern::DTYPE_VNODE, kern::KFWRITE | kern::KFAPPEND, 6},
        {"rw", kern::DTYPE_VNODE, kern::KFREAD | kern::KFWRITE, 1234},
        {"dir", kern::DTYPE_VNODE, kern::KFREAD, 0},
        {"null", kern::DTYPE_VNODE, kern::KFREAD | kern::KFWRITE, 0},
        {"fifo", kern::DTYPE_VNODE, kern::KFREAD | kern::KFWRITE | kern::KFNONBLOCK, 0},
        {"pipe_r", kern::DTYPE_PIPE, kern::KFREAD, 0},
        {"pipe_w", kern::DTYPE_PIPE, kern::KFWRITE, 0},
        {"epoll", kern::DTYPE_KQUEUE, kern::KFREAD | kern::KFWRITE, 0},
        {"eventfd", kern::DTYPE_VNODE, kern::KFREAD | kern::KFWRITE, 0},
        {"cloexec", kern::DTYPE_VNODE, kern::KFREAD | kern::KFNONBLOCK, 0},
    };
    // Bits outside these four are masked off before the comparison. KFHASLOCK is one of them and
    // has its own check in the lock test.
    const uint32_t shown = kern::KFREAD | kern::KFWRITE | kern::KFNONBLOCK | kern::KFAPPEND;
    for (const auto& c : cases) {
        int fd = holder_->fd(c.name);
        ASSERT_GE(fd, 0) << c.name;
        auto f = get<kern::file>(src_, t.files[size_t(fd)]);
        EXPECT_EQ(f.f_type, c.type) << c.name;
        EXPECT_EQ(f.f_flag & shown, c.flags) << c.name;
        EXPECT_EQ(f.f_offset, c.offset) << c.name;
        EXPECT_NE(f.f_ops, 0u) << c.name;
        // Close-on-exec is looked for in the descriptor flags, not in f_flag, since it belongs to
        // the descriptor.
        EXPECT_EQ(t.flags[size_t(fd)], std::string(c.name) == "cloexec" ? kern::UF_EXCLOSE : 0)
            << c.name;
    }
    // dup() shares the open file description: one file structure, count 2.
    KAddr rw = t.files[size_t(holder_->fd("rw"))];
    EXPECT_EQ(t.files[size_t(holder_->fd("dup_rw"))], rw);
    EXPECT_EQ(get<kern::file>(src_, rw).f_count, 2);
    EXPECT_EQ(get<kern::file>(src_, t.files[size_t(holder_->fd("ro"))]).f_count, 1);
    // The mapping's descriptor was closed: no slot holds it.
    for (size_t i = 0; i < t.files.size(); ++i) {
        bool reported = false;
        for (const auto& [name, fd] : holder_->fds()) reported |= size_t(fd) == i;
        // Descriptors 0 to 2 are left out, as a process normally inherits them and the helper need
        // not report them. Above those, a slot the helper did not report must be empty.
        if (!reported && i > 2) EXPECT_EQ(t.files[i], 0u) << i;
    }
}

TEST_F(LiveSourceTest, VnodesMatchStat) {
    read_table(src_, kp_);  // the walk reads the table before it loads the name cache
    auto names = load_names(src_);
    // Covers regular files, a directory, a character device and a fifo, and with "deleted" a file
    // that has no name any more but is still open.
    for (const char* name : {"ro", "wo", "rw", "dir", "null", "fifo", "cloexec", "deleted"}) {
        int fd = holder_->fd(name);
        struct stat st {};
        // stat on this link reaches the file that is open, not whatever its old path names now, so
        // it works for the deleted file too.
        std::string link = "/proc/" + std::to_string(holder_->pid()) + "/fd/" + std::to_string(fd);
        ASSERT_EQ(stat(link.c_str(), &st), 0) << name;
        auto f = get<kern::file>(src_, file_of(name));
        auto v = get<kern::vnode>(src_, f.f_data);
        EXPECT_EQ(v.v_type, vnode_type_of_mode(st.st_mode)) << name;
        // Fatal, because v_data is read as an inode next, which holds for this tag only.
        ASSERT_EQ(v.v_tag, uint32_t(kern::VT_UFS)) << name;
        auto ip = get<kern::inode>(src_, v.v_data);
        // The inode has narrower fields than struct stat, so the expected values are cut to the
        // same width: 32 bits for the number, 16 for the link count.
        EXPECT_EQ(ip.i_number, uint32_t(st.st_ino)) << name;
        EXPECT_EQ(ip.i_nlink, int16_t(st.st_nlink)) << name;
        // Sizes are compared for regular files alone; for the other kinds the test makes no claim
        // about i_size.
        if (S_ISREG(st.st_mode)) EXPECT_EQ(ip.i_size, uint64_t(st.st_size)) << name;
        // i_dev is the address of a specinfo that holds the device number, while i_rdev below is
        // the number itself. Both use the kernel's own packing, so the Linux number is converted
        // first.
        EXPECT_EQ(get<kern::specinfo>(src_, ip.i_dev).si_udev, linux_dev_to_kdev(st.st_dev))
            << name;
        if (S_ISCHR(st.st_mode)) EXPECT_EQ(ip.i_rdev, linux_dev_to_kdev(st.st_rdev)) << name;
        // NAME: the path /proc gives, except for the deleted file, which has
        // no name cache entry.
        std::string expect = std::string(name) == "deleted" ? "" : [&] {
            // readlink adds no terminator, so the string is built from the returned length. A
            // failed call returns -1 and gives an empty string.
            char buf[4096];
            ssize_t n = readlink(link.c_str(), buf, sizeof buf);
            return std::string(buf, size_t(n > 0 ? n : 0));
        }();
        EXPECT_EQ(path_of(src_, names, f.f_data), expect) << name;
        // Unlinked but still open: the inode remains, with no link left.
        if (std::string(name) == "deleted") EXPECT_EQ(ip.i_nlink, 0);
    }
    // Current and root directories.
    Table t = read_table(src_, kp_);
    // The current directory goes through the same name cache as the files, and the root directory
    // takes the short way out of path_of, with no name collected.
    EXPECT_EQ(path_of(src_, names, t.fdt.fd_cdir), tmp_.path());
    EXPECT_EQ(path_of(src_, names, t.fdt.fd_rdir), "/");
    // The directory opened as a descriptor is the current directory's vnode.
    EXPECT_EQ(get<kern::file>(src_, file_of("dir")).f_data, t.fdt.fd_cdir);
}

TEST_F(LiveSourceTest, PipesKqueuesAndAnonymousInodes) {
    // For a pipe, f_data leads to a pipe structure and not to a vnode. The two ends are separate
    // structures that point at each other.
    KAddr r = get<kern::file>(src_, file_of("pipe_r")).f_data;
    KAddr w = get<kern::file>(src_, file_of("pipe_w")).f_data;
    ASSERT_NE(r, 0u);
    ASSERT_NE(w, 0u);
    EXPECT_NE(r, w);
    EXPECT_EQ(get<kern::pipe>(src_, r).pipe_peer, w);
    EXPECT_EQ(get<kern::pipe>(src_, w).pipe_peer, r);

    auto kq = get<kern::kqueue>(src_, get<kern::file>(src_, file_of("epoll")).f_data);
    EXPECT_EQ(kq.kq_count, 3);

    auto v = get<kern::vnode>(src_, get<kern::file>(src_, file_of("eventfd")).f_data);
    // An anonymous inode has no file behind it, so the vnode has no type and no inode. What it is
    // can be told from its mount's names alone.
    EXPECT_EQ(v.v_type, uint32_t(kern::VNON));
    EXPECT_EQ(v.v_data, 0u);
    auto m = get<kern::mount>(src_, v.v_mount);
    EXPECT_STREQ(m.f_mntonname, "[eventfd]");
    EXPECT_STREQ(m.f_mntfromname, "anon_inode");
}

TEST_F(LiveSourceTest, LocksByOwnerKind) {
    // A flock or open file description lock belongs to the file structure, so its owner is that
    // structure's address. A POSIX lock belongs to the process, so p_paddr is expected instead.
    KAddr fl = file_of("flock"), ofd = file_of("ofd");
    const struct {
        const char* name;
        Lock want;
    } cases[] = {
        {"flock", {kern::LF_FLOCK, kern::LF_WRLCK, 0, -1, fl}},
        {"posixw", {kern::LF_POSIX, kern::LF_WRLCK, 0, -1, kp_.p_paddr}},
        {"posixr", {kern::LF_POSIX, kern::LF_RDLCK, 100, 199, kp_.p_paddr}},
        {"ofd", {kern::LF_FLOCK, kern::LF_RDLCK, 5, -1, ofd}},
    };
    for (const auto& c : cases) {
        auto f = get<kern::file>(src_, file_of(c.name));
        std::vector<Lock> locks = locks_of(src_, f.f_data);
        // Fatal, since the lines below index the first lock.
        ASSERT_EQ(locks.size(), 1u) << c.name;
        EXPECT_EQ(locks[0].flags, c.want.flags) << c.name;
        EXPECT_EQ(locks[0].type, c.want.type) << c.name;
        EXPECT_EQ(locks[0].start, c.want.start) << c.name;
        EXPECT_EQ(locks[0].end, c.want.end) << c.name;
        EXPECT_EQ(locks[0].id, c.want.id) << c.name;
        // The flag marks a file structure that itself owns a lock. It must be clear for the two
        // POSIX locks, although their files are locked as well.
        EXPECT_EQ((f.f_flag & kern::KFHASLOCK) != 0, c.want.flags == kern::LF_FLOCK) << c.name;
    }
    // A file that nobody locked has an empty chain.
    EXPECT_TRUE(locks_of(src_, get<kern::file>(src_, file_of("ro")).f_data).empty());
}

TEST_F(LiveSourceTest, AddressSpaceHoldsMappedFiles) {
    auto vs = get<kern::vmspace>(src_, kp_.p_vmspace);
    auto names = load_names(src_);
    std::set<std::string> mapped;
    // The map's header is an entry embedded in the vmspace, and the walk starts from its next
    // link.
    kern::vm_map_entry e = vs.vm_map_header;
    // The count includes the header, hence the start at 1: with vm_map_nentries at 5, four entries
    // are read.
    for (int i = 1; i < vs.vm_map_nentries; ++i) {
        e = get<kern::vm_map_entry>(src_, e.next);
        auto o = get<kern::vm_object>(src_, e.object);
        // A vnode object's handle is the address of the mapped file's vnode, which is what path_of
        // needs. An object of another type would have no such handle.
        EXPECT_EQ(o.type, kern::OBJT_VNODE);
        mapped.insert(path_of(src_, names, o.handle));
    }
    // The last entry links back to the header, and the header lies at the start of the vmspace, so
    // the two have the same address.
    EXPECT_EQ(e.next, kp_.p_vmspace) << "the chain ends at the header";
    EXPECT_TRUE(mapped.count(tmp_.file("mapped.bin")));
    EXPECT_TRUE(mapped.count(helper_path("live_holder")));
    // Page counts, unsigned (a sanitizer build's reservations pass 2^31 pages).
    EXPECT_GT(uint64_t{uint32_t(vs.vm_tsize)} + uint32_t(vs.vm_dsize) + uint32_t(vs.vm_ssize), 0u);
}

TEST_F(LiveSourceTest, DescriptorsAreReadAtFirstUseAndVnodesKeepTheirAddress) {
    // A file opened after the snapshot but before its descriptor table is
    // first read is in the table.
    int late = holder_->open_now(tmp_.file("ro.txt"));
    // The setup took the process snapshot but read no descriptor table, so the read below is the
    // first one and comes after this open.
    ASSERT_GE(late, 0);
    Table t = read_table(src_, kp_);
    ASSERT_LT(size_t(late), t.files.size());
    // The file was opened twice, giving two descriptors with separate open calls. Their file
    // structures must still lead to the same vnode.
    KAddr late_vnode = get<kern::file>(src_, t.files[size_t(late)]).f_data;
    KAddr ro_vnode = get<kern::file>(src_, t.files[size_t(holder_->fd("ro"))]).f_data;
    EXPECT_EQ(late_vnode, ro_vnode) << "one vnode per file";
    KAddr mount = get<kern::vnode>(src_, ro_vnode).v_mount;

    // The next snapshot keeps vnode and mount addresses.
    ASSERT_TRUE(src_.processes(&procs_));
    // procs_ was filled again, so the helper has to be looked up anew. Its new record is also what
    // leads to the new snapshot's table.
    const kern::kinfo_proc* k = find_proc(procs_, holder_->pid());
    ASSERT_NE(k, nullptr);
    Table t2 = read_table(src_, *k);
    KAddr again = get<kern::file>(src_, t2.files[size_t(holder_->fd("ro"))]).f_data;
    EXPECT_EQ(again, ro_vnode);
    EXPECT_EQ(get<kern::vnode>(src_, again).v_mount, mount);
}

TEST_F(LiveSourceTest, VanishedProcessGivesAnEmptyTable) {
    holder_->end();
    // kp_ still holds addresses from the snapshot taken while the helper ran. They stay readable
    // after it is gone, and a reference count of 0 tells that there is no table.
    auto fdt = get<kern::filedesc>(src_, kp_.p_fd);
    EXPECT_EQ(fdt.fd_refcnt, 0);
    auto vs = get<kern::vmspace>(src_, kp_.p_vmspace);
    // At most the header is counted, so a walk that starts at 1 reads no entry.
    EXPECT_LE(vs.vm_map_nentries, 1);
}

TEST_F(LiveSourceTest, LongNamesDeepPathsAndProcFiles) {
    std::string deep = tmp_.file("a/bb/ccc");
    ASSERT_EQ(system(("mkdir -p " + deep).c_str()), 0);
    // The last component has 44 characters, 40 plus ".txt", and lies under three new directories,
    // so the path takes several steps through the cache.
    std::string long_name = deep + "/" + std::string(40, 'n') + ".txt";
    std::ofstream(long_name) << "x";
    int fd_long = holder_->open_now(long_name);
    // /proc/self is resolved in the process that opens it, so this is the helper's own status
    // file. The process ID check below depends on that.
    int fd_status = holder_->open_now("/proc/self/status");
    int fd_meminfo = holder_->open_now("/proc/meminfo");
    ASSERT_GE(fd_long, 0);
    ASSERT_GE(fd_status, 0);
    ASSERT_GE(fd_meminfo, 0);
    // Read after the three opens, so that the first read of the table includes them.
    Table t = read_table(src_, kp_);
    auto names = load_names(src_);
    EXPECT_EQ(path_of(src_, names, get<kern::file>(src_, t.files[size_t(fd_long)]).f_data),
              long_name);

    bool proc_mounted = false;
    std::ifstream mi("/proc/self/mountinfo");
    // In a mountinfo line the mount point stands between spaces and the file system type follows "
    // - ", so both patterns must be on the same line.
    for (std::string line; std::getline(mi, line);)
        proc_mounted |=
            line.find(" /proc ") != std::string::npos && line.find(" - proc ") != std::string::npos;
    // Skips the checks on proc files alone; those on the long name have already run.
    if (!proc_mounted) GTEST_SKIP() << "no proc mount on /proc";
    auto vs = get<kern::vnode>(src_, get<kern::file>(src_, t.files[size_t(fd_status)]).f_data);
    ASSERT_EQ(vs.v_tag, uint32_t(kern::VT_PROCFS));
    auto pn = get<kern::pfsnode>(src_, vs.v_data);
    EXPECT_EQ(pn.pfs_type, uint32_t(kern::Pstatus));
    EXPECT_EQ(pn.pfs_pid, holder_->pid());
    EXPECT_STREQ(get<kern::mount>(src_, vs.v_mount).f_fstypename, "procfs");
    // A proc file without a procfs counterpart is named by its path.
    KAddr vm = get<kern::file>(src_, t.files[size_t(fd_meminfo)]).f_data;
    // Although it lies on the proc mount, this file gets the tag of an ordinary file, so a name
    // can be built for it through the cache.
    EXPECT_EQ(get<kern::vnode>(src_, vm).v_tag, uint32_t(kern::VT_UFS));
    EXPECT_EQ(path_of(src_, names, vm), "/proc/meminfo");
}

TEST_F(LiveSourceTest, TmpfsAndBindMountsAreNamedByTheirOwnMountPoint) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    std::string tmpfs = tmp_.file("tmpfs"), src = tmp_.file("bindsrc"), bind = tmp_.file("bind");
    for (const auto& d : {tmpfs, src, bind}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // Root alone may not be enough, for instance inside a container, so a refused first mount
    // skips the test. Once it has worked, a failing bind mount counts as an error.
    if (mount("vrixlt", tmpfs.c_str(), "tmpfs", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount tmpfs here";
    ASSERT_EQ(mount(src.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0);
    // Written after the mount, so that the file lands in the tmpfs and not in the directory
    // beneath it.
    std::ofstream(tmpfs + "/t.txt") << "t";
    std::ofstream(src + "/b.txt") << "b";
    int fd_t = holder_->open_now(tmpfs + "/t.txt");
    int fd_src = holder_->open_now(src + "/b.txt");
    int fd_bind = holder_->open_now(bind + "/b.txt");
    Table t = read_table(src_, kp_);
    auto names = load_names(src_);
    auto vnode_at = [&](int fd) { return get<kern::file>(src_, t.files[size_t(fd)]).f_data; };
    EXPECT_EQ(path_of(src_, names, vnode_at(fd_t)), tmpfs + "/t.txt");
    EXPECT_STREQ(
        get<kern::mount>(src_, get<kern::vnode>(src_, vnode_at(fd_t)).v_mount).f_fstypename,
        "tmpfs");
    // The same file is opened through both directories. It gets one vnode for each mount, and so a
    // path through each, while the inode behind them is shared.
    EXPECT_EQ(path_of(src_, names, vnode_at(fd_src)), src + "/b.txt");
    EXPECT_EQ(path_of(src_, names, vnode_at(fd_bind)), bind + "/b.txt");
    // Both views share the inode.
    EXPECT_EQ(get<kern::vnode>(src_, vnode_at(fd_src)).v_data,
              get<kern::vnode>(src_, vnode_at(fd_bind)).v_data);
    // The helper goes first, so that its open files no longer use the mounts. They are then
    // detached before the fixture removes the directory.
    holder_->end();
    umount2(bind.c_str(), MNT_DETACH);
    umount2(tmpfs.c_str(), MNT_DETACH);
}

// Takes over `facts`; a null pointer leaves the source to read from /proc.
static void renewal_cycles(std::unique_ptr<LiveFacts> facts);

TEST(LiveSourceCycles, ObjectsNoProcessHoldsAreGivenBackAndHeldOnesKeepTheirAddress) {
    // This process renews pipes and files (in a new directory) every cycle,
    // as a busy service does, while it keeps one file and one pipe open.
    // Mounts are kept for the run: in a mount namespace of its own, those
    // that tests running beside it make do not count here.
    // Both live sources: from /proc, and (where they load) the iterators.
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    for (const char* which : {"proc", "bpf"}) {
        SCOPED_TRACE(std::string("source ") + which);
        std::unique_ptr<LiveFacts> facts;
        if (std::string(which) == "bpf") {
            std::string why;
            // `why` is filled in by the attempt to load, so it stays empty when the attempt was
            // not made for lack of root.
            if (geteuid() == 0) facts = make_bpf_facts("/proc", &why);
            if (!facts) {
                std::cout << "BPF source not tried: " << (why.empty() ? "not root" : why) << "\n";
                continue;
            }
        }
        renewal_cycles(std::move(facts));
        // A fatal assertion leaves only the function it is in, so it has to be looked for here
        // before the next source is tried.
        if (HasFatalFailure()) return;
    }
}

static void renewal_cycles(std::unique_ptr<LiveFacts> facts) {
    TempDir tmp;
    LiveSource src("/proc", std::move(facts));
    const std::string kept_path = tmp.file("kept");
    int kept = open(kept_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    int kept_pipe[2];
    ASSERT_GE(kept, 0);
    ASSERT_EQ(pipe(kept_pipe), 0);
    std::vector<int> churn;
    std::string churn_dir, churn_file;
    // Replaces the objects of the last cycle. The old descriptors are closed and their directory
    // removed before new ones are made, so that nothing holds the old objects when the source
    // looks again.
    auto renew = [&](int cycle) {
        for (int fd : churn) close(fd);
        churn.clear();
        if (!churn_dir.empty()) std::filesystem::remove_all(churn_dir);
        churn_dir = tmp.file("c" + std::to_string(cycle));
        ASSERT_EQ(mkdir(churn_dir.c_str(), 0700), 0);
        // 40 pipes give 80 ends, and with the 20 files below that makes 100 new objects a cycle.
        for (int i = 0; i < 40; ++i) {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            churn.insert(churn.end(), {p[0], p[1]});
        }
        for (int i = 0; i < 20; ++i) {
            // After the loop this holds the path of the last file opened, which is the one behind
            // churn.back(). The name check relies on the two matching.
            churn_file = churn_dir + "/f" + std::to_string(i);
            int fd = open(churn_file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            churn.push_back(fd);
        }
    };
    // One cycle as the walk makes it: the table, each file's object, and
    // the name cache; the addresses of the kept files and the last name.
    struct Seen {
        KAddr kept_vnode = 0, kept_mount = 0, kept_pipe = 0;
        std::string kept_name, churn_name;
    };
    // Needs renew to have run before it, as it looks at churn.back(). A fatal assertion in here
    // returns from the lambda alone, so the loop checks for one.
    auto cycle = [&](Seen* seen) {
        std::vector<kern::kinfo_proc> procs;
        ASSERT_TRUE(src.processes(&procs));
        const kern::kinfo_proc* self = find_proc(procs, getpid());
        ASSERT_NE(self, nullptr);
        Table t = read_table(src, *self);
        ASSERT_GT(t.files.size(), size_t(churn.back()));
        auto names = load_names(src);
        auto data_of = [&](int fd) { return get<kern::file>(src, t.files[size_t(fd)]).f_data; };
        seen->kept_vnode = data_of(kept);
        seen->kept_mount = get<kern::vnode>(src, seen->kept_vnode).v_mount;
        seen->kept_pipe = data_of(kept_pipe[0]);
        seen->kept_name = path_of(src, names, seen->kept_vnode);
        seen->churn_name = path_of(src, names, data_of(churn.back()));
    };

    Seen first, now;
    size_t objects_early = 0;
    for (int c = 1; c <= 40; ++c) {
        renew(c);
        // The first cycle sets the addresses that the later ones are compared with.
        cycle(c == 1 ? &first : &now);
        if (::testing::Test::HasFatalFailure()) return;
        // The baseline is taken after a few cycles, when objects that are kept for the whole run
        // have had time to appear.
        if (c == 5) objects_early = src.run_objects();
        if (c > 1) {
            EXPECT_EQ(now.kept_vnode, first.kept_vnode) << "cycle " << c;
            EXPECT_EQ(now.kept_mount, first.kept_mount) << "cycle " << c;
            EXPECT_EQ(now.kept_pipe, first.kept_pipe) << "cycle " << c;
            EXPECT_EQ(now.kept_name, kept_path) << "cycle " << c;
            // A file whose vnode may sit at an address given back before
            // is named by its own path.
            EXPECT_EQ(now.churn_name, churn_file) << "cycle " << c;
        }
    }
    // 35 more cycles of 100 new objects each, and the count stays where it
    // was at cycle 5. Without the release the count grows by about 100 a cycle, 3,500 over
    // the run. With the whole suite running beside it, a few objects more
    // than at cycle 5 were seen once (14): half a cycle's renewal is allowed.
    EXPECT_GT(objects_early, 0u);
    EXPECT_LE(src.run_objects(), objects_early + 50);
    for (int fd : churn) close(fd);
    close(kept);
    close(kept_pipe[0]);
    close(kept_pipe[1]);
}

TEST(LiveSourceOneProcess, ReadsTheProcessAskedForAndNoThreadOrMissingOne) {
    LiveSource src;
    // The thread hands over its ID and then waits for `done`, so it exists during all the lookups
    // that use the ID.
    std::promise<pid_t> tid;
    std::promise<void> done;
    std::thread thread([&] {
        tid.set_value(gettid());
        done.get_future().wait();
    });
    pid_t thread_id = tid.get_future().get();
    std::vector<kern::kinfo_proc> all, one;
    ASSERT_TRUE(src.processes(&all));
    const kern::kinfo_proc* self = find_proc(all, getpid());
    ASSERT_NE(self, nullptr);
    kern::kinfo_proc whole = *self;
    // Fills a second list, so that the single process can be compared field by field with its
    // record in the whole table.
    ASSERT_TRUE(src.process(getpid(), &one));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].p_pid, whole.p_pid);
    EXPECT_EQ(one[0].p_ppid, whole.p_ppid);
    EXPECT_EQ(one[0].p_pgid, whole.p_pgid);
    EXPECT_EQ(one[0].p_ruid, whole.p_ruid);
    EXPECT_STREQ(one[0].p_comm, whole.p_comm);
    // Its objects are there as in a whole table's snapshot.
    EXPECT_GT(read_table(src, one[0]).fdt.fd_refcnt, 0);
    // /proc answers for a thread too, but a thread is not a process.
    EXPECT_EQ(find_proc(all, thread_id), nullptr);
    // A thread's ID is a successful call with an empty list, not an error. The list still held one
    // process, so this also shows that it is cleared.
    ASSERT_TRUE(src.process(thread_id, &one));
    EXPECT_TRUE(one.empty());
    // Far above the highest process ID Linux gives out, so no process can have it.
    ASSERT_TRUE(src.process(0x7ffffffe, &one));
    EXPECT_TRUE(one.empty());
    // Lets the thread end; joining it before this would wait for ever.
    done.set_value();
    thread.join();
}

namespace {

// A child that waits to be killed, holding open the mem file of `mem_of`
// when that is given.
pid_t waiting_child(pid_t mem_of = 0) {
    // The child writes one byte when it is set up, so the parent does not go on before the mem
    // file is open.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (mem_of) {
            std::string mem = "/proc/" + std::to_string(mem_of) + "/mem";
            // _exit ends the child without running the parent's exit handlers or test code. The
            // descriptor is left open on purpose, for as long as the child lives.
            if (open(mem.c_str(), O_RDONLY) < 0) _exit(1);
        }
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
    }
    // The parent gives up its own writing end before it reads. Otherwise a child that failed would
    // leave the read waiting, where it now returns 0 and the result is -1.
    close(ready[1]);
    char c;
    bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return ok ? pid : -1;
}

// Keeps the order of the table, so comparing the result checks the order as well as the members.
std::vector<int> pids_of(const std::vector<kern::kinfo_proc>& table) {
    std::vector<int> pids;
    for (const kern::kinfo_proc& k : table) pids.push_back(k.p_pid);
    return pids;
}

}  // namespace

// A list of processes is read alone, in process ID order, each once: no
// thread and no missing ID; a process whose mem file one of them holds comes
// after them, for its size. A list too long for that gives the whole table.
TEST(LiveSourceOneProcess, ReadsTheProcessesOfAListAndThoseWhoseMemTheyHold) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to open another process's mem file";
    pid_t a = waiting_child(), b = waiting_child(), holder = waiting_child(a);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(holder, 0);
    std::promise<pid_t> tid;
    std::promise<void> done;
    std::thread thread([&] {
        tid.set_value(gettid());
        done.get_future().wait();
    });
    const pid_t thread_id = tid.get_future().get();
    LiveSource src;
    std::vector<kern::kinfo_proc> got;
    struct Case {
        std::vector<int> asked;
        std::vector<int> want;
    };
    // Sorted, because process IDs can wrap round and the child started first need not have the
    // lower one.
    std::vector<int> ab{a, b};
    std::sort(ab.begin(), ab.end());
    std::vector<int> long_list(ab);
    // Adds FEW_PROCESSES + 2 missing IDs to the two real ones, which puts the list past the limit
    // by 4.
    for (int i = 0; i < int(LiveSource::FEW_PROCESSES) + 2; ++i)
        long_list.push_back(0x7ffffff0 - i);
    // The first case has a duplicate, a missing ID and a thread. In the second, `a` comes after
    // its holder even if its ID is lower. In the third it was asked for itself, so it takes its
    // place in ID order and is not added again.
    const Case cases[] = {
        {{b, a, 0x7ffffffe, thread_id, b}, ab},
        {{holder}, {holder, a}},
        {{a, holder}, a < holder ? std::vector<int>{a, holder} : std::vector<int>{holder, a}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(src.processes_of(c.asked, &got));
        EXPECT_EQ(pids_of(got), c.want) << "asked for " << c.asked.size() << " IDs";
        // Processes read from a list must lead to a filled descriptor table, including one that
        // was added for its mem file.
        for (const kern::kinfo_proc& k : got) EXPECT_GT(read_table(src, k).fdt.fd_refcnt, 0);
    }
    // The whole table, with the processes asked for and the others.
    ASSERT_TRUE(src.processes_of(long_list, &got));
    const std::vector<int> whole = pids_of(got);
    EXPECT_TRUE(std::is_sorted(whole.begin(), whole.end()));
    for (int p : {a, b, holder, int(getpid())})
        EXPECT_NE(std::find(whole.begin(), whole.end(), p), whole.end()) << p;
    done.set_value();
    thread.join();
    for (pid_t p : {a, b, holder}) {
        // The children only pause, so a signal has to end them, and waitpid then collects them so
        // that no zombie is left.
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
}

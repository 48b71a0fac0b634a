/*
 * Builds kernel-style structures (mounts, vnodes, inodes, name cache entries, pipes, locks) in an
 * arena from what Linux tells about files through /proc. A file's mount is found first, by id or
 * by path; vnode_for then gives the file a vnode on it, with a node of private data and, where the
 * path is known, a chain of names up to the mount's root. Addresses are remembered in maps, so the
 * same file keeps its address from one snapshot to the next. layout_name_cache writes the
 * collected names into the arena, and new_snapshot starts the next cycle and gives back what has
 * gone unused.
 */
#include "platform/live/live_kernel.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "platform/devnum.h"
#include "platform/live/procfs_files.h"

using kern::KAddr;

uint32_t vnode_type_of_mode(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return kern::VREG;
        case S_IFDIR:
            return kern::VDIR;
        case S_IFBLK:
            return kern::VBLK;
        case S_IFCHR:
            return kern::VCHR;
        case S_IFLNK:
            return kern::VLNK;
        case S_IFSOCK:
            return kern::VSOCK;
        case S_IFIFO:
            return kern::VFIFO;
        default:
            return kern::VNON;  // anonymous inodes have no type bits
    }
}

namespace {

// The path of `path` within a mount on `mount_point`: "" for the mount
// point itself, false when the path is not under it.
bool relative_to(const std::string& path, const std::string& mount_point, std::string* rel) {
    // Texts such as "pipe:[5]" are no paths and lie under no mount.
    if (path.empty() || path[0] != '/') return false;
    if (mount_point == "/") {
        *rel = path.substr(1);
    } else {
        // A common prefix is not enough: "/homework" starts with "/home", but the character after
        // the prefix is 'w' and not '/', so it is refused below.
        if (path.compare(0, mount_point.size(), mount_point) != 0) return false;
        if (path.size() == mount_point.size()) {
            rel->clear();
            return true;
        }
        if (path[mount_point.size()] != '/') return false;
        *rel = path.substr(mount_point.size() + 1);
    }
    while (!rel->empty() && rel->back() == '/') rel->pop_back();
    return true;
}

// The link count's field is a signed 16-bit one: 40000 links become 32767 instead of turning
// negative.
int16_t clamp_nlink(uint32_t n) { return int16_t(std::min<uint32_t>(n, 0x7fff)); }

// The procfs node type of a path within the proc mount, for the files that
// have a procfs counterpart; false for the others.
bool procfs_node_type(const std::string& rel, uint32_t* type, int32_t* pid) {
    // The mount's own root is the one node without a process; it gets pid 0.
    if (rel.empty()) {
        *type = kern::Proot;
        *pid = 0;
        return true;
    }
    size_t i = 0;
    while (i < rel.size() && rel[i] >= '0' && rel[i] <= '9') ++i;
    // Names that do not start with a number, such as "meminfo", have no counterpart here. At most
    // nine digits are taken, so the value fits an int32_t.
    if (i == 0 || i > 9) return false;
    *pid = int32_t(std::stol(rel.substr(0, i)));
    // "1234/status" leaves "/status" and gives Pstatus with pid 1234; "1234/fd" is refused, though
    // `*pid` has been written by then, so callers must look at the result first.
    std::string rest = rel.substr(i);
    if (rest.empty())
        *type = kern::Pproc;
    else if (rest == "/mem")
        *type = kern::Pmem;
    else if (rest == "/status")
        *type = kern::Pstatus;
    else
        return false;
    return true;
}

}  // namespace

// The two words are allocated once and keep their addresses, while layout_name_cache writes a new
// size and table address into them after each layout.
LiveKernel::LiveKernel(int proc_fd) : proc_fd_(proc_fd) {
    ncsize_word_ = arena.alloc_fixed(kern::KWORD);
    nchashtbl_word_ = arena.alloc_fixed(kern::KWORD);
}

// ---- mounts ----------------------------------------------------------------

uint64_t LiveKernel::mount_namespace(int pid) {
    // The link reads like "mnt:[4026531840]", and the number in brackets identifies the name
    // space. A pid of 0 stands for this process; a result of 0 means the name space is not known.
    std::string link;
    std::string path = (pid ? std::to_string(pid) : std::string("self")) + "/ns/mnt";
    if (!read_proc_link(proc_fd_, path.c_str(), &link)) return 0;
    size_t open = link.find('[');
    if (open == std::string::npos) return 0;
    return std::strtoull(link.c_str() + open + 1, nullptr, 10);
}

void LiveKernel::load_mounts(int pid) {
    // This process's own mounts once a snapshot: it never changes its name
    // space.
    if (pid == 0 && own_mounts_read_) return;
    // Set before the read, so a failed read is not tried again until new_snapshot clears the flag.
    if (pid == 0) own_mounts_read_ = true;
    uint64_t ns = mount_namespace(pid);
    // Processes mostly share a name space, whose list needs reading only once a snapshot. With an
    // unknown name space (0) the list is read each time.
    if (ns && namespaces_read_.count(ns)) return;
    std::string path = (pid ? std::to_string(pid) : std::string("self")) + "/mountinfo";
    std::string text;
    if (!read_proc_file(proc_fd_, path.c_str(), &text)) return;
    // Noted only after a successful read: if this process's list cannot be read, another process
    // of the same name space may still supply it.
    if (ns) namespaces_read_[ns] = true;
    for (std::string_view line : text_lines(text)) {
        LinuxMount lm;
        // A mount already known keeps its record, since vnodes and last_mount_ refer to it by
        // address.
        if (parse_mountinfo_line(line, &lm) && !mounts_by_id_.count(lm.id)) add_mount(lm, ns);
    }
}

LiveMount* LiveKernel::add_mount(const LinuxMount& lm, uint64_t ns) {
    auto m = std::make_unique<LiveMount>();
    m->id = lm.id;
    m->ns = ns;
    m->mount_point = lm.mount_point;
    m->linux_type = lm.fstype;
    m->dev = lm.dev;
    if (lm.fstype == "nfs" || lm.fstype == "nfs4")
        m->kind = LiveMount::NFS;
    else if (lm.fstype == "iso9660")
        m->kind = LiveMount::ISOFS;
    else if (lm.fstype == "proc" && lm.mount_point == "/proc")
        m->kind = LiveMount::PROCFS;
    kern::mount km{};
    std::string type = kernel_fstype_name(lm.fstype);
    km.f_fsid[0] = int32_t(linux_dev_to_kdev(lm.dev));
    km.f_fsid[1] = kernel_fstype_number(type);
    copy_fixed(km.f_fstypename, sizeof km.f_fstypename, type);
    copy_fixed(km.f_mntonname, sizeof km.f_mntonname, lm.mount_point);
    copy_fixed(km.f_mntfromname, sizeof km.f_mntfromname, lm.source);
    // The structure must have its address before the root directory is made below, because the
    // vnode stores that address and paths_ is keyed by it.
    m->addr = arena.put(km, Lifetime::Run);
    LiveMount* raw = m.get();
    mounts_by_id_[lm.id] = std::move(m);
    raw->root_vnode = dir_vnode(*raw, "");
    // Vnodes in roots_ are kept by release_unused even when no file showed them, since the mount's
    // record goes on pointing at its root.
    roots_.insert(raw->root_vnode);
    return raw;
}

LiveMount* LiveKernel::mount_by_id(int id, int pid) {
    // Most files of a process, and of the processes after it, lie on the
    // mount the last one did. Mounts are never given back: the one found
    // last stays where it is.
    if (last_mount_ && last_mount_->id == id) return last_mount_;
    auto it = mounts_by_id_.find(id);
    if (it != mounts_by_id_.end()) return last_mount_ = it->second.get();
    if (id <= 0) return nullptr;  // internal mounts are never listed
    // A mount that neither list showed is not looked for again for that
    // process in this snapshot (the cwd and root of every kernel thread
    // are on a mount no name space lists).
    if (unlisted_.count({id, pid})) return nullptr;
    // This process's own list is tried first; the other process's list matters when it lives in
    // another name space.
    load_mounts(0);
    if (pid) load_mounts(pid);
    it = mounts_by_id_.find(id);
    if (it != mounts_by_id_.end()) return last_mount_ = it->second.get();
    unlisted_.insert({id, pid});
    return nullptr;
}

// Picks the deepest mount of the device that contains the path: with "/" and "/home" both on
// `dev`, "/home/u/x" goes to "/home". A name space of 0 matches mounts of every name space.
LiveMount* LiveKernel::mount_for_path(const std::string& path, dev_t dev, uint64_t ns, int pid) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        LiveMount* best = nullptr;
        std::string rel;
        for (auto& [id, m] : mounts_by_id_) {
            if (m->dev != dev || (ns && m->ns != ns)) continue;
            if (!relative_to(path, m->mount_point, &rel)) continue;
            if (!best || m->mount_point.size() > best->mount_point.size()) best = m.get();
        }
        // The first pass uses the mounts known so far; if none fits, the lists are read and the
        // second pass answers for good, with null if there is still no match.
        if (best || attempt) return best;
        load_mounts(0);
        if (pid) load_mounts(pid);
    }
    return nullptr;
}

LiveMount* LiveKernel::made_up_mount(const std::string& on, const std::string& from,
                                     const std::string& type) {
    // `on` alone is the key, so a later call with another source or type gets the mount made
    // first.
    auto it = made_up_.find(on);
    if (it != made_up_.end()) return it->second.get();
    auto m = std::make_unique<LiveMount>();
    m->mount_point = on;
    m->linux_type = type;
    kern::mount km{};
    km.f_fsid[1] = kernel_fstype_number(type);
    copy_fixed(km.f_fstypename, sizeof km.f_fstypename, type);
    copy_fixed(km.f_mntonname, sizeof km.f_mntonname, on);
    copy_fixed(km.f_mntfromname, sizeof km.f_mntfromname, from);
    m->addr = arena.put(km, Lifetime::Run);
    LiveMount* raw = m.get();
    made_up_[on] = std::move(m);
    raw->root_vnode = dir_vnode(*raw, "");
    roots_.insert(raw->root_vnode);
    return raw;
}

// ---- vnodes ----------------------------------------------------------------

KAddr LiveKernel::specinfo_for(dev_t dev) {
    // One structure per device for the whole run, so inodes of the same device hold the same
    // address in i_dev.
    auto it = specinfos_.find(dev);
    if (it != specinfos_.end()) return it->second;
    kern::specinfo si{};
    si.si_udev = linux_dev_to_kdev(dev);
    KAddr a = arena.put(si, Lifetime::Run);
    specinfos_[dev] = a;
    return a;
}

// Makes a directory known only by its path within the mount, without attributes or private data.
// It is listed in placeholders_ until vnode_for meets the real directory and takes the vnode over,
// keeping its address.
KAddr LiveKernel::dir_vnode(LiveMount& m, const std::string& rel) {
    auto it = paths_.find({m.addr, rel});
    if (it != paths_.end()) {
        touch(it->second);
        return it->second;
    }
    kern::vnode v{};
    v.v_usecount = 1;
    v.v_mount = m.addr;
    v.v_type = kern::VDIR;
    v.v_tag = kern::VT_NON;
    if (rel.empty()) v.v_flag = kern::VROOT;
    KAddr a = arena.put(v, Lifetime::Run);
    if (a) {
        paths_[{m.addr, rel}] = a;
        placeholders_.insert(a);
        touch(a);
    }
    return a;
}

// Gives 0 for a vnode without private data, such as a placeholder directory or a file whose
// attributes are unknown.
KAddr LiveKernel::inode_of(KAddr vnode) const {
    auto it = data_of_.find(vnode);
    return it == data_of_.end() ? 0 : it->second;
}

void LiveKernel::ensure_data(VnodeRec& r, uint32_t len) {
    // A node of another size (the file was seen as another kind) is not
    // written as this one: it would run past its allocation.
    if (r.data && r.data_len == len) return;
    // The node moves to another address, so answers remembered from before the move no longer
    // hold.
    if (r.data) changed();
    r.data = arena.alloc(len, Lifetime::Run);
    // A failed allocation records length 0, which lets the next call try again.
    r.data_len = r.data ? len : 0;
}

void LiveKernel::fill_vnode(LiveMount& m, VnodeRec& r, const FileAttrs& a, const std::string* rel) {
    uint32_t type = a.known ? vnode_type_of_mode(a.mode) : kern::VNON;
    bool device = type == kern::VCHR || type == kern::VBLK;
    LiveMount::Kind kind = m.kind;
    uint32_t pfs_type = 0;
    int32_t pfs_pid = 0;
    // Only paths with a procfs counterpart get a pfsnode: on the proc mount "1234/mem" does, while
    // "meminfo", or a file whose path is not known, is written as an ordinary inode.
    if (kind == LiveMount::PROCFS && (!rel || !procfs_node_type(*rel, &pfs_type, &pfs_pid)))
        kind = LiveMount::UFS;  // no procfs counterpart: an ordinary file of the proc mount
    // Comes after the procfs choice and overrides it: without attributes there is nothing to put
    // into a node of any kind.
    if (!a.known) kind = LiveMount::NONE;

    uint32_t tag = kern::VT_NON;
    switch (kind) {
        case LiveMount::UFS: {
            tag = kern::VT_UFS;
            // One inode per (device, inode) however many mounts show it, so
            // that every view of a file sees the same lock list.
            ensure_data(r, sizeof(kern::inode));
            if (auto* ip = arena.at<kern::inode>(r.data)) {
                // i_dev holds the address of a specinfo, not a device number; the NFS node below
                // stores the number itself.
                ip->i_dev = specinfo_for(a.dev);
                ip->i_number = uint32_t(a.ino);
                ip->i_nlink = clamp_nlink(a.nlink);
                ip->i_size = a.size;
                // The device number of a node is meaningful only for character and block devices;
                // for other files it is written as 0.
                ip->i_rdev = device ? linux_dev_to_kdev(a.rdev) : 0;
            }
            break;
        }
        case LiveMount::NFS: {
            tag = kern::VT_NFS;
            ensure_data(r, sizeof(kern::nfsnode));
            if (auto* np = arena.at<kern::nfsnode>(r.data)) {
                np->na_fsid = linux_dev_to_kdev(a.dev);
                np->na_fileid = uint32_t(a.ino);
                np->na_size = a.size;
                np->na_rdev = device ? linux_dev_to_kdev(a.rdev) : 0;
                np->na_nlink = clamp_nlink(a.nlink);
            }
            break;
        }
        case LiveMount::ISOFS: {
            tag = kern::VT_ISOFS;
            ensure_data(r, sizeof(kern::iso_node));
            if (auto* ip = arena.at<kern::iso_node>(r.data)) {
                ip->i_dev = specinfo_for(a.dev);
                ip->i_number = uint32_t(a.ino);
                ip->i_size = uint32_t(a.size);
                ip->i_nlink = clamp_nlink(a.nlink);
            }
            break;
        }
        case LiveMount::PROCFS: {
            tag = kern::VT_PROCFS;
            ensure_data(r, sizeof(kern::pfsnode));
            if (auto* pp = arena.at<kern::pfsnode>(r.data)) {
                pp->pfs_pid = pfs_pid;
                pp->pfs_type = pfs_type;
                pp->pfs_mode = uint32_t(a.mode & 07777);
                pp->pfs_fileno = uint32_t(a.ino);
            }
            break;
        }
        case LiveMount::NONE:
            break;
    }
    if (auto* v = arena.at<kern::vnode>(r.vnode)) {
        v->v_usecount = 1;
        v->v_mount = m.addr;
        v->v_type = type;
        v->v_tag = tag;
        // The record may still own a node from when the attributes were known; the vnode must not
        // point at it while they are not.
        v->v_data = kind == LiveMount::NONE ? 0 : r.data;
        // Either sign makes a root: a directory whose path within the mount is empty, or
        // attributes that say so when no path does.
        v->v_flag = (rel && rel->empty() && type == kern::VDIR) || a.mount_root ? kern::VROOT : 0;
    }
    if (kind != LiveMount::NONE) {
        KAddr& data = data_of_[r.vnode];
        // A first entry is no change, as nobody has been given an inode for this vnode yet.
        if (data && data != r.data) changed();
        data = r.data;
    }
}

// Copies the current contents for comparison before and after a write. The result is cut to the
// bytes the arena could read, so a part that cannot be read shortens it instead of comparing as
// zeros.
std::vector<uint8_t> LiveKernel::vnode_bytes(const VnodeRec& r, bool with_vnode) const {
    size_t head = with_vnode ? sizeof(kern::vnode) : 0;
    std::vector<uint8_t> b(head + r.data_len);
    b.resize((with_vnode ? arena.read(r.vnode, b.data(), head) : 0) +
             (r.data ? arena.read(r.data, b.data() + head, r.data_len) : 0));
    return b;
}

// Finds or makes the vnode of a file on a mount, refreshes its attributes and records its path and
// name. The key includes the mount, so a file seen through two mounts has two vnodes, which share
// one inode on ordinary file systems. Returns 0 when the arena has no room for a new vnode.
KAddr LiveKernel::vnode_for(LiveMount& m, const FileAttrs& a, const std::string& path, bool named) {
    VnodeKey key{m.addr, a.dev, a.ino};
    VnodeCall& call = calls_[key];
    // The same question with nothing changed since needs no work. The change count is part of the
    // test because another file may meanwhile have taken this path or rewritten a shared inode.
    if (call.vnode && call.changes == changes_ && call.named == named && call.attrs == a &&
        call.path == path)
        return call.vnode;
    std::string rel;
    bool have_rel = !path.empty() && relative_to(path, m.mount_point, &rel);
    // A mount's root is placed at the empty path whatever its text says, even when that text is
    // not under the mount point.
    if (a.mount_root) {
        have_rel = true;
        rel.clear();
    }
    auto it = vnodes_.find(key);
    bool known = it != vnodes_.end();  // its attributes were written before
    if (it == vnodes_.end()) {
        VnodeRec r;
        // A directory met earlier only as part of a path becomes this
        // vnode: its children already name it as their parent.
        if (have_rel) {
            auto p = paths_.find({m.addr, rel});
            // The erase succeeds only while the address is still a placeholder, so a vnode that
            // already belongs to another file is not taken. It also moves ownership to vnodes_;
            // listed in both, the vnode would be released twice.
            if (p != paths_.end() && placeholders_.erase(p->second)) {
                r.vnode = p->second;
                changed();
            }
        }
        if (!r.vnode) r.vnode = arena.alloc(sizeof(kern::vnode), Lifetime::Run);
        if (!r.vnode) return 0;
        it = vnodes_.emplace(key, r).first;
        if (a.known && m.kind == LiveMount::UFS) {
            // Share the inode with the other mounts that show this file.
            auto in = inodes_.find({a.dev, a.ino});
            if (in != inodes_.end()) {
                // Set before fill_vnode runs, so that ensure_data finds a node of the right size
                // and writes into the shared inode instead of allocating another.
                it->second.data = in->second;
                it->second.data_len = sizeof(kern::inode);
            }
        }
    }
    VnodeRec& r = it->second;
    // Partial attributes fill a new vnode, but do not overwrite what an earlier call wrote for a
    // known one.
    if (!a.partial || !known) {
        // What a new vnode writes is new, except into an inode it shares.
        std::vector<uint8_t> before = vnode_bytes(r, known);
        fill_vnode(m, r, a, have_rel ? &rel : nullptr);
        // For a new vnode `before` holds just the shared inode, if there is one: empty means
        // nothing existed that could have changed.
        if (vnode_bytes(r, known) != before && (known || !before.empty())) changed();
    }
    // Done after the fill, which allocates the node. An entry already there stays, so the first
    // view's inode remains the shared one.
    if (a.known && arena.at<kern::vnode>(r.vnode) &&
        arena.at<kern::vnode>(r.vnode)->v_tag == kern::VT_UFS)
        inodes_.emplace(std::make_pair(a.dev, a.ino), r.data);
    if (have_rel) {
        KAddr& at = paths_[{m.addr, rel}];
        // The path now leads to another file, for instance after a rename, so an answer remembered
        // for the old one may be out of date.
        if (at && at != r.vnode) changed();
        at = r.vnode;
        if (rel.empty()) {
            // Names entered from now on take the new root as their parent; this usually happens
            // when the placeholder made with the mount is replaced.
            if (m.root_vnode != r.vnode) changed();
            m.root_vnode = r.vnode;
            roots_.insert(r.vnode);
        }
    }
    touch(r.vnode);
    if (!named || !have_rel) {
        // An unnamed file loses the name it had. One that should be named but whose path is not
        // under this mount keeps its earlier name.
        if (!named && names_.erase(r.vnode)) {
            names_dirty_ = true;
            changed();
        }
    } else if (!rel.empty()) {
        name_path(m, r.vnode, rel);
    }
    // Stored last, with the change count as it stands after this call's own changes; an earlier
    // count would make the next identical call miss.
    call = VnodeCall{changes_, a, path, named, r.vnode};
    return r.vnode;
}

// Files without an identity of their own share one vnode per mount, under device 0 and inode 0. It
// has no private data, so inode_of gives 0 for it.
KAddr LiveKernel::anon_vnode(LiveMount& m) {
    VnodeKey key{m.addr, 0, 0};
    auto it = vnodes_.find(key);
    if (it != vnodes_.end()) {
        touch(it->second.vnode);
        return it->second.vnode;
    }
    kern::vnode v{};
    v.v_usecount = 1;
    v.v_mount = m.addr;
    v.v_type = kern::VNON;
    v.v_tag = kern::VT_NON;
    KAddr a = arena.put(v, Lifetime::Run);
    if (a) {
        vnodes_[key] = VnodeRec{a, 0, 0};
        touch(a);
    }
    return a;
}

// ---- name cache ------------------------------------------------------------

void LiveKernel::set_name(KAddr vnode, KAddr parent, const std::string& name) {
    // A name's length is stored in eight bits, so 255 is the longest that fits.
    if (!vnode || !parent || name.empty() || name.size() > 255) return;
    auto it = names_.find(vnode);
    if (it != names_.end() && it->second.parent == parent && it->second.name == name) return;
    // Replacing a name is a change to what was answered before; a first name only makes the cache
    // due for a new layout.
    if (it != names_.end()) changed();
    names_[vnode] = NameEntry{parent, name};
    names_dirty_ = true;
}

// Names each directory on the way and then the file: "usr/lib/x" enters "usr" under the root,
// "lib" under "usr" and "x" under "lib", making placeholder directories where none are known.
void LiveKernel::name_path(LiveMount& m, KAddr vnode, const std::string& rel) {
    KAddr parent = m.root_vnode;
    size_t start = 0;
    for (;;) {
        size_t slash = rel.find('/', start);
        if (slash == std::string::npos) break;
        // Repeated slashes give an empty component, which is skipped and leaves the parent as it
        // is.
        if (slash > start) {
            std::string prefix = rel.substr(0, slash);
            KAddr dir = dir_vnode(m, prefix);
            set_name(dir, parent, rel.substr(start, slash - start));
            parent = dir;
        }
        start = slash + 1;
    }
    set_name(vnode, parent, rel.substr(start));
}

void LiveKernel::layout_name_cache() {
    if (!names_dirty_) return;
    // The layout is rebuilt whole: the old entries go first, and every name in names_ is written
    // again.
    arena.reset_names();
    // A power of two, so that a mask can pick the bucket: 20 names give 32 buckets.
    uint32_t buckets = 16;
    while (buckets < names_.size()) buckets <<= 1;
    KAddr table = arena.alloc_name(size_t(buckets) * kern::KWORD);
    std::vector<KAddr> heads(buckets, 0);
    for (const auto& [vnode, e] : names_) {
        // The name starts at a fixed offset that may lie within the structure, so a short name
        // could otherwise make the allocation smaller than the structure written into it.
        size_t len = std::max(sizeof(kern::namecache), kern::NC_NAME_OFFSET + e.name.size());
        KAddr a = arena.alloc_name(len);
        if (!a) break;
        // The low three address bits are dropped before masking: with 16 buckets, address 0x1048
        // becomes 0x209 and falls into bucket 9.
        uint32_t b = (vnode >> 3) & (buckets - 1);
        kern::namecache nc{};
        // Each entry goes in front of its bucket's chain, and a next address of 0 ends the chain.
        nc.nc_hash_next = heads[b];
        nc.nc_dvp = e.parent;
        nc.nc_vp = vnode;
        nc.nc_nlen = uint8_t(e.name.size());
        arena.write(a, &nc, sizeof nc);
        // Written after the structure, whose zeroed tail could otherwise wipe the start of the
        // name.
        arena.write(a + kern::NC_NAME_OFFSET, e.name.data(), e.name.size());
        heads[b] = a;
    }
    // The heads are final only once every entry has been chained, so the table is written after
    // the loop.
    if (table) arena.write(table, heads.data(), heads.size() * kern::KWORD);
    arena.write(ncsize_word_, &buckets, kern::KWORD);
    arena.write(nchashtbl_word_, &table, kern::KWORD);
    names_dirty_ = false;
}

// ---- pipes, operations vectors, locks ----------------------------------------

KAddr LiveKernel::pipe_end(uint64_t ino, bool write_end) {
    // A process mostly holds both ends of a pipe, as neighbouring
    // descriptors: the second end finds the pipe the first one asked for.
    if (last_pipe_ == PipeTable::npos || pipes_.at(last_pipe_).ino != ino) {
        size_t i = pipes_.find(ino);
        if (i == PipeTable::npos) {
            KAddr base = arena.alloc_pipe_pair();
            // Nothing is entered on failure, so a later call for this pipe tries again.
            if (!base) return 0;
            i = pipes_.add({ino, base, 0});
        }
        last_pipe_ = i;
    }
    PipeTable::Pipe& p = pipes_.at(last_pipe_);
    // Marks the pipe as seen in this cycle, which is what release_unused goes by when it gives
    // pairs back.
    p.used = cycle_;
    // Both ends lie side by side in one allocation: the read end at its base, the write end right
    // after it.
    return p.base + (write_end ? sizeof(kern::pipe) : 0);
}

KAddr LiveKernel::fileops(int16_t dtype) {
    // Every file structure asks: the descriptor types there are index a
    // table, any other is looked up.
    bool small = dtype >= 0 && size_t(dtype) < fileops_small_.size();
    // A 0 in the table means no address has been given to this type yet.
    if (small && fileops_small_[size_t(dtype)]) return fileops_small_[size_t(dtype)];
    auto it = fileops_.find(dtype);
    if (it != fileops_.end()) return it->second;
    KAddr a = arena.alloc_fixed(8 * kern::KWORD);
    if (small)
        fileops_small_[size_t(dtype)] = a;
    else
        fileops_[dtype] = a;
    return a;
}

// Puts a lock at the head of the inode's list, so the lock added last comes first. An address that
// holds no inode is ignored.
void LiveKernel::add_lock(KAddr inode, const LinuxLock& l, KAddr owner) {
    auto* ip = arena.at<kern::inode>(inode);
    if (!ip) return;
    kern::lockf lf{};
    // Open-file-description locks are shown as flock locks, as both belong to an open file and not
    // to a process.
    lf.lf_flags = l.kind == LinuxLock::POSIX ? kern::LF_POSIX : kern::LF_FLOCK;
    lf.lf_type = l.write ? kern::LF_WRLCK : kern::LF_RDLCK;
    lf.lf_start = l.start;
    lf.lf_end = l.end;
    lf.lf_id = owner;
    lf.lf_inode = inode;
    lf.lf_next = ip->i_lockf;
    KAddr a = arena.put(lf, Lifetime::Snapshot);
    if (!a) return;
    // Noted with the inode's first lock only, so each inode is listed once for new_snapshot to
    // clear.
    if (!ip->i_lockf) locked_inodes_.push_back(inode);
    ip->i_lockf = a;
}

void LiveKernel::new_snapshot() {
    last_pipe_ = PipeTable::npos;  // pipes may be given back
    // The lock structures live for one snapshot, so the inodes, which outlive it, must let go of
    // them before the arena takes that space back.
    for (KAddr inode : locked_inodes_)
        if (auto* ip = arena.at<kern::inode>(inode)) ip->i_lockf = 0;
    locked_inodes_.clear();
    // The mounts themselves stay; only the notes of which lists were read go, so that new mounts
    // can be found.
    namespaces_read_.clear();
    own_mounts_read_ = false;
    unlisted_.clear();
    arena.reset_snapshot();
    release_unused();
    // Remembered answers may name vnodes that release_unused has just given back.
    calls_.clear();
    changed();
    // Advanced after the release, which therefore still counts the snapshot just ended as the
    // current cycle.
    ++cycle_;
}

// Gives back what neither this cycle nor the one before used: in cycle 5, a vnode last used in
// cycle 4 stays and one last used in cycle 3 goes, unless it is a root or names a kept vnode. The
// first cycles release nothing for its age.
void LiveKernel::release_unused() {
    // Kept: what this cycle or the one before showed.
    const uint32_t oldest = cycle_ > 1 ? cycle_ - 1 : 0;
    std::unordered_set<KAddr> keep;
    std::vector<KAddr> shown;
    for (const auto& [vnode, used] : vnode_use_)
        if (used >= oldest && keep.insert(vnode).second) shown.push_back(vnode);
    for (KAddr root : roots_)
        if (keep.insert(root).second) shown.push_back(root);
    // The directories that name a kept vnode are kept with it. A walk up
    // stops at a directory already kept: the one above it is kept too, or
    // will be when its own turn comes.
    for (KAddr vnode : shown) {
        // For a kept "usr/lib/x" this adds "lib", "usr" and the root in turn; without them the
        // kept name would point at a released parent.
        for (auto e = names_.find(vnode); e != names_.end(); e = names_.find(e->second.parent))
            if (!keep.insert(e->second.parent).second) break;
    }

    std::unordered_set<KAddr> kept_data, freed_data;
    // Gathered before anything is released, so that a node is spared when any kept vnode still
    // uses it, wherever that vnode comes in the map.
    for (const auto& [key, r] : vnodes_)
        if (r.data && keep.count(r.vnode)) kept_data.insert(r.data);
    for (auto it = vnodes_.begin(); it != vnodes_.end();) {
        const VnodeRec& r = it->second;
        if (keep.count(r.vnode)) {
            ++it;
            continue;
        }
        // A node shared by the views of a file through several mounts goes
        // with the last of them.
        if (r.data && !kept_data.count(r.data) && freed_data.insert(r.data).second)
            arena.release_run(r.data, r.data_len);
        data_of_.erase(r.vnode);
        arena.release_run(r.vnode, sizeof(kern::vnode));
        it = vnodes_.erase(it);
    }
    // Placeholders are not in vnodes_, so the loop above does not reach them.
    for (auto it = placeholders_.begin(); it != placeholders_.end();) {
        if (keep.count(*it)) {
            ++it;
            continue;
        }
        arena.release_run(*it, sizeof(kern::vnode));
        it = placeholders_.erase(it);
    }
    // An entry left here would make vnode_for share an inode whose space has been given back.
    std::erase_if(inodes_, [&](const auto& e) { return freed_data.count(e.second) != 0; });
    std::erase_if(paths_, [&](const auto& e) { return keep.count(e.second) == 0; });
    std::erase_if(vnode_use_, [&](const auto& e) { return keep.count(e.first) == 0; });
    size_t names = names_.size();
    std::erase_if(names_, [&](const auto& e) { return keep.count(e.first) == 0; });
    // The names laid out in the arena still include the removed ones, so the next layout must
    // write them anew.
    if (names_.size() != names) names_dirty_ = true;
    // Given back in the order of their inodes, so that the addresses that
    // later pipes take do not depend on the table's hashing.
    std::vector<std::pair<uint64_t, KAddr>> old;
    pipes_.remove_if([&](const PipeTable::Pipe& p) {
        if (p.used >= oldest) return false;
        old.emplace_back(p.ino, p.base);
        return true;
    });
    // Sorts by inode first, as the pairs hold it before the address.
    std::sort(old.begin(), old.end());
    std::vector<KAddr> gone;
    gone.reserve(old.size());
    for (const auto& [ino, base] : old) gone.push_back(base);
    arena.release_pipe_pairs(gone);
}

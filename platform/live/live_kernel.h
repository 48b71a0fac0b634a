// The run-long tables of the live source: mount structures keyed by mount
// ID, vnodes keyed by mount, device and inode, device records, pipes keyed
// by pipe inode, the byte-range locks of the current snapshot, and the
// (vnode, parent, name) entries of the name cache.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/live/arena.h"
#include "platform/live/fdinfo.h"
#include "platform/live/pipe_table.h"
#include "platform/mntinfo.h"

// A mount as the live source shows it.
struct LiveMount {
    kern::KAddr addr = 0;        // its mount structure
    kern::KAddr root_vnode = 0;  // the vnode of its root directory
    int id = -1;                 // Linux mount ID; -1 for a made-up mount
    uint64_t ns = 0;             // inode of its mount name space (0: made up)
    std::string mount_point;     // mounted-on path, as mountinfo gives it
    std::string linux_type;      // Linux type name ("ext4", "proc", ...)
    dev_t dev = 0;
    // The file-system node kind its vnodes get.
    enum Kind { UFS, NFS, ISOFS, PROCFS, NONE } kind = UFS;
};

// What is known of one file: the statx answer, or parts of it.
struct FileAttrs {
    bool known = false;  // statx succeeded
    mode_t mode = 0;     // type bits (and permissions)
    dev_t dev = 0;
    dev_t rdev = 0;
    uint64_t ino = 0;
    uint64_t size = 0;
    uint32_t nlink = 0;
    bool mount_root = false;  // the root directory of its mount
    // Only device, inode and type are known (a mapping whose file could not
    // be statx'd): never overwrites what an earlier statx gave.
    bool partial = false;
    bool operator==(const FileAttrs&) const = default;
};

class LiveKernel {
public:
    explicit LiveKernel(int proc_fd);

    LiveArena arena;
    int proc_fd() const { return proc_fd_; }

    // ---- mounts
    // The mount with Linux ID `id`, as the mountinfo of this process or of
    // process `pid` gives it; null when neither knows it.
    LiveMount* mount_by_id(int id, int pid);
    // The mount that holds `path` on device `dev` (a mapping of process
    // `pid`, whose mount name space is `ns`): the longest mounted-on prefix
    // among that name space's mounts of that device.
    LiveMount* mount_for_path(const std::string& path, dev_t dev, uint64_t ns, int pid);
    // The mount name space of process `pid` (0: this process); 0 when it
    // cannot be read.
    uint64_t mount_namespace(int pid);
    // A made-up mount for files on no listed mount (anonymous inodes,
    // memory files, name spaces): mounted-on text `on`, from `from`.
    LiveMount* made_up_mount(const std::string& on, const std::string& from,
                             const std::string& type);

    // ---- vnodes
    // The vnode of a file with attributes `a` on mount `m`. `path` is the
    // path the process sees (empty when none); it becomes name cache
    // entries unless `named` is false (a deleted file). Attributes are
    // refreshed at every call.
    kern::KAddr vnode_for(LiveMount& m, const FileAttrs& a, const std::string& path, bool named);
    // The one vnode of all files of made-up mount `m` (type VNON).
    kern::KAddr anon_vnode(LiveMount& m);
    // The UFS inode behind a vnode (0 when it has none).
    kern::KAddr inode_of(kern::KAddr vnode) const;

    // ---- pipes: two pipe objects per pipe inode, each the other's peer.
    kern::KAddr pipe_end(uint64_t ino, bool write_end);
    // Asks the processor's caches for where pipe_end(ino) looks, a few
    // descriptors ahead of asking it.
    void prefetch_pipe(uint64_t ino) const { pipes_.prefetch(ino); }

    // ---- fixed objects
    // A nonzero operations-vector address for a descriptor type.
    kern::KAddr fileops(int16_t dtype);
    kern::KAddr ncsize_word() const { return ncsize_word_; }
    kern::KAddr nchashtbl_word() const { return nchashtbl_word_; }

    // ---- locks of the current snapshot
    // Puts a lock at the head of the inode's list; `owner` is a process
    // (POSIX) or a file structure (flock and open-file-description locks).
    void add_lock(kern::KAddr inode, const LinuxLock& l, kern::KAddr owner);
    // Drops all snapshot objects: locks are emptied from the inodes. Run
    // objects that no snapshot used in this cycle or the one before are
    // given back (see release_unused()).
    void new_snapshot();
    // Run objects now allocated: vnodes, file-system nodes, device records,
    // mounts and pipes.
    size_t run_objects() const { return arena.run_objects(); }

    // ---- name cache
    // Lays out the name cache in memory when entries changed since the
    // last layout.
    void layout_name_cache();
    size_t name_entries() const { return names_.size(); }

private:
    struct VnodeRec {
        kern::KAddr vnode = 0;
        kern::KAddr data = 0;   // inode, nfs, iso or pfs node
        uint32_t data_len = 0;  // its size
    };
    struct NameEntry {
        kern::KAddr parent = 0;
        std::string name;
    };
    using VnodeKey = std::tuple<kern::KAddr, dev_t, uint64_t>;  // mount, device, inode
    struct VnodeKeyHash {
        size_t operator()(const VnodeKey& k) const {
            uint64_t h = std::get<2>(k) * 0x9E3779B97F4A7C15ull;
            h ^= (uint64_t(std::get<1>(k)) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
            h ^= uint64_t(std::get<0>(k)) * 0x165667B19E3779F9ull;
            return size_t(h ^ (h >> 29));
        }
    };
    // The last vnode_for() call of a file in this cycle, and the count of
    // changes right after it. The same call again with nothing changed
    // since would write what is there already: it is answered from here.
    // A walk meets the same few files through thousands of descriptors.
    // The call reads and writes only entries it made or found, so entries
    // added since cannot alter what it would do; entries overwritten or
    // dropped can.
    struct VnodeCall {
        uint64_t changes = 0;
        FileAttrs attrs;
        std::string path;
        bool named = false;
        kern::KAddr vnode = 0;
    };
    using PathKey = std::pair<kern::KAddr, std::string>;  // mount, path within it

    // Reads the mountinfo of process `pid` (0: this process) unless its
    // name space was read during this snapshot.
    void load_mounts(int pid);
    LiveMount* add_mount(const LinuxMount& lm, uint64_t ns);
    kern::KAddr specinfo_for(dev_t dev);
    // The vnode for directory `rel` (within `m`) named in a path; made as a
    // directory placeholder when no statx'd vnode is known for it.
    kern::KAddr dir_vnode(LiveMount& m, const std::string& rel);
    // Writes the vnode (and its node) from `a`; `rel` is its path within
    // `m`, null when unknown.
    void fill_vnode(LiveMount& m, VnodeRec& r, const FileAttrs& a, const std::string* rel);
    // Enters the name cache entries of `rel` (a path within `m`) ending
    // at `vnode`.
    void name_path(LiveMount& m, kern::KAddr vnode, const std::string& rel);
    void set_name(kern::KAddr vnode, kern::KAddr parent, const std::string& name);
    // Marks a vnode as shown in the current cycle.
    void touch(kern::KAddr vnode) { vnode_use_[vnode] = cycle_; }
    // Counts a change of what the vnode tables, names or vnodes held (see
    // VnodeCall); what is only added (a new vnode, path or name) is not
    // counted: no earlier lookup depends on it.
    void changed() { ++changes_; }
    // The bytes of a vnode (unless `with_vnode` is false) and of its node,
    // to tell whether writing them again changed them.
    std::vector<uint8_t> vnode_bytes(const VnodeRec& r, bool with_vnode) const;
    // Allocates the file-system node of `r` when it has none of `len` bytes.
    void ensure_data(VnodeRec& r, uint32_t len);
    // Gives back the vnodes (with their nodes and names) and pipes that no
    // snapshot showed in this cycle or the one before. Mounts, their root
    // vnodes and the directories above a kept vnode stay, so that the
    // listing's caches of mount structures and root vnodes by address stay
    // true for the whole run.
    void release_unused();

    int proc_fd_;
    std::map<int, std::unique_ptr<LiveMount>> mounts_by_id_;
    std::map<std::string, std::unique_ptr<LiveMount>> made_up_;
    std::map<uint64_t, bool> namespaces_read_;  // mount name spaces whose mountinfo was read
    bool own_mounts_read_ = false;              // this process's, in this snapshot
    std::set<std::pair<int, int>> unlisted_;    // (mount ID, process) found in no list
    std::map<VnodeKey, VnodeRec> vnodes_;
    std::map<PathKey, kern::KAddr> paths_;
    std::unordered_map<kern::KAddr, kern::KAddr> data_of_;      // vnode -> node
    std::set<kern::KAddr> placeholders_;                        // directories known only by path
    std::map<std::pair<dev_t, uint64_t>, kern::KAddr> inodes_;  // UFS inodes by device, inode
    std::map<dev_t, kern::KAddr> specinfos_;
    PipeTable pipes_;
    // The pipe asked for last (npos: none since the last snapshot began).
    size_t last_pipe_ = PipeTable::npos;
    // The mount found by its ID last (null: none yet).
    LiveMount* last_mount_ = nullptr;
    // The last cycle (process table snapshot) that showed each vnode.
    std::unordered_map<kern::KAddr, uint32_t> vnode_use_;
    // Every vnode that was ever a mount's root: never given back.
    std::set<kern::KAddr> roots_;
    uint32_t cycle_ = 1;
    uint64_t changes_ = 0;
    std::unordered_map<VnodeKey, VnodeCall, VnodeKeyHash> calls_;
    std::array<kern::KAddr, 8> fileops_small_{};
    std::map<int16_t, kern::KAddr> fileops_;
    std::vector<kern::KAddr> locked_inodes_;
    std::unordered_map<kern::KAddr, NameEntry> names_;
    bool names_dirty_ = true;
    kern::KAddr ncsize_word_ = 0, nchashtbl_word_ = 0;
};

// The vnode type (kern::VREG ...) of Linux mode bits.
uint32_t vnode_type_of_mode(mode_t mode);

// The objects of one process that the live source makes only when the walk
// first reads them: its descriptor table with the files behind it, and its
// address space with the mapped files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/live/live_kernel.h"
#include "platform/live/process_table.h"

// Where a process's own objects sit inside its slot of the process range.
namespace proc_slot {
constexpr uint32_t KINFO = 0x000;     // a copy of its kinfo_proc (1064 bytes)
constexpr uint32_t FILEDESC = 0x600;  // its descriptor table (60 bytes)
constexpr uint32_t VMSPACE = 0x700;   // its address space (192 bytes)
}  // namespace proc_slot
static_assert(proc_slot::KINFO + sizeof(kern::kinfo_proc) <= proc_slot::FILEDESC &&
                  proc_slot::FILEDESC + sizeof(kern::filedesc) <= proc_slot::VMSPACE &&
                  proc_slot::VMSPACE + sizeof(kern::vmspace) <= LiveArena::PROC_SLOT,
              "a process's objects fit in its slot");

struct ProcFdReads;

// What the file structure of one descriptor is made of, as far as it needs
// none of the live source's shared tables: decided from its answers (see
// fd_reads.h) by the thread that read them, so that the table's builder
// only looks up and writes. One entry per descriptor of the answers, in
// their order.
struct FdPlan {
    // ANSWERS: built from the answers themselves, as when no plan is
    // given (a link or fdinfo that could not be read, attributes still to
    // be asked for, a sharing not yet found).
    enum Kind : uint8_t { ANSWERS, SOCKET, PIPE, KQUEUE, FILE };
    int32_t fd = -1;
    Kind kind = ANSWERS;
    bool cloexec = false;
    bool write_end = false;  // a pipe's write end
    int32_t shares = -1;     // the earlier descriptor whose file structure it shares, -1 none
    uint32_t flag = 0;       // the file structure's flags (kern::KFREAD ...)
    int32_t epoll_targets = 0;
    uint64_t offset = 0;
    uint64_t ino = 0;    // a socket's or pipe's inode
    uint64_t netns = 0;  // a socket's network namespace as read with it (0: looked up)
};

// Fills `r->plan` from `r->fds`: one entry per descriptor. Makes no system
// call and touches nothing but `*r`: any thread may call it.
void plan_descriptors(ProcFdReads* r);

// Fills the descriptor table in the slot at `slot` from /proc/PID/fd,
// fdinfo, cwd and root, as `ahead` holds them when given (read ahead of
// time, see fd_reads.h), else as read now; a plan that `ahead` holds (see
// plan_descriptors()) is followed, and the table is the same. A process
// that cannot be read keeps a table of reference count 0, which the walk
// skips.
void build_descriptor_table(LiveKernel& k, const LinuxProcess& p, kern::KAddr slot,
                            const ProcFdReads* ahead = nullptr);

// A file-backed mapping.
struct FileMapping {
    uint64_t start = 0, end = 0, offset = 0;
    dev_t dev = 0;
    uint64_t ino = 0;
    std::string range;  // "start-end" as maps gives it (the map_files name)
    std::string path;
    // The file's attributes and mount when the source read them with the
    // mapping (else statx tells them); `path` is then within that mount
    // when `in_mount` is set.
    FileAttrs attrs;
    int mnt_id = -1;
    bool in_mount = false;
};

// Reads the file-backed mappings of process `pid` under `proc_fd` from
// /proc/PID/maps, the first mapping of each file with that file's
// attributes and mount; false when maps cannot be read.
bool read_file_mappings(int proc_fd, int pid, std::vector<FileMapping>* out);

// Fills the address space in the slot at `slot`: one map entry per
// file-backed mapping, one vnode-backed memory object per mapped file. The
// mappings are `given`, or else those of /proc/PID/maps.
void build_address_space(LiveKernel& k, const LinuxProcess& p, kern::KAddr slot,
                         const std::vector<FileMapping>* given = nullptr);

// The file-structure flags (kern::KFREAD ...) of Linux open flags.
uint32_t kernel_file_flags(uint32_t linux_flags);

// statx of `rel` under the proc root, following the magic link but never
// waiting for a file system (cached attributes only). `*mnt_id` gets the
// mount ID when the kernel gives it, else -1.
bool proc_statx(int proc_fd, const std::string& rel, FileAttrs* a, int* mnt_id);

// The path of a link text: `link` without the " (deleted)" that Linux adds
// to a file that was removed (link count 0); tells whether it was.
bool deleted_link_path(const std::string& link, const FileAttrs& a, std::string* path);

// The vnode of a file that process `pid` reaches through a link whose text
// is `link` ("/path", "/path (deleted)", "anon_inode:[eventfd]", ...).
kern::KAddr link_vnode(LiveKernel& k, int pid, const std::string& link, const FileAttrs& a,
                       int mnt_id);

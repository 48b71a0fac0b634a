// A process's descriptor table: one file structure per open file
// description (descriptors that dup() made share it), the vnode, pipe,
// socket or kqueue behind each, and the locks held through it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/live/fd_reads.h"
#include "platform/live/process_objects.h"
#include "platform/live/procfs_files.h"
#include "platform/live/sockets.h"

using kern::KAddr;

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const std::string DELETED = " (deleted)";
// The link text of an epoll instance. (Compared as a view: its length
// first, then the bytes; a plain string against a C string compares the
// bytes of every link.)
constexpr std::string_view EVENTPOLL = "anon_inode:[eventpoll]";

// The name of the Linux internal file system that a link text not on any
// listed mount comes from.
std::string internal_fs_name(const std::string& text) {
    if (starts_with(text, "/memfd:")) return "memfd";
    if (starts_with(text, "/dmabuf:")) return "dmabuf";
    if (starts_with(text, "/SYSV")) return "sysvshm";
    size_t colon = text.find(':');
    if (text[0] != '/' && colon != std::string::npos && colon > 0) return text.substr(0, colon);
    return "internal";
}

}  // namespace

uint32_t kernel_file_flags(uint32_t f) {
    uint32_t k = 0;
    if ((f & O_PATH) == 0) {
        switch (f & O_ACCMODE) {
            case O_RDONLY:
                k = kern::KFREAD;
                break;
            case O_WRONLY:
                k = kern::KFWRITE;
                break;
            case O_RDWR:
                k = kern::KFREAD | kern::KFWRITE;
                break;
            default:
                break;
        }
    }
    if (f & O_NONBLOCK) k |= kern::KFNONBLOCK;
    if (f & O_APPEND) k |= kern::KFAPPEND;
    if (f & O_ASYNC) k |= kern::KFASYNC;
    if (f & (O_SYNC | O_DSYNC)) k |= kern::KFFSYNC;
    if (f & O_DIRECT) k |= kern::KFDIRECT;
    return k;
}

bool proc_statx(int proc_fd, const std::string& rel, FileAttrs* a, int* mnt_id) {
    struct statx sx {};
    *a = FileAttrs{};
    *mnt_id = -1;
    if (statx(proc_fd, rel.c_str(), AT_STATX_DONT_SYNC, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0)
        return false;
    a->known = true;
    a->mode = sx.stx_mode;
    a->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    a->rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    a->ino = sx.stx_ino;
    a->size = sx.stx_size;
    a->nlink = sx.stx_nlink;
    a->mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                    (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    if (sx.stx_mask & STATX_MNT_ID) *mnt_id = int(sx.stx_mnt_id);
    return true;
}

bool deleted_link_path(const std::string& link, const FileAttrs& a, std::string* path) {
    bool deleted = ends_with(link, DELETED) && (!a.known || a.nlink == 0);
    *path = deleted ? link.substr(0, link.size() - DELETED.size()) : link;
    return deleted;
}

KAddr link_vnode(LiveKernel& k, int pid, const std::string& link, const FileAttrs& a, int mnt_id) {
    if (link.empty()) return 0;
    // Most links name a file that is there: their text is the path.
    std::string trimmed;
    bool deleted = ends_with(link, DELETED) && deleted_link_path(link, a, &trimmed);
    const std::string& path = deleted ? trimmed : link;
    LiveMount* m = link[0] == '/' && mnt_id > 0 ? k.mount_by_id(mnt_id, pid) : nullptr;
    if (m) return k.vnode_for(*m, a, path, !deleted);
    // Not on a listed mount: an anonymous inode, a memory file, a name
    // space... A made-up mount carries the text that says what it is.
    if (starts_with(link, "anon_inode:")) {
        LiveMount* am = k.made_up_mount(link.substr(11), "anon_inode", "anon_inodefs");
        return am ? k.anon_vnode(*am) : 0;
    }
    std::string fs = internal_fs_name(path);
    LiveMount* im = k.made_up_mount(path, fs, fs);
    if (!im) return 0;
    return a.known ? k.vnode_for(*im, a, std::string(), false) : k.anon_vnode(*im);
}

void plan_descriptors(ProcFdReads* r) {
    r->plan.clear();
    if (!r->listed) return;
    r->plan.resize(r->fds.size());
    for (size_t i = 0; i < r->fds.size(); ++i) {
        const FdReads& a = r->fds[i];
        FdPlan& pl = r->plan[i];
        pl.fd = a.fd;
        // What TableBuilder::file_for() decides from the same answers.
        if (!a.link.ok || !a.info.ok || a.shares == FdReads::NOT_ASKED) continue;
        pl.cloexec = (a.parsed.flags & O_CLOEXEC) != 0;
        const uint32_t flags = a.parsed.flags & ~uint32_t(O_CLOEXEC);
        pl.shares = a.shares;
        pl.flag = kernel_file_flags(flags);
        pl.offset = a.parsed.pos;
        LinkKind kind = link_kind(a, &pl.ino);
        if (kind == LinkKind::SOCKET) {
            pl.kind = FdPlan::SOCKET;
            pl.netns = a.sock_netns;
        } else if (kind == LinkKind::PIPE) {
            pl.kind = FdPlan::PIPE;
            pl.write_end = (flags & O_ACCMODE) == O_WRONLY;
        } else if (std::string_view(a.link.text) == EVENTPOLL) {
            pl.kind = FdPlan::KQUEUE;
            pl.epoll_targets = a.parsed.epoll_targets;
        } else if (a.stat.done) {
            pl.kind = FdPlan::FILE;
        }
    }
}

namespace {

// The answers read ahead for a table are written by another thread, and
// each descriptor's pipe is looked up in a table far larger than the
// processor's caches: a descriptor's answers and lookups are asked of the
// caches while the ones before it are built, so that their misses overlap.
// AHEAD_ANSWERS places ahead, the answers themselves (those the plan, when
// there is one, leaves to be read); AHEAD_LOOKUP places ahead (their
// answers in the caches by then), what they point to.
constexpr size_t AHEAD_ANSWERS = 8, AHEAD_LOOKUP = 4;

struct Prefetch {
    const LiveKernel& k;
    const ProcFdReads& ahead;
    const std::vector<FdPlan>* plan;  // null: none

    void answers(size_t i) const {
        if (i >= ahead.fds.size()) return;
        if (plan && (*plan)[i].kind != FdPlan::FILE && (*plan)[i].kind != FdPlan::ANSWERS) return;
        const char* r = reinterpret_cast<const char*>(&ahead.fds[i]);
        for (size_t b = 0; b < sizeof(FdReads); b += 64) __builtin_prefetch(r + b);
    }
    void lookups(size_t i) const {
        if (i >= ahead.fds.size()) return;
        if (plan) {
            const FdPlan& pl = (*plan)[i];
            if (pl.kind == FdPlan::PIPE) k.prefetch_pipe(pl.ino);
            if (pl.kind == FdPlan::FILE) __builtin_prefetch(ahead.fds[i].link.text.data());
            return;
        }
        const FdReads& r = ahead.fds[i];
        __builtin_prefetch(r.link.text.data());
        if (r.kind == LinkKind::PIPE) k.prefetch_pipe(r.kind_ino);
    }
};

// What the walk of one process builds.
struct TableBuilder {
    LiveKernel& k;
    const LinuxProcess& p;
    KAddr paddr;
    std::string base;  // "PID"
    // The file structure built for each descriptor so far, in ascending
    // descriptor order.
    std::vector<std::pair<int, KAddr>> file_of;
    std::set<std::tuple<KAddr, int64_t, int64_t, bool>> posix_locks;
    // The reads of /proc for this process (made ahead of time, or now).
    ProcFdReader* reader = nullptr;

    // The vnode that stands for a file whose link cannot be read: VNON on a
    // made-up mount that names the failure.
    KAddr unreadable_vnode(int err) {
        LiveMount* m =
            k.made_up_mount("unknown", std::string("readlink: ") + strerror(err), "unknown");
        return m ? k.anon_vnode(*m) : 0;
    }
    KAddr unreadable_file(int err) {
        kern::file f{};
        f.f_type = kern::DTYPE_VNODE;
        f.f_count = 1;
        f.f_ops = k.fileops(kern::DTYPE_VNODE);
        f.f_data = unreadable_vnode(err);
        return k.arena.put(f, Lifetime::Process);
    }

    KAddr file_of_fd(int fd) const {
        auto it = std::lower_bound(file_of.begin(), file_of.end(), std::make_pair(fd, KAddr(0)));
        return it != file_of.end() && it->first == fd ? it->second : 0;
    }

    KAddr dir_vnode(const char* which) {
        std::string link;
        if (!reader->dir_link(which, &link)) return errno == ENOENT ? 0 : unreadable_vnode(errno);
        FileAttrs a;
        int mnt_id = -1;
        reader->dir_stat(which, &a, &mnt_id);
        return link_vnode(k, p.proc_entry(), link, a, mnt_id);
    }

    void add_locks(KAddr vnode, KAddr file, const FdInfo& info, kern::file* f) {
        auto* v = k.arena.at<kern::vnode>(vnode);
        if (!v || v->v_tag != kern::VT_UFS || info.locks.empty()) return;
        KAddr inode = v->v_data;
        for (const LinuxLock& l : info.locks) {
            if (l.kind == LinuxLock::POSIX) {
                // Owned by the process: one entry however many of its
                // descriptors show it.
                if (posix_locks.insert({inode, l.start, l.end, l.write}).second)
                    k.add_lock(inode, l, paddr);
            } else {
                k.add_lock(inode, l, file);
                f->f_flag |= kern::KFHASLOCK;
            }
        }
    }

    // The object behind the file structure of a socket, pipe end or
    // kqueue descriptor planned as `pl`.
    KAddr planned_data(const FdPlan& pl, int fd) {
        switch (pl.kind) {
            case FdPlan::SOCKET:
                return pl.netns ? live_known_socket_object(k.arena, pl.netns, pl.ino)
                                : live_socket_object(k.arena, p.proc_entry(), fd, pl.ino);
            case FdPlan::PIPE:
                return k.pipe_end(pl.ino, pl.write_end);
            case FdPlan::KQUEUE: {
                kern::kqueue kq{};
                kq.kq_count = pl.epoll_targets;
                return k.arena.put(kq, Lifetime::Process);
            }
            default:
                return 0;
        }
    }

    // The file structure an earlier descriptor `earlier` has, counted once
    // more; 0 when there is none to share.
    KAddr shared_file(int earlier) {
        KAddr shared = earlier >= 0 ? file_of_fd(earlier) : 0;
        if (shared)
            if (auto* f = k.arena.at<kern::file>(shared)) ++f->f_count;
        return shared;
    }

    // A new file structure for descriptor `fd` as `pl` describes it; a
    // file's vnode is named by `link`, `attrs` and the mount `stat_mnt_id`
    // (where fdinfo `info` names none), its locks are those of `info`.
    KAddr new_file(const FdPlan& pl, int fd, const std::string& link, FileAttrs attrs,
                   int stat_mnt_id, const FdInfo& info) {
        KAddr fa = k.arena.alloc(sizeof(kern::file), Lifetime::Process);
        auto* f = k.arena.at<kern::file>(fa);
        if (!f) return 0;
        f->f_flag = pl.flag;
        f->f_count = 1;
        f->f_offset = pl.offset;
        if (pl.kind == FdPlan::FILE) {
            f->f_type = kern::DTYPE_VNODE;
            if (!attrs.known) attrs.ino = info.ino;  // what fdinfo still tells
            const int mnt_id = info.mnt_id > 0 ? info.mnt_id : stat_mnt_id;
            KAddr vnode = link_vnode(k, p.proc_entry(), link, attrs, mnt_id);
            f = k.arena.at<kern::file>(fa);  // the arena may have grown
            f->f_data = vnode;
            add_locks(vnode, fa, info, f);
        } else {
            f->f_type = pl.kind == FdPlan::SOCKET ? kern::DTYPE_SOCKET
                        : pl.kind == FdPlan::PIPE ? kern::DTYPE_PIPE
                                                  : kern::DTYPE_KQUEUE;
            KAddr data = planned_data(pl, fd);
            f = k.arena.at<kern::file>(fa);
            f->f_data = data;
        }
        f->f_ops = k.fileops(f->f_type);
        file_of.emplace_back(fd, fa);
        return fa;
    }

    // file_for() of a descriptor whose plan `pl` tells all but the shared
    // lookups; `a` are its answers.
    KAddr planned_file(const FdPlan& pl, const FdReads& a, bool* cloexec) {
        *cloexec = pl.cloexec;
        if (KAddr shared = shared_file(pl.shares)) return shared;
        return new_file(pl, a.fd, a.link.text, a.stat.attrs, a.stat.mnt_id, a.parsed);
    }

    // Builds the file structure of descriptor `fd` and tells whether it is
    // closed on exec; 0 when it vanished.
    KAddr file_for(int fd, bool* cloexec) {
        const std::string* read = reader->link(fd);
        if (!read) {
            if (errno == ENOENT) return 0;  // closed meanwhile
            // Open, but not ours to look at: still a descriptor.
            return unreadable_file(errno);
        }
        const std::string& link = *read;
        FdInfo info;
        bool got = reader->info(fd, &info);
        if (!got && errno == ENOENT) return 0;  // closed meanwhile
        // Unreadable or not an fdinfo text: the link is all there is.
        if (!got) info = FdInfo{};
        // Close-on-exec belongs to the descriptor, not to the open file
        // description; fdinfo shows it among the open flags.
        *cloexec = (info.flags & O_CLOEXEC) != 0;
        info.flags &= ~uint32_t(O_CLOEXEC);
        if (KAddr shared = shared_file(reader->shared_with(fd, info))) return shared;
        // The same plan the reading threads make, from the answers read now.
        FdPlan pl;
        pl.flag = kernel_file_flags(info.flags);
        pl.offset = info.pos;
        LinkKind kind = reader->kind(fd, &pl.ino);
        FileAttrs a;
        int mnt_id = -1;
        if (kind == LinkKind::SOCKET) {
            pl.kind = FdPlan::SOCKET;
            pl.netns = reader->socket_netns(fd);
        } else if (kind == LinkKind::PIPE) {
            pl.kind = FdPlan::PIPE;
            pl.write_end = (info.flags & O_ACCMODE) == O_WRONLY;
        } else if (std::string_view(link) == EVENTPOLL) {
            pl.kind = FdPlan::KQUEUE;
            pl.epoll_targets = info.epoll_targets;
        } else {
            pl.kind = FdPlan::FILE;
            reader->stat(fd, &a, &mnt_id);
        }
        return new_file(pl, fd, link, a, mnt_id, info);
    }
};

}  // namespace

void build_descriptor_table(LiveKernel& k, const LinuxProcess& p, KAddr slot,
                            const ProcFdReads* ahead) {
    TableBuilder b{k, p, slot + proc_slot::KINFO, std::to_string(p.proc_entry()), {}, {}};
    ProcFdReader reader(k.proc_fd(), p.proc_entry(), ahead);
    b.reader = &reader;
    // A plan decided for the answers is followed; its entries are theirs.
    const std::vector<FdPlan>* plan =
        ahead && ahead->listed && ahead->plan.size() == ahead->fds.size() ? &ahead->plan : nullptr;
    std::vector<int> fds;
    if (plan) {
        fds.reserve(plan->size());
        for (const FdPlan& pl : *plan) fds.push_back(pl.fd);
    } else if (!reader.list(&fds)) {
        return;
    }
    kern::filedesc fdt{};
    fdt.fd_refcnt = 1;
    fdt.fd_cdir = b.dir_vnode("cwd");
    fdt.fd_rdir = b.dir_vnode("root");
    // Room for the highest descriptor; the table ends after the highest
    // one still open.
    const size_t slots = fds.empty() ? 0 : size_t(fds.back()) + 1;
    std::vector<KAddr> files(slots, 0);
    std::vector<uint8_t> flags(slots, 0);
    b.file_of.reserve(fds.size());
    size_t used = 0;
    // The answers hold the descriptors in the list's order.
    static const ProcFdReads none;
    const bool prefetch = ahead && ahead->listed && ahead->fds.size() == fds.size();
    const Prefetch ask{k, prefetch ? *ahead : none, plan};
    for (size_t i = 0; prefetch && i < AHEAD_ANSWERS; ++i) ask.answers(i);
    for (size_t i = 0; prefetch && i < AHEAD_LOOKUP; ++i) ask.lookups(i);
    for (size_t i = 0; i < fds.size(); ++i) {
        const int fd = fds[i];
        if (prefetch) {
            ask.answers(i + AHEAD_ANSWERS);
            ask.lookups(i + AHEAD_LOOKUP);
        }
        bool cloexec = false;
        KAddr fa = plan && (*plan)[i].kind != FdPlan::ANSWERS
                       ? b.planned_file((*plan)[i], ahead->fds[i], &cloexec)
                       : b.file_for(fd, &cloexec);
        if (!fa) continue;  // closed while we looked
        files[size_t(fd)] = fa;
        flags[size_t(fd)] = cloexec ? kern::UF_EXCLOSE : 0;
        used = size_t(fd) + 1;
    }
    files.resize(used);
    flags.resize(used);
    fdt.fd_nfiles = int32_t(files.size());
    // With no descriptors the highest one is given as 0, not -1: the walk
    // would take -1 for a huge descriptor and pass over the process's
    // directories too.
    fdt.fd_lastfile = files.empty() ? 0 : int32_t(files.size()) - 1;
    fdt.fd_freefile = 0;
    if (!files.empty()) {
        fdt.fd_ofiles = k.arena.alloc(files.size() * sizeof(KAddr), Lifetime::Process);
        fdt.fd_ofileflags = k.arena.alloc(flags.size(), Lifetime::Process);
        k.arena.write(fdt.fd_ofiles, files.data(), files.size() * sizeof(KAddr));
        k.arena.write(fdt.fd_ofileflags, flags.data(), flags.size());
    }
    k.arena.write(slot + proc_slot::FILEDESC, &fdt, sizeof fdt);
}

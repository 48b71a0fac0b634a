#include "platform/bpf/bpf_source.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/bpf/bpf_iterators.h"
#include "platform/bpf/records.h"
#include "platform/live/fd_reads.h"
#include "platform/live/process_objects.h"
#include "platform/live/process_table.h"
#include "platform/live/procfs_files.h"
#include "platform/live/sock_info.h"
#include "platform/live/sockets.h"

namespace {

// The records of one iterator run, in the order written: each begins with a
// header whose length is checked against what is left.
class Records {
public:
    explicit Records(const std::string& s) : s_(s) {}
    // The next record, or null at the end (or at a malformed record).
    const vr_head* next() {
        if (at_ + sizeof(vr_head) > s_.size()) return nullptr;
        auto* h = reinterpret_cast<const vr_head*>(s_.data() + at_);
        if (h->len < sizeof(vr_head) || h->len % 8 || h->len > s_.size() - at_) return nullptr;
        at_ += h->len;
        return h;
    }
    size_t offset() const { return at_; }
    void seek(size_t at) { at_ = at; }

private:
    const std::string& s_;
    size_t at_ = 0;
};

// A record of type T, when the header is long enough to hold it.
template <class T>
const T* as(const vr_head* h, vr_kind kind) {
    return h->kind == uint32_t(kind) && h->len >= sizeof(T) ? reinterpret_cast<const T*>(h)
                                                            : nullptr;
}

// The path that follows a record's body.
std::string path_after(const vr_head* h, size_t body, uint32_t len) {
    if (len > h->len - body) len = uint32_t(h->len - body);
    return std::string(reinterpret_cast<const char*>(h) + body, len);
}

// A kernel device number (major above bit 20) as a user-space dev_t.
dev_t user_dev(uint32_t kdev) { return makedev(kdev >> 20, kdev & 0xfffff); }

FileAttrs attrs_of(const vr_attrs& a) {
    FileAttrs f;
    f.known = true;
    f.mode = a.mode;
    f.dev = user_dev(a.dev);
    f.rdev = user_dev(a.rdev);
    f.ino = a.ino;
    f.size = a.size;
    f.nlink = a.nlink;
    f.mount_root = a.mount_root != 0;
    return f;
}

LiveSock sock_of(const vr_sock_end& e) {
    LiveSock s;
    s.linux_family = int(e.family);
    s.kind = e.family == AF_INET || e.family == AF_INET6 ? LiveSock::Inet
             : e.family == AF_UNIX                       ? LiveSock::Unix
             : e.family == AF_NETLINK                    ? LiveSock::Netlink
             : e.family == AF_PACKET                     ? LiveSock::Packet
                                                         : LiveSock::Other;
    s.type = int(e.type);
    s.protocol = int(e.protocol);
    s.state = int(e.state);
    std::memcpy(s.laddr, e.laddr, sizeof s.laddr);
    std::memcpy(s.faddr, e.faddr, sizeof s.faddr);
    s.lport = int(e.lport);
    s.fport = int(e.fport);
    s.rqueue = e.rqueue;
    s.wqueue = e.wqueue;
    s.shutdown = uint8_t(e.shutdown);
    if (s.kind == LiveSock::Unix) {
        uint32_t n = std::min<uint32_t>(e.path_len, VR_UNIX_PATH);
        s.has_path = n > 0;
        s.path.assign(e.path, n);
        s.peer = e.peer_ino;
        s.peer_known = true;
    }
    return s;
}

LinuxLock lock_of(const vr_lock& l) {
    LinuxLock k;
    k.kind = l.kind == VR_LOCK_POSIX ? LinuxLock::POSIX
             : l.kind == VR_LOCK_OFD ? LinuxLock::OFD
                                     : LinuxLock::FLOCK;
    k.write = l.write != 0;
    k.pid = l.pid;
    k.start = l.start;
    k.end = l.end;
    return k;
}

// The records of one iterator for the current snapshot: those of a few
// processes run one by one, or, once a walk asks for more, of every process
// in one run, indexed by process.
class Dump {
public:
    Dump(BpfIterators& it, BpfIterators::Which which) : it_(it), which_(which) {}
    void reset() {
        whole_.clear();
        index_.clear();
        have_whole_ = false;
        runs_ = 0;
    }
    // The records of process `tgid`: into *own when run for it alone, else
    // as the ranges of the whole run. False when the iterator failed.
    bool of(int tgid, std::string* own, std::vector<std::pair<size_t, size_t>>* ranges) {
        ranges->clear();
        if (!have_whole_ && runs_ < ONE_BY_ONE) {
            ++runs_;
            own->clear();
            return it_.run(which_, tgid, own);
        }
        if (!have_whole_) {
            have_whole_ = true;
            if (!it_.run(which_, 0, &whole_)) return false;
            Records r(whole_);
            size_t start = 0;
            int last = 0;
            while (const vr_head* h = r.next()) {
                if (h->tgid != last) {
                    if (last) index_[last].emplace_back(start, r.offset() - h->len);
                    last = h->tgid;
                    start = r.offset() - h->len;
                }
            }
            if (last) index_[last].emplace_back(start, r.offset());
        }
        auto found = index_.find(tgid);
        if (found != index_.end()) *ranges = found->second;
        return true;
    }
    const std::string& whole() const { return whole_; }

private:
    // Processes asked for one by one before a walk is taken to be listing
    // them all (as the /proc source's read-ahead reckons it).
    static constexpr int ONE_BY_ONE = 8;
    BpfIterators& it_;
    BpfIterators::Which which_;
    std::string whole_;
    std::unordered_map<int, std::vector<std::pair<size_t, size_t>>> index_;
    bool have_whole_ = false;
    int runs_ = 0;
};

class BpfFacts : public LiveFacts {
public:
    explicit BpfFacts(int proc_fd)
        : proc_fd_(proc_fd),
          it_(std::make_unique<BpfIterators>()),
          files_(*it_, BpfIterators::FILES),
          maps_(*it_, BpfIterators::MAPPINGS) {}
    ~BpfFacts() override { close(proc_fd_); }
    BpfFacts(const BpfFacts&) = delete;
    BpfFacts& operator=(const BpfFacts&) = delete;
    // Loads the iterators; false with the reason in *why.
    bool load(std::string* why);

    bool processes(std::vector<LinuxProcess>* out, std::string* err) override {
        files_.reset();
        maps_.reset();
        out->clear();
        std::string recs;
        if (!it_->run(BpfIterators::TASKS, 0, &recs)) {
            *err = "can't read the process list from the kernel's task list";
            return false;
        }
        Records r(recs);
        while (const vr_head* h = r.next()) {
            const vr_proc* p = as<vr_proc>(h, VR_PROC);
            if (!p) continue;
            LinuxProcess lp;
            lp.pid = p->h.tgid;
            lp.ppid = p->ppid;
            lp.pgid = p->pgid;
            lp.ruid = p->ruid;
            lp.euid = p->euid;
            lp.state = char(p->state);
            lp.comm.assign(p->comm, strnlen(p->comm, VR_COMM));
            lp.text_kb = p->text_kb;
            lp.data_kb = p->data_kb;
            lp.stack_kb = p->stack_kb;
            if (p->pad[0]) {
                // A kernel thread: /proc names it in full (a workqueue
                // worker with what it works for), as the listing shows it.
                std::string stat, rel = std::to_string(lp.pid) + "/stat";
                LinuxProcess named;
                if (read_proc_file(proc_fd_, rel.c_str(), &stat, true) &&
                    parse_proc_stat(stat, &named) && named.pid == lp.pid)
                    lp.comm = named.comm;
            }
            out->push_back(std::move(lp));
        }
        // A process that /proc lists and the iterators do not walk (the
        // kernel may keep some from them) is read from /proc, wholly.
        hidden_.clear();
        std::vector<int> listed;
        if (list_numeric_entries(proc_fd_, ".", &listed)) {
            std::unordered_set<int> seen;
            for (const LinuxProcess& p : *out) seen.insert(p.pid);
            for (int pid : listed) {
                LinuxProcess lp;
                if (seen.count(pid) || !read_linux_process(proc_fd_, pid, &lp)) continue;
                hidden_.insert(pid);
                out->push_back(std::move(lp));
            }
        }
        std::sort(out->begin(), out->end(),
                  [](const LinuxProcess& a, const LinuxProcess& b) { return a.pid < b.pid; });
        return true;
    }

    std::unique_ptr<ProcFdReads> descriptors(LiveArena& arena, int pid) override {
        if (hidden_.count(pid)) return nullptr;
        auto out = std::make_unique<ProcFdReads>();
        std::string own;
        std::vector<std::pair<size_t, size_t>> ranges;
        if (!files_.of(pid, &own, &ranges)) return nullptr;  // read from /proc
        out->listed = true;
        read_process_dirs(proc_fd_, pid, out.get());
        int tid = 0;                                 // the thread whose table is shown
        std::unordered_map<uint64_t, int> first_fd;  // open file description -> descriptor
        auto take = [&](const std::string& s, size_t from, size_t to) {
            Records r(s);
            r.seek(from);
            FdReads* last = nullptr;
            while (r.offset() < to) {
                const vr_head* h = r.next();
                if (!h) break;
                if (h->tgid != pid) continue;
                if (const vr_file* f = as<vr_file>(h, VR_FILE)) {
                    last = nullptr;
                    // The first thread met holds the process's table (the
                    // leader, or a live thread once the leader has exited);
                    // threads of their own tables are not the process's.
                    if (!tid) tid = h->tid;
                    if (h->tid != tid) continue;
                    out->fds.push_back(file_reads(*f, &first_fd));
                    last = &out->fds.back();
                } else if (const vr_sock* so = as<vr_sock>(h, VR_SOCK)) {
                    if (!last) continue;
                    live_socket_known(arena, so->netns, so->self.ino, sock_of(so->self));
                    if (so->has_peer && so->peer.ino)
                        live_socket_known(arena, so->netns, so->peer.ino, sock_of(so->peer));
                    last->sock_netns = so->netns;
                } else if (const vr_lock* l = as<vr_lock>(h, VR_LOCK)) {
                    if (last) last->parsed.locks.push_back(lock_of(*l));
                }
            }
        };
        if (ranges.empty())
            take(own, 0, own.size());
        else
            for (auto [from, to] : ranges) take(files_.whole(), from, to);
        std::sort(out->fds.begin(), out->fds.end(),
                  [](const FdReads& a, const FdReads& b) { return a.fd < b.fd; });
        if (out->fds.empty() && !out->cwd_link.ok && out->cwd_link.err == ENOENT) {
            out->listed = false;  // the process has gone
            out->list_err = ENOENT;
        }
        return out;
    }

    bool mappings(int pid, std::vector<FileMapping>* out) override {
        out->clear();
        if (hidden_.count(pid)) return false;
        std::string own;
        std::vector<std::pair<size_t, size_t>> ranges;
        if (!maps_.of(pid, &own, &ranges)) return false;
        auto take = [&](const std::string& s, size_t from, size_t to) {
            Records r(s);
            r.seek(from);
            while (r.offset() < to) {
                const vr_head* h = r.next();
                if (!h) break;
                const vr_vma* v = as<vr_vma>(h, VR_VMA);
                // Anonymous inodes (no file type) are not mapped files.
                if (!v || v->h.tgid != pid || !v->a.ino || !(v->a.mode & S_IFMT)) continue;
                FileMapping m;
                m.start = v->start;
                m.end = v->end;
                m.offset = v->offset;
                m.attrs = attrs_of(v->a);
                m.dev = m.attrs.dev;
                m.ino = v->a.ino;
                m.mnt_id = v->a.mnt_id;
                m.path = path_after(h, sizeof(vr_vma), v->path_len);
                m.in_mount = true;
                if (m.path.empty()) m.path = "/";
                out->push_back(std::move(m));
            }
        };
        if (ranges.empty())
            take(own, 0, own.size());
        else
            for (auto [from, to] : ranges) take(maps_.whole(), from, to);
        return true;
    }

private:
    // What /proc would tell of one descriptor, from its record.
    static FdReads file_reads(const vr_file& f, std::unordered_map<uint64_t, int>* first_fd) {
        FdReads r;
        r.fd = f.fd;
        const vr_head* h = &f.h;
        r.link.ok = f.err == 0 && f.path_len > 0;
        r.link.err = r.link.ok ? 0 : (f.err ? f.err : ENAMETOOLONG);
        if (r.link.ok) r.link.text = path_after(h, sizeof(vr_file), f.path_len);
        r.info.ok = true;
        r.parsed.pos = f.pos;
        r.parsed.flags = f.flags;
        r.parsed.mnt_id = f.a.mnt_id;
        r.parsed.ino = f.a.ino;
        r.parsed.epoll_targets = f.epoll_targets;
        if (r.link.ok && link_is_file(r.link.text)) {
            r.stat.done = true;
            r.stat.ok = true;
            r.stat.attrs = attrs_of(f.a);
            r.stat.mnt_id = f.a.mnt_id;
        }
        // Descriptors share an open file description exactly when they
        // hold the same one.
        auto [it, fresh] = first_fd->emplace(f.file, f.fd);
        r.shares = fresh ? -1 : it->second;
        return r;
    }

    int proc_fd_;
    std::unique_ptr<BpfIterators> it_;
    Dump files_, maps_;
    std::unordered_set<int> hidden_;  // processes read from /proc
};

bool BpfFacts::load(std::string* why) {
    auto& it = it_;
    if (!it->load(why)) return false;
    // The iterators number processes as the initial process ID name space
    // does; /proc must number them the same way (this program's own ID
    // tells).
    std::string recs;
    bool found = false;
    if (it->run(BpfIterators::TASKS, getpid(), &recs)) {
        Records r(recs);
        while (const vr_head* h = r.next())
            if (const vr_proc* p = as<vr_proc>(h, VR_PROC))
                found = found || (p->h.tgid == getpid() && p->ppid == getppid());
    }
    if (!found) {
        *why = "the kernel's process IDs are not this proc file system's";
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<LiveFacts> make_bpf_facts(const std::string& proc_root, std::string* why) {
    int proc_fd = open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) {
        *why = "can't open " + proc_root + ": " + strerror(errno);
        return nullptr;
    }
    auto facts = std::make_unique<BpfFacts>(proc_fd);
    return facts->load(why) ? std::move(facts) : nullptr;
}

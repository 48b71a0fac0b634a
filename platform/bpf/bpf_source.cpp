#include "platform/bpf/bpf_source.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/bpf/bpf_iterators.h"
#include "platform/bpf/process_sockets.h"
#include "platform/bpf/records.h"
#include "platform/live/fd_reads.h"
#include "platform/live/process_objects.h"
#include "platform/live/process_table.h"
#include "platform/live/procfs_files.h"
#include "platform/live/sock_info.h"
#include "platform/live/sockets.h"

static_assert(offsetof(vr_sock, peer) % 8 == 0, "a socket record without a peer stays aligned");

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
// processes run one by one; once a walk asks for more, one run over every
// process read as a stream as the walk goes. The iterators walk processes
// in ID order, as the walk lists them, so the stream holds the records of
// the process asked for and those of the one after it only.
class Dump {
public:
    Dump(BpfIterators& it, BpfIterators::Which which) : it_(it), which_(which) {}
    ~Dump() { reset(); }
    Dump(const Dump&) = delete;
    Dump& operator=(const Dump&) = delete;
    void reset() {
        if (stream_ >= 0) close(stream_);
        stream_ = -1;
        streaming_ = false;
        buf_.clear();
        at_ = 0;
        last_ = 0;
        runs_ = 0;
    }
    // The records of process `tgid` into *out; `alone` asks for a run for
    // it alone (a process the stream cannot be relied on for). False when
    // the iterator failed.
    bool of(int tgid, bool alone, std::string* out) {
        out->clear();
        if (alone || tgid <= last_ || (!streaming_ && runs_ < ONE_BY_ONE)) {
            ++runs_;
            return it_.run(which_, tgid, out);
        }
        if (!streaming_) {
            streaming_ = true;
            stream_ = it_.open_stream(which_);
            if (stream_ < 0) return false;
        }
        last_ = tgid;
        for (;;) {
            // Whole records at the front of the buffer.
            while (buf_.size() - at_ >= sizeof(vr_head)) {
                vr_head h;
                std::memcpy(&h, buf_.data() + at_, sizeof h);
                if (h.len < sizeof(vr_head) || h.len % 8) return finish(false);
                if (buf_.size() - at_ < h.len) break;
                if (h.tgid > tgid) return true;  // the next process's: kept
                if (h.tgid == tgid) out->append(buf_, at_, h.len);
                at_ += h.len;
            }
            if (stream_ < 0) return true;  // the stream has ended
            // Room for more: what is left moves to the front.
            buf_.erase(0, at_);
            at_ = 0;
            size_t had = buf_.size();
            buf_.resize(had + CHUNK);
            ssize_t n;
            do n = read(stream_, buf_.data() + had, CHUNK);
            while (n < 0 && errno == EINTR);
            buf_.resize(had + size_t(n > 0 ? n : 0));
            if (n <= 0) {
                close(stream_);
                stream_ = -1;
                if (n < 0) return finish(false);
            }
        }
    }

private:
    bool finish(bool ok) {
        buf_.clear();
        at_ = 0;
        return ok;
    }
    // Processes asked for one by one before a walk is taken to be listing
    // them all (as the /proc source's read-ahead reckons it).
    static constexpr int ONE_BY_ONE = 8;
    static constexpr size_t CHUNK = 256 * 1024;
    BpfIterators& it_;
    BpfIterators::Which which_;
    int stream_ = -1;
    bool streaming_ = false;
    std::string buf_;
    size_t at_ = 0;
    int last_ = 0;  // the process the stream was read to last
    int runs_ = 0;
};

// What /proc would tell of one descriptor, from its record.
FdReads file_reads(const vr_file& f, std::unordered_map<uint64_t, int>* first_fd) {
    FdReads r;
    r.fd = f.fd;
    const vr_head* h = &f.h;
    r.link.ok = f.err == 0 && (f.path_len > 0 || f.socket);
    r.link.err = r.link.ok ? 0 : (f.err ? f.err : ENAMETOOLONG);
    if (r.link.ok) {
        r.link.text = f.socket ? "socket:[" + std::to_string(f.a.ino) + "]"
                               : path_after(h, sizeof(vr_file), f.path_len);
        // Told here, on the reading thread, not by the table's builder.
        uint64_t ino = 0;
        r.kind = link_kind(r, &ino);
        r.kind_ino = ino;
    }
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

struct SocketKeyHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
        return size_t((k.second * 0x9E3779B97F4A7C15ull) ^ k.first);
    }
};

// The descriptors of process `pid` in the file iterator's records `recs`,
// their sockets to *socks.
void decode_files(const std::string& recs, int pid, ProcFdReads* out,
                  std::vector<KnownSocket>* socks) {
    int tid = 0;                                 // the thread whose table is shown
    std::unordered_map<uint64_t, int> first_fd;  // open file description -> descriptor
    size_t files = 0;
    for (Records count(recs); const vr_head* h = count.next();) files += h->kind == VR_FILE;
    out->fds.reserve(files);
    first_fd.reserve(files);
    // The sockets told already, by namespace and inode: the first record
    // of a socket is the one entered (see live_sockets_known), and a pair
    // whose two ends the process holds tells each end twice. The others
    // are dropped here, on the reading thread, not looked up in vain by
    // the listing's.
    std::unordered_set<std::pair<uint64_t, uint64_t>, SocketKeyHash> told;
    Records r(recs);
    FdReads* last = nullptr;
    auto tell = [&](uint64_t netns, const vr_sock_end& e) {
        if (told.insert({netns, e.ino}).second)
            socks->push_back(KnownSocket{netns, e.ino, sock_of_end(e)});
    };
    while (const vr_head* h = r.next()) {
        if (h->tgid != pid) continue;
        if (const vr_file* f = as<vr_file>(h, VR_FILE)) {
            last = nullptr;
            // The first thread met holds the process's table (the leader,
            // or a live thread once the leader has exited); threads of
            // their own tables are not the process's.
            if (!tid) tid = h->tid;
            if (h->tid != tid) continue;
            out->fds.push_back(file_reads(*f, &first_fd));
            last = &out->fds.back();
        } else if (h->kind == VR_SOCK && h->len >= offsetof(vr_sock, peer)) {
            if (!last) continue;
            // Copied whole: a record without a peer is shorter.
            vr_sock rec{};
            std::memcpy(&rec, h, std::min<size_t>(h->len, sizeof rec));
            if (h->len < sizeof rec) rec.has_peer = 0;
            tell(rec.netns, rec.self);
            if (rec.has_peer && rec.peer.ino) tell(rec.netns, rec.peer);
            last->sock_netns = rec.netns;
        } else if (const vr_lock* l = as<vr_lock>(h, VR_LOCK)) {
            if (last) last->parsed.locks.push_back(lock_of(*l));
        }
    }
    // The iterator walks a table in descriptor order.
    auto by_fd = [](const FdReads& a, const FdReads& b) { return a.fd < b.fd; };
    if (!std::is_sorted(out->fds.begin(), out->fds.end(), by_fd))
        std::sort(out->fds.begin(), out->fds.end(), by_fd);
}

// The file-backed mappings of process `pid` in the mapping iterator's
// records `recs`.
void decode_mappings(const std::string& recs, int pid, std::vector<FileMapping>* out) {
    Records r(recs);
    while (const vr_head* h = r.next()) {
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
}

// What the iterators told of one process, decoded.
struct Told {
    bool files_ok = false;
    std::unique_ptr<ProcFdReads> fds;
    std::vector<KnownSocket> socks;
    bool maps_ok = false;
    std::vector<FileMapping> maps;
};

class BpfFacts : public LiveFacts {
public:
    explicit BpfFacts(int proc_fd)
        : proc_fd_(proc_fd),
          it_(std::make_unique<BpfIterators>()),
          files_(*it_, BpfIterators::FILES),
          maps_(*it_, BpfIterators::MAPPINGS) {}
    ~BpfFacts() override {
        ahead_.reset();  // its threads end before what they read into goes
        close(proc_fd_);
    }
    BpfFacts(const BpfFacts&) = delete;
    BpfFacts& operator=(const BpfFacts&) = delete;
    // Loads the iterators `which` (the file iterator always); false with
    // the reason in *why.
    bool load(unsigned which, std::string* why);

    bool processes(std::vector<LinuxProcess>* out, std::string* err) override {
        new_snapshot();
        out->clear();
        std::string why;
        if (!it_->load(&why, BpfIterators::bit(BpfIterators::TASKS))) {
            *err = "can't read the process list from the kernel's task list: " + why;
            return false;
        }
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
            if (linux_state_to_pstat(lp.state) == kern::SZOMB) {
                // A zombie leader whose threads still run: /proc shows the
                // process through one of them, its state and sizes that
                // thread's.
                LinuxProcess live;
                if (read_linux_process(proc_fd_, lp.pid, &live) && live.tid) {
                    lp.tid = live.tid;
                    lp.state = live.state;
                    lp.text_kb = live.text_kb;
                    lp.data_kb = live.data_kb;
                    lp.stack_kb = live.stack_kb;
                }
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
        list_ = *out;
        return true;
    }

    // The snapshot that /proc listed goes on from here: the iterators read
    // its processes by their IDs, and the task iterator is not needed.
    bool take_snapshot(const std::vector<LinuxProcess>& list) override {
        new_snapshot();
        hidden_.clear();
        list_ = list;
        return true;
    }

    std::unique_ptr<ProcFdReads> descriptors(LiveArena& arena, const LinuxProcess& p) override {
        if (hidden_.count(p.pid)) return nullptr;
        Told t = told_of(p);
        if (!t.files_ok) return nullptr;  // read from /proc
        live_sockets_known(arena, t.socks);
        // Its mappings are asked for next.
        current_pid_ = p.pid;
        current_.maps_ok = t.maps_ok;
        current_.maps = std::move(t.maps);
        return std::move(t.fds);
    }

    // The walk lists every process (its caller has counted the run of
    // neighbours): the processes after the next one asked for are read
    // ahead at once, without a run of this source's own counted first.
    bool walk_lists_all() override {
        whole_walk_ = true;
        return true;
    }

    void discard(std::unique_ptr<ProcFdReads> r) override {
        if (ahead_) ahead_->discard(std::move(r));
    }

    bool mappings(const LinuxProcess& p, std::vector<FileMapping>* out) override {
        out->clear();
        if (hidden_.count(p.pid)) return false;
        if (p.pid == current_pid_ && current_.maps_ok) {
            current_.maps_ok = false;
            *out = std::move(current_.maps);
            return true;
        }
        std::string recs;
        if (!records(maps_, BpfIterators::MAPPINGS, p, &recs)) return false;
        decode_mappings(recs, p.pid, out);
        return true;
    }

private:
    void new_snapshot() {
        ahead_.reset();
        told_.clear();
        current_ = Told();
        current_pid_ = 0;
        run_ = 0;
        whole_walk_ = false;
        files_.reset();
        maps_.reset();
    }

    // The records of process `p` from one iterator, read for it alone (or
    // from the stream over every process, where the kernel cannot be given
    // one).
    bool records(Dump& dump, BpfIterators::Which which, const LinuxProcess& p, std::string* out) {
        out->clear();
        if (walks_one_process()) return it_->run(which, p.pid, out);
        // A process whose leader has exited is told by one of its threads,
        // met where that thread's ID falls in the stream: run for alone.
        return dump.of(p.pid, p.tid != 0, out);
    }

    // Reads process `p` (entry `i` of the list) with the iterators run for
    // it alone: from the read-ahead's threads.
    void read_alone(size_t i, const LinuxProcess& p, ProcFdReads* out) {
        Told& t = told_[i];
        // Each reading thread keeps its buffer from one process to the
        // next (and frees it when it ends): no growing it anew each time.
        thread_local std::string recs;
        recs.clear();
        t.files_ok = it_->run(BpfIterators::FILES, p.pid, &recs);
        if (t.files_ok) {
            fill_files(recs, p, out, &t.socks);
            plan_descriptors(out);  // here, not on the listing's thread
        }
        recs.clear();
        t.maps_ok = it_->run(BpfIterators::MAPPINGS, p.pid, &recs);
        if (t.maps_ok) decode_mappings(recs, p.pid, &t.maps);
    }

    void fill_files(const std::string& recs, const LinuxProcess& p, ProcFdReads* out,
                    std::vector<KnownSocket>* socks) {
        out->listed = true;
        read_process_dirs(proc_fd_, p.proc_entry(), out);
        decode_files(recs, p.pid, out, socks);
        if (out->fds.empty() && !out->cwd_link.ok && out->cwd_link.err == ENOENT) {
            out->listed = false;  // the process has gone
            out->list_err = ENOENT;
        }
    }

    // What the iterators tell of `p`: read ahead by worker threads once
    // the walk has gone through a run of neighbours in the list, else now.
    Told told_of(const LinuxProcess& p) {
        Told t;
        auto at = std::lower_bound(list_.begin(), list_.end(), p.pid,
                                   [](const LinuxProcess& a, int pid) { return a.pid < pid; });
        size_t i = at != list_.end() && at->pid == p.pid ? size_t(at - list_.begin()) : NONE;
        if (i != NONE) {
            run_ = run_ > 0 && i == last_ + 1 ? run_ + 1 : 1;
            last_ = i;
            if (ahead_ && p.pid == getpid()) {
                // This process's own table is read with no reading thread
                // running, so it shows none of their passing descriptors.
                ahead_->stop();
            } else if (ahead_ && i >= ahead_base_) {
                if (auto r = ahead_->take(i - ahead_base_)) {
                    t = std::move(told_[i - ahead_base_]);
                    t.fds = std::move(r);
                    return t;
                }
            } else if (!ahead_ && (run_ == READ_AHEAD_AFTER || whole_walk_)) {
                whole_walk_ = false;
                start_read_ahead(i + 1);
            }
        }
        std::string recs;
        t.files_ok = records(files_, BpfIterators::FILES, p, &recs);
        if (t.files_ok) {
            t.fds = std::make_unique<ProcFdReads>();
            fill_files(recs, p, t.fds.get(), &t.socks);
        }
        return t;
    }

    void start_read_ahead(size_t from) {
        unsigned workers = std::min(fd_read_workers(), READ_AHEAD_WORKERS);
        if (workers == 0 || from >= list_.size() || !walks_one_process()) return;
        std::vector<int> pids;
        for (size_t i = from; i < list_.size(); ++i) pids.push_back(list_[i].pid);
        told_.clear();
        told_.resize(pids.size());
        ahead_base_ = from;
        // Entries of processes read from /proc are left empty: those are
        // never asked of the read-ahead.
        ahead_ = std::make_unique<FdReadAhead>(std::move(pids), workers,
                                               [this, from](size_t i, int, ProcFdReads* out) {
                                                   const LinuxProcess& p = list_[from + i];
                                                   if (!hidden_.count(p.pid)) read_alone(i, p, out);
                                               });
    }

    // Whether a run for one process walks that process alone.
    bool walks_one_process() const { return one_process_ && it_->walks_one_process(); }

    static constexpr size_t NONE = ~size_t(0);
    // Processes asked for in a row, in list order, before the walk is taken
    // to be listing them all (as the /proc source's read-ahead reckons it).
    static constexpr int READ_AHEAD_AFTER = 8;
    // Threads that read ahead, at most. With this many a full listing took
    // no longer than with fourteen under 200 processes of 500 descriptors,
    // and at most a few percent longer under 2,000 of 50 (with six that
    // one took 5-13% longer). Each thread more costs the memory it holds
    // at its busiest, its own malloc pool of up to 1 MiB under the first
    // load, which it keeps until the program ends.
    static constexpr unsigned READ_AHEAD_WORKERS = 10;

    int proc_fd_;
    std::unique_ptr<BpfIterators> it_;
    Dump files_, maps_;
    std::unordered_set<int> hidden_;  // processes read from /proc
    bool one_process_ = true;         // the kernel walks the process it is given
    std::vector<LinuxProcess> list_;  // the snapshot's processes, in ID order
    // The processes from list entry ahead_base_ on, read by worker threads:
    // the descriptors it hands over, the rest in told_ (each entry written
    // by the thread that reads it, before it hands it over).
    std::unique_ptr<FdReadAhead> ahead_;
    std::vector<Told> told_;
    size_t ahead_base_ = 0;
    size_t last_ = 0;          // the list entry asked for last
    int run_ = 0;              // and how many neighbours in a row before it
    bool whole_walk_ = false;  // the walk was told to list every process
    // The mappings told with the descriptors of process current_pid_.
    Told current_;
    int current_pid_ = 0;
};

bool BpfFacts::load(unsigned which, std::string* why) {
    auto& it = it_;
    if (!it->load(why, which | BpfIterators::bit(BpfIterators::FILES))) return false;
    // The iterators number processes as the initial process ID name space
    // does; /proc must number them the same way. This program's own ID
    // tells: its run shows its descriptor of /proc, on that file system's
    // root directory.
    struct stat proc_st;
    std::string recs;
    bool found = false, others = false;
    if (fstat(proc_fd_, &proc_st) == 0 && it->run(BpfIterators::FILES, getpid(), &recs)) {
        Records r(recs);
        while (const vr_head* h = r.next()) {
            if (const vr_file* f = as<vr_file>(h, VR_FILE))
                found =
                    found || (h->tgid == getpid() && f->fd == proc_fd_ &&
                              f->a.ino == proc_st.st_ino && user_dev(f->a.dev) == proc_st.st_dev);
            others = others || h->tgid != getpid();
        }
    }
    if (!found) {
        *why = "the kernel's process IDs are not this proc file system's";
        return false;
    }
    // A kernel that takes a process for the iterator to walk but ignores it
    // walks every one: its runs are then read as such.
    one_process_ = it->walks_one_process() && !others;
    return true;
}

}  // namespace

std::unique_ptr<LiveFacts> make_bpf_facts(const std::string& proc_root, std::string* why,
                                          bool walks_only) {
    int proc_fd = open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) {
        *why = "can't open " + proc_root + ": " + strerror(errno);
        return nullptr;
    }
    auto facts = std::make_unique<BpfFacts>(proc_fd);
    unsigned which = walks_only ? BpfIterators::bit(BpfIterators::MAPPINGS) : BpfIterators::ALL;
    return facts->load(which, why) ? std::move(facts) : nullptr;
}

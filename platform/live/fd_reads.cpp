#include "platform/live/fd_reads.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/live/parallel.h"
#include "platform/live/process_objects.h"
#include "platform/live/procfs_files.h"
#include "platform/live/socket_dumps.h"
#include "platform/live/sockets.h"
#include "platform/worker_threads.h"

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

int open_dir(int at, const std::string& path) {
    return openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void read_link(int dirfd, const std::string& rel, ReadAnswer* a) {
    a->ok = read_proc_link(dirfd, rel.c_str(), &a->text);
    a->err = a->ok ? 0 : errno;
}

void read_file(int dirfd, const std::string& rel, ReadAnswer* a) {
    a->ok = read_proc_file(dirfd, rel.c_str(), &a->text, true);
    a->err = a->ok ? 0 : errno;
}

void read_stat(int dirfd, const std::string& rel, StatAnswer* a) {
    a->done = true;
    a->ok = proc_statx(dirfd, rel, &a->attrs, &a->mnt_id);
    a->err = a->ok ? 0 : errno;
}

bool answer(const ReadAnswer& a, std::string* out) {
    if (!a.ok) {
        errno = a.err;
        return false;
    }
    *out = a.text;
    return true;
}

bool answer(const StatAnswer& a, FileAttrs* attrs, int* mnt_id) {
    *attrs = a.attrs;
    *mnt_id = a.mnt_id;
    if (!a.ok) errno = a.err;
    return a.ok;
}

// The mount ID in the fdinfo of this process's descriptor `fd`, as the
// proc file system under `proc_fd` shows it; -1 when it does not.
int own_mount_id(int proc_fd, int fd) {
    std::string text;
    FdInfo info;
    std::string rel = "self/fdinfo/" + std::to_string(fd);
    if (!read_proc_file(proc_fd, rel.c_str(), &text, true) || !parse_fdinfo(text, &info)) return -1;
    return info.mnt_id;
}

InternalMounts learn_internal_mounts(int proc_fd) {
    InternalMounts m;
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock >= 0) {
        m.sockfs = own_mount_id(proc_fd, sock);
        close(sock);
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
        m.pipefs = own_mount_id(proc_fd, ends[0]);
        close(ends[0]);
        close(ends[1]);
    }
    return m;
}

// The link text of a socket or pipe, which Linux writes as "socket:[INO]"
// and "pipe:[INO]", told by the descriptor's fdinfo alone: its mount is the
// socket or pipe file system. Saves reading the link of most descriptors
// that are not files. False for every other descriptor.
bool link_of_socket_or_pipe(const InternalMounts& m, const FdInfo& info, std::string* link,
                            LinkKind* what) {
    if (info.mnt_id < 0 || !info.ino) return false;
    const char* kind = info.mnt_id == m.sockfs   ? "socket"
                       : info.mnt_id == m.pipefs ? "pipe"
                                                 : nullptr;
    if (!kind) return false;
    *link = std::string(kind) + ":[" + std::to_string(info.ino) + "]";
    *what = info.mnt_id == m.sockfs ? LinkKind::SOCKET : LinkKind::PIPE;
    return true;
}

// Reads what the table needs of descriptor `fd`: its fdinfo, its link and,
// for a file of a file system, its attributes.
void read_fd(const InternalMounts& mounts, int fd_dir, int info_dir, int fd, FdReads* r) {
    *r = FdReads();
    r->fd = fd;
    std::string name = std::to_string(fd);
    read_file(info_dir, name, &r->info);
    if (r->info.ok) {
        if (!parse_fdinfo(r->info.text, &r->parsed)) r->parsed = FdInfo{};
        r->info.text = std::string();  // parsed: the text is not needed again
    }
    if (!r->info.ok && r->info.err == ENOENT) {
        r->link.err = ENOENT;  // closed meanwhile
        return;
    }
    if (r->info.ok && link_of_socket_or_pipe(mounts, r->parsed, &r->link.text, &r->kind)) {
        r->link.ok = true;
        r->kind_ino = r->parsed.ino;
    } else {
        read_link(fd_dir, name, &r->link);
        r->kind = link_kind(*r, &r->kind_ino);
    }
    if (r->link.ok && link_is_file(r->link.text)) read_stat(fd_dir, name, &r->stat);
}

// What the table takes the descriptor's open file description to be: the
// fdinfo (empty when unreadable) without the descriptor's close-on-exec flag.
FdInfo description_key(const FdReads& r) {
    FdInfo key = r.info.ok ? r.parsed : FdInfo{};
    key.flags &= ~uint32_t(O_CLOEXEC);
    return key;
}

}  // namespace

InternalMounts internal_mounts(int proc_fd) {
    // Learnt once for each proc file system read (a test may read a made-up
    // one), before any listing of its: the socket and pipe are gone again.
    struct Known {
        dev_t dev;
        ino_t ino;
        InternalMounts mounts;
    };
    static std::mutex lock;
    static std::vector<Known> known;
    struct stat root;
    if (fstat(proc_fd, &root) != 0) return InternalMounts();
    std::lock_guard<std::mutex> hold(lock);
    for (const Known& k : known)
        if (k.dev == root.st_dev && k.ino == root.st_ino) return k.mounts;
    known.push_back(Known{root.st_dev, root.st_ino, learn_internal_mounts(proc_fd)});
    return known.back().mounts;
}

LinkKind link_kind(const FdReads& r, uint64_t* ino) {
    *ino = 0;
    if (r.kind != LinkKind::UNKNOWN) {
        *ino = r.kind_ino;
        return r.kind;
    }
    if (!r.link.ok) return LinkKind::OTHER;
    if (bracket_number(r.link.text, "socket", ino)) return LinkKind::SOCKET;
    if (bracket_number(r.link.text, "pipe", ino)) return LinkKind::PIPE;
    *ino = 0;
    return LinkKind::OTHER;
}

bool link_is_file(const std::string& link) {
    return !starts_with(link, "socket:[") && !starts_with(link, "pipe:[") &&
           link != "anon_inode:[eventpoll]";
}

namespace {

// A share of the descriptors of a big process is worth a thread of its own.
// The reads of one process's descriptors all take that process's locks, so
// past a few threads they only wait for each other.
constexpr size_t DESCRIPTORS_PER_THREAD = 64;
constexpr size_t DESCRIPTOR_CHUNK = 16;
constexpr unsigned DESCRIPTOR_THREADS = 3;
// At most this many threads read ahead.
constexpr unsigned READ_AHEAD_THREADS = 16;

}  // namespace

void read_process_dirs(int proc_fd, int pid, ProcFdReads* out) {
    std::string base = std::to_string(pid);
    read_link(proc_fd, base + "/cwd", &out->cwd_link);
    if (out->cwd_link.ok) read_stat(proc_fd, base + "/cwd", &out->cwd_stat);
    read_link(proc_fd, base + "/root", &out->root_link);
    if (out->root_link.ok) read_stat(proc_fd, base + "/root", &out->root_stat);
}

void read_process_fds(int proc_fd, int pid, ProcFdReads* out, bool parallel) {
    *out = ProcFdReads();
    InternalMounts mounts = internal_mounts(proc_fd);
    std::string base = std::to_string(pid);
    std::vector<int> fds;
    out->listed = list_numeric_entries(proc_fd, (base + "/fd").c_str(), &fds);
    if (!out->listed) {
        out->list_err = errno;
        return;
    }
    read_process_dirs(proc_fd, pid, out);
    out->fds.resize(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) out->fds[i].fd = fds[i];
    unsigned extra =
        parallel ? extra_threads_for(fds.size(), DESCRIPTORS_PER_THREAD, DESCRIPTOR_THREADS) : 0;
    ClaimCounter claims(fds.size(), DESCRIPTOR_CHUNK);
    run_workers(extra, [&](unsigned) {
        // The fd and fdinfo directories are opened once per worker: each
        // descriptor is then one path component away.
        int fd_dir = open_dir(proc_fd, base + "/fd"),
            info_dir = open_dir(proc_fd, base + "/fdinfo");
        size_t b, e;
        while (claims.claim(&b, &e))
            for (size_t i = b; i < e; ++i) read_fd(mounts, fd_dir, info_dir, fds[i], &out->fds[i]);
        if (fd_dir >= 0) close(fd_dir);
        if (info_dir >= 0) close(info_dir);
    });
    // Sharing is found in descriptor order, once every descriptor is read.
    SharedDescriptions shared(pid);
    for (FdReads& r : out->fds)
        if (r.link.ok) r.shares = shared.find_or_add(r.fd, description_key(r));
}

unsigned fd_read_workers() {
    // The walk of every process reads them all: each core but the walk's
    // own reads ahead (the reads of different processes hardly wait for
    // each other).
    unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? std::min(cores - 1, READ_AHEAD_THREADS) : 0;
}

namespace {
// The read-ahead pools alive now (the listing has one at a time).
std::vector<FdReadAhead*>& pools() {
    static std::vector<FdReadAhead*> all;
    return all;
}
}  // namespace

void stop_worker_threads() {
    for (FdReadAhead* p : pools()) p->stop();
    stop_socket_dumps();
    live_sockets_wait_kernel_reads();
}

struct FdReadAhead::State {
    enum : uint8_t { FREE, READING, DONE, TAKEN };
    static constexpr size_t NONE = ~size_t(0);
    std::vector<int> pids;
    unsigned workers;
    Reader read;
    size_t window;  // entries read ahead of the one asked for last
    std::mutex mu;
    // Workers wait for room to read ahead; the caller of take() for the
    // entry it asked for. Each side wakes the other only when it waits.
    std::condition_variable room, ready;
    unsigned idle = 0;          // workers waiting for room
    size_t waiting_for = NONE;  // the entry take() waits for
    std::vector<uint8_t> state;
    std::vector<std::unique_ptr<ProcFdReads>> done;
    size_t next = 0;     // the next entry a worker claims
    size_t want = 0;     // the entry asked for last
    size_t dropped = 0;  // answers before it are gone
    bool stopping = false;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<ProcFdReads>> discarded;  // for a worker to free
    // Given back by the caller since its last take(), which hands them to
    // the workers; only the caller's thread touches them.
    std::vector<std::unique_ptr<ProcFdReads>> to_discard;
    // The one descriptor a worker keeps in a descriptor table of its own
    // (see use_own_descriptor_table()); -1: the workers share the process's.
    int own_table_keeps = -1;
};

FdReadAhead::FdReadAhead(int proc_fd, std::vector<int> pids, unsigned workers)
    : FdReadAhead(std::move(pids), workers, [this, proc_fd](size_t i, int pid, ProcFdReads* out) {
          // An entry the walk asks for next is read by several threads
          // (when it has many descriptors): the walk waits for it.
          read_process_fds(proc_fd, pid, out, wanted_next(i));
          if (out->listed) out->maps_read = read_file_mappings(proc_fd, pid, &out->maps);
      }) {
    // Its workers open files of /proc alone.
    st_->own_table_keeps = proc_fd;
}

namespace {
// Moves the calling thread to a descriptor table of its own, a copy of the
// process's that keeps only the standard three and `keep`. A reading
// thread opens and closes a file for every descriptor it reads: in one
// shared table, a thread per core spends a tenth of its time waiting for
// the table's lock. The copies of the others are closed, so that none (a
// pipe's end, say) stays open in a reading thread after the program
// closes it. Where the descriptors cannot be closed so, the table stays
// shared.
void use_own_descriptor_table(int keep) {
    if (close_range(~0u, ~0u, 0) != 0 || unshare(CLONE_FILES) != 0) return;
    if (keep > 3) close_range(3, unsigned(keep) - 1, 0);
    close_range(unsigned(std::max(keep, 2)) + 1, ~0u, 0);
}
}  // namespace

bool FdReadAhead::wanted_next(size_t i) {
    std::lock_guard<std::mutex> lk(st_->mu);
    return i <= st_->want + 1;
}

FdReadAhead::FdReadAhead(std::vector<int> pids, unsigned workers, Reader read)
    : st_(std::make_unique<State>()) {
    st_->read = std::move(read);
    st_->pids = std::move(pids);
    st_->workers = workers;
    // One process ahead per worker: enough to keep them busy (they read
    // faster than the walk builds), and a bound on the memory the answers
    // hold while the walk catches up.
    st_->window = size_t(workers);
    st_->state.assign(st_->pids.size(), State::FREE);
    st_->done.resize(st_->pids.size());
    pools().push_back(this);
}

FdReadAhead::~FdReadAhead() {
    stop();
    auto& all = pools();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void FdReadAhead::start(unsigned count) {
    {
        std::lock_guard<std::mutex> lk(st_->mu);
        size_t left = st_->next < st_->pids.size() ? st_->pids.size() - st_->next : 0;
        count = unsigned(std::min<size_t>({count, st_->workers, left}));
    }
    if (st_->threads.size() >= count) return;
    if (st_->threads.empty()) st_->stopping = false;  // no worker reads it now
    with_signals_blocked([this, count] {
        while (st_->threads.size() < count) {
            try {
                st_->threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads: those started share the work
            }
        }
    });
}

void FdReadAhead::stop() {
    {
        std::lock_guard<std::mutex> lk(st_->mu);
        st_->stopping = true;
    }
    st_->room.notify_all();
    for (std::thread& t : st_->threads) t.join();
    st_->threads.clear();
    st_->to_discard.clear();
}

void FdReadAhead::work() {
    State& s = *st_;
    if (s.own_table_keeps >= 0) use_own_descriptor_table(s.own_table_keeps);
    std::unique_lock<std::mutex> lk(s.mu);
    for (;;) {
        if (s.stopping || s.next >= s.pids.size()) return;
        if (!s.discarded.empty()) {
            std::vector<std::unique_ptr<ProcFdReads>> garbage;
            garbage.swap(s.discarded);
            lk.unlock();
            garbage.clear();
            lk.lock();
            continue;
        }
        if (s.next >= s.want + s.window) {
            ++s.idle;
            s.room.wait(lk);
            --s.idle;
            continue;
        }
        size_t i = s.next++;
        s.state[i] = State::READING;
        // Room for more: the next idle worker is woken by this one, not by
        // the walk's thread (see wake_workers()).
        const bool more = s.idle && s.next < s.want + s.window && s.next < s.pids.size();
        lk.unlock();
        if (more) s.room.notify_one();
        auto r = std::make_unique<ProcFdReads>();
        s.read(i, s.pids[i], r.get());
        lk.lock();
        if (i >= s.dropped) s.done[i] = std::move(r);
        s.state[i] = State::DONE;
        if (s.waiting_for == i) s.ready.notify_one();
    }
}

bool FdReadAhead::wake_workers() {
    // Idle workers are woken once there is room ahead for several of them
    // (a quarter of the window), not at every entry taken, and the walk's
    // thread wakes only the first: each wake-up costs the waker a system
    // call, and each worker woken wakes the next while room is left.
    State& s = *st_;
    size_t end = s.want + s.window;
    size_t room = end > s.next ? std::min(end, s.pids.size()) - std::min(s.next, end) : 0;
    size_t batch = std::max<size_t>(1, s.window / 4);
    if (!s.idle || room == 0) return false;
    return room >= std::min(batch, size_t(s.idle)) || s.next + room >= s.pids.size();
}

void FdReadAhead::begin() {
    // As many workers as the window has room for; more when it widens.
    begun_ = true;
    start(unsigned(std::min<size_t>(window(), st_->workers)));
}

void FdReadAhead::set_window(size_t entries, size_t from, unsigned threads) {
    {
        std::lock_guard<std::mutex> lk(st_->mu);
        st_->window = entries;
        // Not yet taken: take() drops the answers before it. The entries
        // passed over are never asked for.
        if (from > st_->want) st_->want = from;
        if (st_->next < from) st_->next = from;
        if (wake_workers()) st_->room.notify_one();
    }
    if (begun_) start(unsigned(std::min<size_t>({entries, st_->workers, threads})));
}

size_t FdReadAhead::window() const {
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->window;
}

void FdReadAhead::discard(std::unique_ptr<ProcFdReads> r) {
    // Freed here when no worker is left to take it; else handed to the
    // workers by the next take(), under the lock it takes anyway: each
    // lock that the caller's thread or a worker has to wait for costs the
    // caller a system call.
    if (!r || st_->threads.empty()) return;
    st_->to_discard.push_back(std::move(r));
}

std::unique_ptr<ProcFdReads> FdReadAhead::take(size_t i) {
    State& s = *st_;
    if (i >= s.pids.size()) return nullptr;
    if (s.threads.empty() && s.next < s.pids.size())
        start(begun_ ? unsigned(std::min<size_t>(window(), s.workers)) : s.workers);
    std::vector<std::unique_ptr<ProcFdReads>> free_now;  // freed once the lock is given up
    std::unique_lock<std::mutex> lk(s.mu);
    if (!s.to_discard.empty()) {
        // Freed by the next worker that looks for work, if one will.
        if (s.stopping || s.next >= s.pids.size()) {
            free_now.swap(s.to_discard);
        } else {
            for (auto& r : s.to_discard) s.discarded.push_back(std::move(r));
            s.to_discard.clear();
        }
    }
    if (i < s.dropped || s.state[i] == State::TAKEN) return nullptr;  // asked for again
    for (; s.dropped < i; ++s.dropped) s.done[s.dropped].reset();
    if (i > s.want) s.want = i;
    if (s.next < i) s.next = i;  // those passed over are not read
    if (s.state[i] == State::FREE) {
        // Not read yet: the caller reads it, the workers go on after it.
        s.state[i] = State::TAKEN;
        if (s.next <= i) s.next = i + 1;
    }
    // Woken with the lock held: the caller may narrow the window right
    // after (set_window()), before the worker looks at it.
    if (wake_workers()) s.room.notify_one();
    if (s.state[i] == State::TAKEN) return nullptr;
    s.waiting_for = i;
    s.ready.wait(lk, [&] { return s.state[i] == State::DONE; });
    s.waiting_for = State::NONE;
    s.state[i] = State::TAKEN;
    std::unique_ptr<ProcFdReads> r = std::move(s.done[i]);
    lk.unlock();
    if (i + 1 == s.pids.size()) stop();  // the last one: the workers are done
    return r;
}

ProcFdReader::ProcFdReader(int proc_fd, int pid, const ProcFdReads* ahead)
    : proc_fd_(proc_fd),
      base_(std::to_string(pid)),
      ahead_(ahead),
      mounts_(ahead ? InternalMounts() : internal_mounts(proc_fd)) {}

ProcFdReader::~ProcFdReader() {
    if (fd_dir_ >= 0) close(fd_dir_);
    if (info_dir_ >= 0) close(info_dir_);
}

int ProcFdReader::fd_dir() {
    if (fd_dir_ == -2) fd_dir_ = open_dir(proc_fd_, base_ + "/fd");
    return fd_dir_;
}

int ProcFdReader::info_dir() {
    if (info_dir_ == -2) info_dir_ = open_dir(proc_fd_, base_ + "/fdinfo");
    return info_dir_;
}

const FdReads* ProcFdReader::ahead_for(int fd) {
    if (!ahead_) return nullptr;
    const std::vector<FdReads>& v = ahead_->fds;
    // The table is built in descriptor order, each descriptor asked about
    // several times: the answer is the last one or the next. (A search
    // would touch answers all over the table, which another thread wrote.)
    if (cursor_ < v.size() && v[cursor_].fd == fd) return &v[cursor_];
    if (cursor_ + 1 < v.size() && v[cursor_ + 1].fd == fd) {
        ++cursor_;
        if (cursor_ + 1 < v.size())
            for (size_t b = 0; b < sizeof(FdReads); b += 64)
                __builtin_prefetch(reinterpret_cast<const char*>(&v[cursor_ + 1]) + b);
        return &v[cursor_];
    }
    auto it =
        std::lower_bound(v.begin(), v.end(), fd, [](const FdReads& r, int n) { return r.fd < n; });
    if (it == v.end() || it->fd != fd) return nullptr;
    cursor_ = size_t(it - v.begin());
    return &*it;
}

const FdReads& ProcFdReader::answers(int fd) {
    if (const FdReads* r = ahead_for(fd)) return *r;
    if (now_.fd != fd) read_fd(mounts_, fd_dir(), info_dir(), fd, &now_);
    return now_;
}

bool ProcFdReader::list(std::vector<int>* fds) {
    if (!ahead_) return list_numeric_entries(proc_fd_, (base_ + "/fd").c_str(), fds);
    fds->clear();
    if (!ahead_->listed) {
        errno = ahead_->list_err;
        return false;
    }
    fds->reserve(ahead_->fds.size());
    for (const FdReads& r : ahead_->fds) fds->push_back(r.fd);
    return true;
}

const std::string* ProcFdReader::link(int fd) {
    const ReadAnswer& a = answers(fd).link;
    if (a.ok) return &a.text;
    errno = a.err;
    return nullptr;
}

bool ProcFdReader::info(int fd, FdInfo* out) {
    const FdReads& r = answers(fd);
    if (!r.info.ok) {
        errno = r.info.err;
        return false;
    }
    *out = r.parsed;
    return true;
}

LinkKind ProcFdReader::kind(int fd, uint64_t* ino) { return link_kind(answers(fd), ino); }

bool ProcFdReader::stat(int fd, FileAttrs* a, int* mnt_id) {
    const FdReads& r = answers(fd);
    if (r.stat.done) return answer(r.stat, a, mnt_id);
    return proc_statx(fd_dir(), std::to_string(fd), a, mnt_id);
}

int ProcFdReader::shared_with(int fd, const FdInfo& info) {
    const FdReads& r = answers(fd);
    if (r.shares != FdReads::NOT_ASKED) return r.shares;
    if (!shared_) {
        // A descriptor not read ahead: it is compared with those that were.
        shared_ = std::make_unique<SharedDescriptions>(std::stoi(base_));
        if (ahead_)
            for (const FdReads& a : ahead_->fds)
                if (a.link.ok && a.fd < fd) shared_->find_or_add(a.fd, description_key(a));
    }
    return shared_->find_or_add(fd, info);
}

uint64_t ProcFdReader::socket_netns(int fd) {
    const FdReads* r = ahead_for(fd);
    return r ? r->sock_netns : 0;
}

bool ProcFdReader::dir_link(const char* which, std::string* out) {
    bool cwd = std::string(which) == "cwd";
    if (ahead_ && ahead_->listed) return answer(cwd ? ahead_->cwd_link : ahead_->root_link, out);
    return read_proc_link(proc_fd_, (base_ + "/" + which).c_str(), out);
}

bool ProcFdReader::dir_stat(const char* which, FileAttrs* a, int* mnt_id) {
    bool cwd = std::string(which) == "cwd";
    const StatAnswer* s = ahead_ ? (cwd ? &ahead_->cwd_stat : &ahead_->root_stat) : nullptr;
    if (s && s->done) return answer(*s, a, mnt_id);
    return proc_statx(proc_fd_, base_ + "/" + which, a, mnt_id);
}

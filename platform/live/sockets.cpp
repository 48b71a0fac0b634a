// The live sockets: for each socket inode that a process holds, the kernel
// objects the socket decoder reads, built from what Linux tells about the
// sockets of the process's network namespace (docs/live-mapping.md).
#include "platform/live/sockets.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/bpf/process_sockets.h"
#include "platform/live/arena.h"
#include "platform/live/parallel.h"
#include "platform/live/procfs_files.h"
#include "platform/live/sock_info.h"
#include "platform/live/socket_dumps.h"
#include "platform/live/socket_lookup.h"

using kern::KAddr;

bool live_socket_lookups = true;
bool live_socket_kernel_reads = true;

namespace {

// Linux states of a UNIX-domain socket that listens.
constexpr int LINUX_UNIX_LISTEN = 10;
// Linux families without a number of their own in the listing are shown as
// this base plus the Linux number.
constexpr int LINUX_FAMILY_BASE = 256;

// What was built for one socket inode: the address of its objects, which it
// keeps for the whole snapshot, and the process window (see arena.h) in which
// they were last written (0: to be written again). The objects lie in one block: the socket, then
// its control block, then a TCP control block or a bound UNIX-domain address.
struct Built {
    KAddr sock = 0;
    uint32_t window = 0;
};

// Where each object of a socket's block lies (8-byte aligned, as the arena
// aligns objects), and the block's length.
constexpr size_t aligned8(size_t n) { return (n + 7) & ~size_t(7); }
struct BlockLayout {
    static constexpr size_t PCB_AT = aligned8(sizeof(kern::socket));
    size_t pcb_size = 0;  // Internet or UNIX-domain control block; 0 none
    size_t extra_size = 0;
    size_t extra_at() const { return PCB_AT + aligned8(pcb_size); }
    size_t size() const { return extra_at() + extra_size; }
    KAddr pcb(KAddr sock) const { return pcb_size ? sock + KAddr(PCB_AT) : 0; }
    KAddr extra(KAddr sock) const { return extra_size ? sock + KAddr(extra_at()) : 0; }
};

// While few processes' sockets have been described, each socket is looked
// up on its own: a dump of a namespace with many sockets costs far more than
// the few a single process holds. Past these counts (the first processes
// of a walk, as for the descriptor read-ahead), the namespace is dumped.
constexpr size_t EXACT_PROCESSES = 8;
constexpr size_t EXACT_SOCKETS = 256;
// Linux finds a UNIX-domain socket by inode by walking every UNIX-domain
// socket of the namespace, so past a few such lookups in a namespace, its
// UNIX-domain sockets are dumped instead (Internet lookups are hashed).
constexpr int EXACT_UNIX_PER_NAMESPACE = 8;
// The descriptors of a process looked at to tell whether its namespace's
// UNIX-domain dump is worth reading ahead.
constexpr size_t UNIX_AHEAD_SCAN = 64;

// The sockets of one network namespace in the current snapshot. A socket
// belongs to the namespace it was made in, which need not be that of the
// process holding it: each namespace is asked about its own sockets only.
struct Namespace {
    SockMap socks;
    std::vector<Built> built;   // under the index of its record in `socks`; sock 0 not built
    uint64_t ino = 0;           // its inode; 0 when not known
    bool visible = false;       // known by its inode (a /proc/PID/ns/net link or a socket)
    bool own = false;           // it is this program's namespace
    int pid = 0;                // a process in it, whose /proc/PID/net tables are its; 0 none
    int nsfd = -1;              // a descriptor of it, to enter it by; -1 not yet had
    KAddr vnet = 0;             // the object that tells its sockets from the program's own
    bool mptcp_dumped = false;  // its MPTCP sockets were read
    int dumped = 0;             // the parts (SOCKS_INET, SOCKS_UNIX) read whole
    int unix_lookups = 0;       // UNIX-domain sockets looked up one by one
    bool other_tables = false;  // its raw, ping, netlink and packet tables were read
    // Its UNIX-domain dump as it came, while only some of its messages have
    // been made records (those a process asked for, and their peers).
    std::string unix_raw;
    bool unix_pending = false;
    // Its UNIX-domain records came from a dump without queue lengths: those
    // of the sockets listed are asked of their descriptors (`queues_told`).
    bool unix_queues_missing = false;
    std::unordered_set<uint64_t> queues_told;
    int nlfd = -2;  // its diagnostics socket; -2 not yet made, -1 none
    // Its dumps, when background threads read them ahead of the walk.
    std::unique_ptr<SocketDumpsAhead> ahead;
};

// A process whose sockets are looked up one by one: its descriptors by
// socket inode, and a pidfd to duplicate them with.
struct Holder {
    int pidfd = -1;
    std::unordered_map<uint64_t, int> fd_of;
    bool scanned = false;  // its descriptor links were read to find them
};

// Everything that belongs to one snapshot of the live arena.
struct SocketSnapshot {
    const LiveArena* arena = nullptr;
    KAddr marker = 0;    // a word in the arena's snapshot range...
    uint64_t token = 0;  // ...holding this value while the snapshot lives
    std::unordered_map<std::string, Namespace> spaces;
    std::map<std::tuple<int, int, int>, KAddr> protosws;  // (family, type, protocol)
    std::map<int, KAddr> domains;                         // family
    // The namespace of the process asked about last: a process's sockets
    // are asked for one after another, and its namespace link is read once.
    int last_pid = 0;
    Namespace* last_space = nullptr;
    std::unordered_set<int> socket_pids;  // processes whose sockets were asked for
    // Sockets found in another namespace than their holder's, by inode.
    std::unordered_map<uint64_t, Namespace*> elsewhere;
    size_t exact_lookups = 0;
    std::unordered_map<int, Holder> holders;
    // The namespaces that a source reading the kernel told, by inode, and
    // the one told last: a process's sockets are mostly of one namespace.
    std::unordered_map<uint64_t, Namespace*> known;
    uint64_t known_last_ino = 0;
    Namespace* known_last = nullptr;
    std::vector<size_t> prefetched;  // the records live_sockets_prefetch found, reused
};

void release(SocketSnapshot& snap) {
    for (auto& [key, ns] : snap.spaces) {
        if (ns.nlfd >= 0) close(ns.nlfd);
        if (ns.nsfd >= 0) close(ns.nsfd);
    }
    for (auto& [pid, h] : snap.holders)
        if (h.pidfd >= 0) close(h.pidfd);
}

SocketSnapshot& current_snapshot(LiveArena& arena) {
    // Left in place when the program ends: a snapshot's records are many,
    // and giving them back one by one would only delay the exit.
    static SocketSnapshot& snap = *new SocketSnapshot();
    static std::mt19937_64 rng{std::random_device{}()};
    uint64_t seen = 0;
    if (snap.arena == &arena && snap.marker &&
        arena.read(snap.marker, &seen, sizeof(seen)) == sizeof(seen) && seen == snap.token)
        return snap;
    // The arena's snapshot objects were dropped (or this is the first call):
    // nothing built before is valid any more.
    release(snap);
    snap = SocketSnapshot();
    snap.arena = &arena;
    do snap.token = rng();
    while (!snap.token);
    snap.marker = arena.put(snap.token);
    return snap;
}

std::string own_netns() {
    static std::string own = [] {
        std::string link;
        if (!read_proc_link(AT_FDCWD, "/proc/self/ns/net", &link)) link.clear();
        return link;
    }();
    return own;
}

// Runs `f` inside the network namespace `nsfd` and returns to the
// program's own at once; false when the namespace cannot be entered.
template <class F>
bool in_namespace(int nsfd, F f) {
    static bool setns_broken = false;
    static int self_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (setns_broken || self_ns < 0 || nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return false;
    f();
    // Could not return: stop entering namespaces; what `f` made there is
    // still right for that namespace.
    if (setns(self_ns, CLONE_NEWNET) != 0) setns_broken = true;
    return true;
}

// The UNIX-domain dump of the program's namespace started before the next
// snapshot (live_sockets_unix_ahead); kept for the program's life, its
// thread ended by stop_socket_dumps().
std::unique_ptr<SocketDumpsAhead>& unix_dump_early() {
    static auto* early = new std::unique_ptr<SocketDumpsAhead>();
    return *early;
}

// The sockets of one listed process read from the kernel's own socket
// objects (process_sockets.h), by a thread of their own while the process's
// descriptors are read. The next snapshot that asks for that process's
// sockets takes them.
struct KernelRead {
    int pid = 0;
    ThreadBeside thread;  // which fills the rest
    std::vector<KnownSocket> socks;
    bool ok = false;
    std::atomic<bool> finished{false};  // the thread has filled them
    std::mutex join_mu;                 // of those who wait for the thread

    // Waits for the thread to end (once it has, at once).
    void join() {
        std::lock_guard<std::mutex> lock(join_mu);
        thread.join();
    }
};

// The read to be taken, and every read whose thread may still run (kept
// for the program's life: live_sockets_wait_kernel_reads() ends them).
std::shared_ptr<KernelRead>& kernel_read() {
    static auto* read = new std::shared_ptr<KernelRead>();
    return *read;
}
std::mutex& kernel_reads_mu() {
    static auto* mu = new std::mutex();
    return *mu;
}
std::vector<std::shared_ptr<KernelRead>>& kernel_reads_running() {
    static auto* running = new std::vector<std::shared_ptr<KernelRead>>();
    return *running;
}

void start_kernel_read(int pid) {
    auto read = std::make_shared<KernelRead>();
    read->pid = pid;
    {
        // The thread fills what no one reads before joining it.
        std::lock_guard<std::mutex> lock(read->join_mu);
        KernelRead* r = read.get();
        read->thread = ThreadBeside([r] {
            r->ok = bpf_process_sockets(r->pid, &r->socks);
            r->finished.store(true, std::memory_order_release);
        });
        // None started: the read is over, and told nothing.
        if (!read->thread.started()) read->finished.store(true, std::memory_order_release);
    }
    std::lock_guard<std::mutex> lock(kernel_reads_mu());
    auto& running = kernel_reads_running();
    // Those that ended untaken (their process showed no UNIX-domain socket,
    // or the read was given up) are joined now: each cycle of a repeated
    // listing starts one, and an unjoined thread keeps its stack.
    std::erase_if(running, [](const std::shared_ptr<KernelRead>& r) {
        if (!r->finished.load(std::memory_order_acquire)) return false;
        r->join();
        return true;
    });
    running.push_back(read);
    kernel_read() = read;
}

Namespace& namespace_by_key(SocketSnapshot& snap, const std::string& key, bool visible) {
    auto found = snap.spaces.find(key);
    if (found != snap.spaces.end()) return found->second;
    Namespace& ns = snap.spaces[key];
    ns.visible = visible;
    ns.own = visible && key == own_netns();
    if (visible) bracket_number(key, "net", &ns.ino);
    if (ns.own) ns.ahead = std::move(unix_dump_early());
    return ns;
}

Namespace& namespace_by_link(SocketSnapshot& snap, int pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/ns/net", pid);
    std::string key;
    bool known = read_proc_link(AT_FDCWD, path, &key);
    if (!known) key = "pid:" + std::to_string(pid);  // namespace not visible: per process
    Namespace& ns = namespace_by_key(snap, key, known);
    ns.pid = pid;
    return ns;
}

// The namespace of inode `ino` that a socket told, with `nsfd`, a
// descriptor of it, which it takes.
Namespace& namespace_of_socket(SocketSnapshot& snap, uint64_t ino, int nsfd) {
    Namespace& ns = namespace_by_key(snap, "net:[" + std::to_string(ino) + "]", true);
    if (ns.nsfd < 0)
        ns.nsfd = nsfd;
    else
        close(nsfd);
    return ns;
}

// A descriptor of `ns`: the one a socket gave, or its process's; -1 none.
int namespace_fd(Namespace& ns) {
    if (ns.nsfd < 0 && ns.visible && ns.pid) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/ns/net", ns.pid);
        ns.nsfd = open(path, O_RDONLY | O_CLOEXEC);
    }
    return ns.nsfd;
}

// The diagnostics socket of `ns`, made once; -1 when it cannot be had. For
// another namespace than the program's, the namespace is entered only to
// create the socket, which keeps answering for it after the program has
// gone back to its own.
int namespace_diag(Namespace& ns) {
    if (ns.nlfd == -2) {
        ns.nlfd = -1;
        if (ns.own)
            ns.nlfd = timed_diag_socket();
        else if (ns.visible)
            in_namespace(namespace_fd(ns), [&] { ns.nlfd = timed_diag_socket(); });
    }
    return ns.nlfd;
}

// Reads the /proc tables of `ns` for `parts`: those of a process in it, or,
// when none is known, the program's own while it is inside the namespace.
void namespace_tables(Namespace& ns, int parts) {
    if (ns.own) {
        proc_collect("/proc/self/net", parts, &ns.socks);
        return;
    }
    if (ns.pid) {
        proc_collect("/proc/" + std::to_string(ns.pid) + "/net", parts, &ns.socks);
        return;
    }
    in_namespace(ns.nsfd, [&] { proc_collect("/proc/thread-self/net", parts, &ns.socks); });
}

// Enters the records of a dump made ahead, `dumped`, into `ns`: each takes
// the place of a record of its inode there when `replaces`, else yields
// to it. The larger map of the two is kept and the other's records entered
// into it: one made ahead with most of the namespace's sockets thus costs
// the walk's thread only the records it had already, and the objects built
// for those move to their new places with them.
void enter_dump(Namespace& ns, SockMap&& dumped, bool replaces) {
    if (dumped.size() <= ns.socks.size()) {
        ns.socks.reserve(ns.socks.size() + dumped.size());
        for (auto& [ino, s] : dumped) {
            if (replaces)
                ns.socks.insert_or_assign(ino, std::move(s));
            else
                ns.socks.try_emplace(ino, std::move(s));
        }
        return;
    }
    dumped.reserve(dumped.size() + ns.socks.size());
    std::vector<Built> built;
    for (size_t i = 0; i < ns.socks.size(); ++i) {
        auto& [ino, s] = ns.socks.at_index(i);
        auto at = (replaces ? dumped.try_emplace(ino, std::move(s))
                            : dumped.insert_or_assign(ino, std::move(s)))
                      .first;
        if (i >= ns.built.size() || !ns.built[i].sock) continue;
        if (built.size() <= at.index()) built.resize(at.index() + 1);
        built[at.index()] = ns.built[i];
    }
    ns.socks.swap(dumped);
    ns.built.swap(built);
}

void read_other_tables(Namespace& ns) {
    if (ns.other_tables) return;
    ns.other_tables = true;
    SockMap ahead;
    if (ns.ahead && ns.ahead->take(SOCKS_OTHER, &ahead)) {
        // A socket already known is kept, as the tables keep it.
        enter_dump(ns, std::move(ahead), false);
        return;
    }
    namespace_tables(ns, SOCKS_OTHER);
}

void read_mptcp(Namespace& ns) {
    if (ns.mptcp_dumped || (ns.dumped & SOCKS_INET)) return;
    ns.mptcp_dumped = true;
    int fd = namespace_diag(ns);
    if (fd >= 0) diag_mptcp_dump(fd, &ns.socks);
}

constexpr int SOCKS_DUMPED = SOCKS_INET | SOCKS_UNIX;

// Makes records of the rest of a UNIX-domain dump kept as it came.
void complete_unix(Namespace& ns) {
    if (!ns.unix_pending) return;
    ns.unix_pending = false;
    if (ns.unix_queues_missing && !ns.queues_told.empty()) {
        // The records whose queue lengths were told are kept.
        SockMap all;
        unix_records(ns.unix_raw, nullptr, &all);
        for (auto& [ino, s] : all)
            if (!ns.queues_told.count(ino)) ns.socks.insert_or_assign(ino, std::move(s));
    } else {
        unix_records(ns.unix_raw, nullptr, &ns.socks);
    }
    ns.unix_raw = std::string();
}

// Takes the parts among `parts` that the dumps ahead of `ns` read, waiting
// for them; returns the parts still to be read.
int take_dumps_ahead(Namespace& ns, int parts) {
    if (!ns.ahead) return parts;
    for (int part : {SOCKS_INET, SOCKS_UNIX}) {
        SockMap dumped;
        if (!(parts & part) || !ns.ahead->take(part, &dumped)) continue;
        // The dump's records take the place of those looked up before;
        // those of a dump without queue lengths, only of the sockets not
        // described yet.
        const bool no_queues = part == SOCKS_UNIX && ns.ahead->keeps_unix_raw();
        if (no_queues) ns.unix_queues_missing = true;
        enter_dump(ns, std::move(dumped), !no_queues);
        ns.built.reserve(ns.socks.size());  // the walk builds most of them
        ns.dumped |= part;
        parts &= ~part;
    }
    return parts;
}

// Starts the dumps of another namespace than the program's (whose own are
// read ahead) side by side, each through a diagnostics socket made in it,
// for take_dumps_ahead(): one after another, they cost the walk's thread
// as long as all of them take, and each walks the kernel's tables of every
// namespace. Where the namespace cannot be entered, nothing is started.
void dump_side_by_side(Namespace& ns) {
    if (ns.own || !ns.visible) return;
    std::vector<int> sockets;
    in_namespace(namespace_fd(ns), [&] {
        for (unsigned i = 0; i <= extra_reading_threads(); ++i) {
            int fd = timed_diag_socket();
            if (fd < 0) break;
            sockets.push_back(fd);
        }
    });
    if (!sockets.empty())
        ns.ahead = std::make_unique<SocketDumpsAhead>(SOCKS_DUMPED, std::move(sockets));
}

// Reads every socket of `ns` of the parts named in `parts` (SOCKS_INET,
// SOCKS_UNIX): the diagnostics dumps, and its /proc tables when they cannot
// be asked; and the tables of what the dumps do not cover.
void dump_namespace(Namespace& ns, int parts) {
    if (parts & SOCKS_UNIX) complete_unix(ns);
    parts &= ~ns.dumped;
    if (!parts) return;
    if (!ns.ahead && parts == SOCKS_DUMPED) dump_side_by_side(ns);
    parts = take_dumps_ahead(ns, parts);
    if (!parts) {
        read_other_tables(ns);
        return;
    }
    ns.dumped |= parts;
    int fd = namespace_diag(ns);
    int answered = fd >= 0 ? diag_collect(fd, parts, &ns.socks) : 0;
    read_other_tables(ns);
    if (parts & ~answered) namespace_tables(ns, parts & ~answered);
}

// Whether `ns` lists socket `ino` (making the records of a UNIX-domain dump
// kept as it came when it is not among those made).
bool lists(Namespace& ns, uint64_t ino) {
    if (ns.unix_pending && !ns.socks.count(ino)) complete_unix(ns);
    return ns.socks.count(ino) != 0;
}

// Whether the dumps ahead of `ns` are all read: asking for them then costs
// less than looking sockets up one by one.
bool dumps_ready(const Namespace& ns) {
    return ns.ahead && ns.ahead->ready(SOCKS_INET | SOCKS_UNIX | SOCKS_OTHER);
}

Holder& holder_of(SocketSnapshot& snap, int pid) {
    auto found = snap.holders.find(pid);
    if (found != snap.holders.end()) return found->second;
    Holder& h = snap.holders[pid];
    h.pidfd = open_pidfd(pid);
    return h;
}

int holding_fd(Holder& h, int pid, uint64_t ino, int fd);

// Whether the record of socket `ino` of `ns` is a UNIX-domain one whose
// queue lengths its dump left out and no descriptor told yet.
bool queues_wanted(const Namespace& ns, uint64_t ino) {
    if (!ns.unix_queues_missing || ns.queues_told.count(ino)) return false;
    auto s = ns.socks.find(ino);
    return s != ns.socks.end() && s->second.kind == LiveSock::Unix;
}

// Asks the queue lengths of socket `ino` of `ns` of a duplicate of `pid`'s
// descriptor of it (`fd`, -1 when not known), once.
void tell_queues(SocketSnapshot& snap, Namespace& ns, int pid, int fd, uint64_t ino) {
    ns.queues_told.insert(ino);
    Holder& h = holder_of(snap, pid);
    int at = h.pidfd >= 0 ? holding_fd(h, pid, ino, fd) : -1;
    uint32_t r = 0, w = 0;
    if (!unix_queues(h.pidfd, at, ino, &r, &w)) return;
    LiveSock& s = ns.socks[ino];
    s.rqueue = r;
    s.wqueue = w;
    // Objects built already (as another socket's peer) are written again,
    // where they are, when next asked for.
    size_t index = ns.socks.index_of(ino);
    if (index < ns.built.size()) ns.built[index].window = 0;
}

// The descriptor of `pid` that holds socket `ino`: `fd` when the caller
// knows it, else found among the process's descriptor links (once).
int holding_fd(Holder& h, int pid, uint64_t ino, int fd) {
    if (fd >= 0) {
        h.fd_of[ino] = fd;
        return fd;
    }
    auto known = h.fd_of.find(ino);
    if (known != h.fd_of.end()) return known->second;
    if (h.scanned) return -1;
    h.scanned = true;
    char dir[64];
    snprintf(dir, sizeof(dir), "/proc/%d/fd", pid);
    std::vector<int> fds;
    if (!list_numeric_entries(AT_FDCWD, dir, &fds)) return -1;
    for (int n : fds) {
        char path[96];
        snprintf(path, sizeof(path), "/proc/%d/fd/%d", pid, n);
        std::string target;
        uint64_t sock = 0;
        if (read_proc_link(AT_FDCWD, path, &target) && bracket_number(target, "socket", &sock))
            h.fd_of.emplace(sock, n);
    }
    known = h.fd_of.find(ino);
    return known != h.fd_of.end() ? known->second : -1;
}

// Whether the UNIX-domain sockets of `pid` are being read from the kernel
// for the next snapshot to take.
bool kernel_read_pending(int pid) { return kernel_read() && kernel_read()->pid == pid; }

// Enters the UNIX-domain sockets of `pid` read from the kernel
// (start_kernel_read()) into `ns`, its namespace, once, with those of their
// peers that belong to `ns`: the records its dump would give. They are then
// neither looked up nor dumped for.
void take_kernel_read(Namespace& ns, int pid) {
    std::shared_ptr<KernelRead>& pending = kernel_read();
    if (!pending || pending->pid != pid) return;
    std::shared_ptr<KernelRead> read = std::move(pending);
    read->join();
    if (!read->ok || !ns.ino) return;
    for (KnownSocket& k : read->socks)
        if (k.netns == ns.ino) ns.socks.try_emplace(k.ino, std::move(k.sock));
}

// Looks socket `q.ino` up on its own in `ns`, the namespace it belongs to,
// with what a duplicate of its descriptor told (`q`): a UNIX-domain socket
// by its inode (and its peer), an Internet one by its addresses, an MPTCP
// one in the namespace's few MPTCP sockets. A raw, ping, netlink or packet
// socket comes from the namespace's tables. False when the socket could
// not be found this way; the namespace is then dumped.
bool lookup_exact(Namespace& ns, const SocketQuery& q) {
    int nl = namespace_diag(ns);
    if (nl < 0) return false;
    if (q.domain == AF_UNIX) {
        if (ns.unix_lookups >= EXACT_UNIX_PER_NAMESPACE) {
            dump_namespace(ns, SOCKS_UNIX);
            return true;
        }
        ns.unix_lookups++;
        if (!diag_unix_one(nl, q.ino, &ns.socks)) return false;
        uint64_t peer = ns.socks[q.ino].peer;
        if (peer && !ns.socks.count(peer)) {
            ns.unix_lookups++;
            diag_unix_one(nl, peer, &ns.socks);
        }
        return true;
    }
    if (asked_by_address(q)) {
        if (ns.dumped & SOCKS_INET) return true;
        uint32_t ifindex = q.domain == AF_INET6 ? ((sockaddr_in6*)&q.local)->sin6_scope_id : 0;
        return diag_inet_one(nl, q.protocol, q.local, q.remote, ifindex, q.ino, &ns.socks);
    }
    if ((q.domain == AF_INET || q.domain == AF_INET6) && q.protocol == IPPROTO_MPTCP) {
        read_mptcp(ns);
        return true;
    }
    // Not in the diagnostics dumps: the tables, or the descriptor alone.
    read_other_tables(ns);
    return true;
}

// The namespace that lists socket `ino` of `pid` (held as `fd`, -1 when
// not known) when Linux lists it anywhere, else the one whose record it is
// to get. `ns` is the process's namespace, asked first; a socket it does
// not list is asked about through a duplicate of the descriptor, which
// tells the namespace the socket belongs to.
Namespace& find_socket(SocketSnapshot& snap, Namespace& ns, int pid, int fd, uint64_t ino) {
    take_kernel_read(ns, pid);
    if (lists(ns, ino)) return ns;
    snap.socket_pids.insert(pid);
    bool few = live_socket_lookups && ns.visible && snap.socket_pids.size() <= EXACT_PROCESSES &&
               snap.exact_lookups < EXACT_SOCKETS && !dumps_ready(ns);
    if (!few && ns.dumped != SOCKS_DUMPED) {
        dump_namespace(ns, SOCKS_DUMPED);
        if (lists(ns, ino)) return ns;
    }
    SocketQuery q;
    q.ino = ino;
    Holder& h = holder_of(snap, pid);
    if (h.pidfd >= 0) q.fd = holding_fd(h, pid, ino, fd);
    if (q.fd >= 0) {
        snap.exact_lookups++;
        identify_socket(h.pidfd, ns.ino, &q);
    }
    Namespace& where = q.nsfd >= 0 ? namespace_of_socket(snap, q.netns, q.nsfd) : ns;
    if (&where != &ns) snap.elsewhere[ino] = &where;
    if (lists(where, ino)) return where;
    if (q.identified && !q.netns && !ns.own && !own_netns().empty()) {
        // Linux would not tell the socket's namespace (no right over it):
        // the program's own, which can always be asked, is the likeliest
        // other one (a service that made its sockets before it moved).
        Namespace& mine = namespace_by_key(snap, own_netns(), true);
        if (!lists(mine, ino)) lookup_exact(mine, q);
        if (lists(mine, ino)) {
            snap.elsewhere[ino] = &mine;
            return mine;
        }
    }
    if (!(q.identified && (few || &where != &ns) && lookup_exact(where, q)))
        dump_namespace(where, SOCKS_DUMPED);
    return where;
}

// Describes the sockets `socks` of `pid` that `ns` does not hold yet, all
// at once: the requests find_socket() would make one by one for them are
// made together, the exact ones shared out to threads, so that the
// records are the same.
void find_sockets(SocketSnapshot& snap, Namespace& ns, int pid,
                  const std::vector<SocketFd>& socks) {
    // The process's UNIX-domain sockets read from the kernel are taken
    // first when the read has ended, else while its other sockets are
    // looked up (or at once, if no other socket is).
    if (kernel_read_pending(pid) && kernel_read()->finished.load(std::memory_order_acquire))
        take_kernel_read(ns, pid);
    const bool from_kernel = kernel_read_pending(pid);
    // Whichever way the sockets are found, the read is taken by the end.
    struct TakenAtEnd {
        Namespace& ns;
        int pid;
        ~TakenAtEnd() { take_kernel_read(ns, pid); }
    } taken_at_end{ns, pid};
    // Those described already, of a dump without queue lengths, are told
    // them now, before any of the process's objects is built.
    for (const SocketFd& s : socks)
        if (!snap.elsewhere.count(s.ino) && queues_wanted(ns, s.ino))
            tell_queues(snap, ns, pid, s.fd, s.ino);
    if (ns.dumped == SOCKS_DUMPED) return;
    std::vector<SocketQuery> queries;
    for (const SocketFd& s : socks) {
        if (ns.socks.count(s.ino) || snap.elsewhere.count(s.ino)) continue;
        SocketQuery q;
        q.fd = s.fd;
        q.ino = s.ino;
        queries.push_back(q);
    }
    if (queries.empty()) return;
    snap.socket_pids.insert(pid);
    bool few = live_socket_lookups && ns.visible && snap.socket_pids.size() <= EXACT_PROCESSES &&
               snap.exact_lookups + queries.size() <= EXACT_SOCKETS && !dumps_ready(ns);
    int nl = few ? namespace_diag(ns) : -1;
    Holder& h = holder_of(snap, pid);
    if (nl < 0 || h.pidfd < 0) {
        dump_namespace(ns, SOCKS_DUMPED);
        return;
    }
    for (SocketQuery& q : queries) {
        h.fd_of[q.ino] = q.fd;
        // The kernel read tells the UNIX-domain sockets' queues.
        q.queues_wanted = !from_kernel;
    }
    snap.exact_lookups += queries.size();
    // The Internet sockets of this program's own namespace are looked up
    // by the threads that identify them; the rest after.
    SockMap answers;
    EarlyLookups asking{nl, &answers};
    const bool ask_early = ns.own && !(ns.dumped & SOCKS_INET);
    identify_sockets(h.pidfd, ns.ino, &queries, ask_early ? &asking : nullptr);
    // Sockets of other namespaces are looked up there, one by one.
    std::vector<SocketQuery> here;
    for (SocketQuery& q : queries) {
        if (q.nsfd < 0) {
            here.push_back(q);
            continue;
        }
        Namespace& where = namespace_of_socket(snap, q.netns, q.nsfd);
        snap.elsewhere[q.ino] = &where;
        if (!lists(where, q.ino) && !lookup_exact(where, q)) dump_namespace(where, SOCKS_DUMPED);
    }
    queries.swap(here);
    int unix_sockets = 0;
    bool other = false, mptcp = false;
    for (const SocketQuery& q : queries) {
        if (!q.identified) {
            dump_namespace(ns, SOCKS_DUMPED);
            return;
        }
        if (q.domain == AF_UNIX) {
            if (!from_kernel) unix_sockets++;
        } else if (q.protocol == IPPROTO_MPTCP) {
            mptcp = true;
        } else if (!asked_by_address(q)) {
            other = true;
        }
    }
    // Past a few UNIX-domain lookups in a namespace, its UNIX-domain part
    // is dumped instead, beside the other requests.
    bool dump_unix = unix_sockets && !(ns.dumped & SOCKS_UNIX) &&
                     ns.unix_lookups + unix_sockets > EXACT_UNIX_PER_NAMESPACE;
    // Read ahead already, or being read: that dump, not one more. One kept
    // as it came is waited for beside the other requests.
    const bool unix_ahead = dump_unix && ns.ahead && ns.ahead->keeps_unix_raw();
    // One being read for this process's UNIX-domain sockets, which are few
    // or none: given up, so that it costs no more.
    if (!dump_unix && !(ns.dumped & SOCKS_UNIX) && ns.ahead && ns.ahead->keeps_unix_raw())
        ns.ahead->cancel();
    if (dump_unix && ns.ahead && !unix_ahead) {
        dump_namespace(ns, SOCKS_UNIX);
        dump_unix = false;
    }
    std::vector<size_t> exact, to_ask;
    for (size_t i = 0; i < queries.size(); i++) {
        const SocketQuery& q = queries[i];
        bool ask = q.domain == AF_UNIX ? !from_kernel && !dump_unix && !(ns.dumped & SOCKS_UNIX)
                                       : asked_by_address(q) && !(ns.dumped & SOCKS_INET);
        if (!ask) continue;
        exact.push_back(i);
        if (!q.asked) to_ask.push_back(i);
        if (q.domain == AF_UNIX) ns.unix_lookups++;
    }
    // Not in the diagnostics dumps: the tables, or the descriptor alone.
    if (other) read_other_tables(ns);
    if (mptcp) read_mptcp(ns);
    std::function<void()> beside;
    bool dumped_unix = false;
    if (dump_unix) {
        beside = [&] {
            dumped_unix = unix_ahead ? ns.ahead->take_unix_raw(&ns.unix_raw)
                                     : diag_unix_dump_raw(nl, &ns.unix_raw);
            read_other_tables(ns);
        };
    }
    if (from_kernel) beside = [&] { take_kernel_read(ns, pid); };
    lookup_sockets(nl, ns.own, &queries, to_ask, &answers, beside);
    for (auto& [ino, s] : answers) ns.socks.insert_or_assign(ino, std::move(s));
    // A UNIX-domain socket the kernel read did not tell (it could not be
    // run): the dump instead.
    for (const SocketQuery& q : queries) {
        if (from_kernel && q.domain == AF_UNIX && !ns.socks.count(q.ino)) {
            dump_namespace(ns, SOCKS_UNIX);
            break;
        }
    }
    if (dump_unix && dumped_unix) {
        // Of the dump, only the records of this process's sockets and their
        // peers are made now; the rest when another socket is asked for.
        ns.dumped |= SOCKS_UNIX;
        ns.unix_pending = true;
        if (unix_ahead) ns.unix_queues_missing = true;
        std::unordered_set<uint64_t> mine, peers;
        for (const SocketQuery& q : queries)
            if (q.domain == AF_UNIX) mine.insert(q.ino);
        unix_records(ns.unix_raw, &mine, &ns.socks);
        if (unix_ahead) {
            // The queue lengths the descriptors told.
            for (const SocketQuery& q : queries) {
                auto rec = ns.socks.find(q.ino);
                if (q.domain != AF_UNIX || !q.queues || rec == ns.socks.end()) continue;
                rec->second.rqueue = q.rqueue;
                rec->second.wqueue = q.wqueue;
                ns.queues_told.insert(q.ino);
            }
        }
        for (uint64_t ino : mine) {
            auto s = ns.socks.find(ino);
            if (s != ns.socks.end() && s->second.peer && !ns.socks.count(s->second.peer))
                peers.insert(s->second.peer);
        }
        if (!peers.empty()) unix_records(ns.unix_raw, &peers, &ns.socks);
    } else if (dump_unix) {
        ns.unix_raw = std::string();
        dump_namespace(ns, SOCKS_UNIX);  // the /proc tables instead
    }
    for (size_t i : exact) {
        if (!queries[i].found) {
            dump_namespace(ns, SOCKS_DUMPED);
            return;
        }
    }
    // The peers of the UNIX-domain sockets asked for by inode.
    for (size_t i : exact) {
        if (queries[i].domain != AF_UNIX) continue;
        uint64_t peer = ns.socks[queries[i].ino].peer;
        if (peer && !ns.socks.count(peer)) {
            ns.unix_lookups++;
            diag_unix_one(nl, peer, &ns.socks);
        }
    }
}

Namespace& namespace_of(SocketSnapshot& snap, int pid) {
    if (snap.last_space && snap.last_pid == pid) return *snap.last_space;
    Namespace& ns = namespace_by_link(snap, pid);
    snap.last_pid = pid;
    snap.last_space = &ns;  // elements of an unordered_map stay where they are
    return ns;
}

int listing_tcp_state(int linux_state) {
    switch (linux_state) {
        case LTCP_CLOSE:
            return 0;
        case LTCP_LISTEN:
            return 1;
        case LTCP_SYN_SENT:
            return 2;
        case LTCP_SYN_RECV:
        case LTCP_NEW_SYN_RECV:
            return 3;
        case LTCP_ESTABLISHED:
            return 4;
        case LTCP_CLOSE_WAIT:
            return 5;
        case LTCP_FIN_WAIT1:
            return 6;
        case LTCP_CLOSING:
            return 7;
        case LTCP_LAST_ACK:
            return 8;
        case LTCP_FIN_WAIT2:
            return 9;
        case LTCP_TIME_WAIT:
            return 10;
        default:
            return 100 + linux_state;  // shown as an unknown state
    }
}

int listing_family(const LiveSock& s) {
    switch (s.linux_family) {
        case AF_UNSPEC:
            return kern::KAF_UNSPEC;
        case AF_UNIX:
            return kern::KAF_UNIX;
        case AF_INET:
            return kern::KAF_INET;
        case AF_INET6:
            return kern::KAF_INET6;
        case AF_IPX:
            return 23;
        case AF_APPLETALK:
            return 16;
        case AF_DECnet:
            return 12;
        case AF_SNA:
            return 11;
        case AF_KEY:
            return 27;  // pseudo_AF_KEY
        case AF_NETLINK:
            if (s.protocol == NETLINK_ROUTE) return kern::KAF_ROUTE;
            break;
    }
    return LINUX_FAMILY_BASE + s.linux_family;
}

KAddr domain_object(LiveArena& arena, SocketSnapshot& snap, int family) {
    auto found = snap.domains.find(family);
    if (found != snap.domains.end()) return found->second;
    kern::domain d{};
    d.dom_family = family;
    return snap.domains[family] = arena.put(d);
}

KAddr protosw_object(LiveArena& arena, SocketSnapshot& snap, int family, int type, int protocol) {
    auto key = std::make_tuple(family, type, protocol);
    auto found = snap.protosws.find(key);
    if (found != snap.protosws.end()) return found->second;
    kern::protosw p{};
    p.pr_type = (int16_t)type;
    p.pr_domain = domain_object(arena, snap, family);
    p.pr_protocol = (int16_t)protocol;
    if (!p.pr_domain) return 0;
    return snap.protosws[key] = arena.put(p);
}

// The longest bound path the listing reads: its sun_path and the bytes
// after it.
constexpr size_t UNIX_PATH_MAX = sizeof(kern::sockaddr_un::sun_path) + kern::SUN_PATH_MORE;

// The length of the path a UNIX-domain socket is bound to, as the listing
// reads it: an abstract name (which starts with a NUL byte) whole, a path
// name up to its NUL; at most UNIX_PATH_MAX bytes.
size_t unix_path_size(const LiveSock& s) {
    const char* p = s.path.data();
    size_t n = s.path.size();
    if (n && p[0] != '\0') n = strnlen(p, n);
    return std::min(n, UNIX_PATH_MAX);
}

// The bytes of the bound address: the sockaddr_un, and the rest of a path
// longer than its sun_path right after it.
size_t unix_address_size(const LiveSock& s) {
    size_t len = unix_path_size(s);
    size_t in = sizeof(kern::sockaddr_un::sun_path);
    return sizeof(kern::sockaddr_un) + (len > in ? len - in : 0);
}
// Writes the address with its path: an abstract name with "@" in place of
// each NUL, as ss writes it.
void write_unix_address(LiveArena& arena, KAddr at, const LiveSock& s) {
    constexpr size_t PATH_AT = offsetof(kern::sockaddr_un, sun_path);
    uint8_t bytes[sizeof(kern::sockaddr_un) + kern::SUN_PATH_MORE] = {};
    static_assert(sizeof(bytes) >= PATH_AT + UNIX_PATH_MAX, "room for the longest path");
    size_t len = unix_path_size(s);
    kern::sockaddr_un un{};
    un.sun_len = (uint8_t)(2 + len);
    un.sun_family = kern::KAF_UNIX;
    memcpy(bytes, &un, PATH_AT);
    memcpy(bytes + PATH_AT, s.path.data(), len);
    if (len && s.path.data()[0] == '\0')
        for (size_t i = 0; i < len; i++)
            if (!bytes[PATH_AT + i]) bytes[PATH_AT + i] = '@';
    arena.write(at, bytes, unix_address_size(s));
}

// Internet sockets: the protocol the listing is shown, and whether the
// socket has a TCP control block. An MPTCP connection is shown as the TCP
// connection it is to its user. A raw socket has no control block of the
// protocol it carries: one of TCP, UDP or UDP-Lite is shown as a raw socket
// (the protocol of the kernel's raw protocol switch), so that it is taken
// for neither.
bool is_tcp(const LiveSock& s) {
    return s.kind == LiveSock::Inet && s.type == SOCK_STREAM &&
           (s.protocol == IPPROTO_TCP || s.protocol == IPPROTO_MPTCP);
}
int listing_protocol(const LiveSock& s) {
    if (is_tcp(s)) return IPPROTO_TCP;
    bool carried =
        s.protocol == IPPROTO_TCP || s.protocol == IPPROTO_UDP || s.protocol == IPPROTO_UDPLITE;
    if (s.kind == LiveSock::Inet && s.type == SOCK_RAW && carried) return IPPROTO_RAW;
    return s.protocol;
}

KAddr build(LiveArena& arena, SocketSnapshot& snap, Namespace& ns, size_t index);

// The length of a socket's control block; 0 when it has none.
size_t pcb_size_of(const LiveSock& s) {
    if (s.kind == LiveSock::Inet) return sizeof(kern::inpcb);
    if (s.kind == LiveSock::Unix) return sizeof(kern::unpcb);
    if (listing_family(s) == kern::KAF_ROUTE) return 16;  // raw control block, not read
    return 0;
}

// The control block of the socket of record `index`, built in this window;
// 0 when none.
KAddr socket_pcb(LiveArena& arena, SocketSnapshot& snap, Namespace& ns, size_t index) {
    KAddr sock = build(arena, snap, ns, index);
    return sock && pcb_size_of(ns.socks.at_index(index).second) ? sock + KAddr(BlockLayout::PCB_AT)
                                                                : 0;
}

// The object whose address tells the sockets of `ns` from those of the
// program's own namespace (0 for those); nothing reads what it holds.
KAddr vnet_object(LiveArena& arena, Namespace& ns) {
    if (ns.own) return 0;
    if (!ns.vnet) ns.vnet = arena.put(ns.ino);
    return ns.vnet;
}

void build_inet(LiveArena& arena, Namespace& ns, const LiveSock& s, KAddr sock,
                const BlockLayout& at, kern::socket* so) {
    kern::inpcb pcb{};
    pcb.inp_lport = htons((uint16_t)s.lport);
    pcb.inp_fport = htons((uint16_t)s.fport);
    if (s.linux_family == AF_INET6) {
        memcpy(pcb.inp_laddr, s.laddr, 16);
        memcpy(pcb.inp_faddr, s.faddr, 16);
        pcb.inp_vflag = kern::INP_IPV6;
    } else {
        memcpy(pcb.inp_laddr + 12, s.laddr, 4);
        memcpy(pcb.inp_faddr + 12, s.faddr, 4);
        pcb.inp_vflag = kern::INP_IPV4;
    }
    pcb.inp_socket = sock;
    pcb.inp_vnet = vnet_object(arena, ns);
    if (is_tcp(s)) {
        kern::tcpcb tp{};
        tp.t_state = listing_tcp_state(s.state);
        pcb.inp_ppcb = at.extra(sock);
        arena.write(pcb.inp_ppcb, &tp, sizeof(tp));
        if (s.state == LTCP_ESTABLISHED || s.state == LTCP_CLOSE_WAIT)
            so->so_state |= kern::SS_ISCONNECTED;
    }
    arena.write(at.pcb(sock), &pcb, sizeof(pcb));
}

void build_unix(LiveArena& arena, SocketSnapshot& snap, Namespace& ns, const LiveSock& s,
                KAddr sock, const BlockLayout& at, kern::socket* so) {
    kern::unpcb unp{};
    unp.unp_socket = sock;
    if (KAddr addr = at.extra(sock)) {
        write_unix_address(arena, addr, s);
        unp.unp_addr = addr;
    }
    size_t peer = s.peer ? ns.socks.index_of(s.peer) : SockMap::npos;
    if (peer != SockMap::npos) {
        unp.unp_conn = socket_pcb(arena, snap, ns, peer);
        if (unp.unp_conn) so->so_state |= kern::SS_ISCONNECTED;
    }
    arena.write(at.pcb(sock), &unp, sizeof(unp));
}

BlockLayout layout_of(const LiveSock& s) {
    BlockLayout at;
    at.pcb_size = pcb_size_of(s);
    if (is_tcp(s)) at.extra_size = sizeof(kern::tcpcb);
    if (s.kind == LiveSock::Unix && s.has_path) at.extra_size = unix_address_size(s);
    return at;
}

// Writes the objects of the socket of record `index` of `ns` in the
// current process window: at a new address the first time, at the same one
// when another process's listing reaches it again. Returns the socket's
// address, 0 when it cannot be built.
KAddr build(LiveArena& arena, SocketSnapshot& snap, Namespace& ns, size_t index) {
    // Sized for every record now, so that building the peer (a record
    // already entered) leaves it where it is.
    if (ns.built.size() < ns.socks.size()) ns.built.resize(ns.socks.size());
    Built& b = ns.built[index];
    bool fresh = !b.sock;
    if (!fresh && b.window == arena.process_window()) return b.sock;
    const LiveSock& s = ns.socks.at_index(index).second;
    BlockLayout at = layout_of(s);
    KAddr sock = fresh ? arena.alloc(at.size(), Lifetime::Process) : b.sock;
    if (!sock || (!fresh && !arena.revive(sock, at.size()))) return 0;
    // Noted before the peer is built, which refers back to it.
    b = Built{sock, uint32_t(arena.process_window())};
    int family = listing_family(s);

    kern::socket so{};
    so.so_type = (int16_t)s.type;
    so.so_pcb = at.pcb(sock);
    so.so_proto = protosw_object(arena, snap, family, s.type,
                                 s.kind == LiveSock::Inet ? listing_protocol(s) : s.protocol);
    bool listening = (is_tcp(s) && s.state == LTCP_LISTEN) ||
                     (s.kind == LiveSock::Unix && s.state == LINUX_UNIX_LISTEN);
    // A listener's Linux queue figures count connections, not bytes. Once
    // the peer's FIN has arrived, Linux counts it as one more byte to read
    // of a TCP socket (an MPTCP socket's figures are memory, not bytes).
    uint32_t rqueue = s.rqueue;
    bool fin_received = is_tcp(s) && s.protocol == IPPROTO_TCP &&
                        (s.state == LTCP_CLOSE_WAIT || s.state == LTCP_LAST_ACK ||
                         s.state == LTCP_CLOSING || s.state == LTCP_TIME_WAIT);
    if (fin_received && rqueue > 0) rqueue--;
    so.so_rcv_cc = listening ? 0 : rqueue;
    so.so_snd_cc = listening ? 0 : s.wqueue;
    if (s.shutdown & 1) so.so_state |= kern::SS_CANTRCVMORE;
    if (s.shutdown & 2) so.so_state |= kern::SS_CANTSENDMORE;
    if (s.kind == LiveSock::Inet) build_inet(arena, ns, s, sock, at, &so);
    if (s.kind == LiveSock::Unix) build_unix(arena, snap, ns, s, sock, at, &so);
    arena.write(sock, &so, sizeof(so));
    return sock;
}

}  // namespace

KAddr live_socket_object(LiveArena& arena, int pid, int fd, uint64_t sock_ino) {
    SocketSnapshot& snap = current_snapshot(arena);
    auto elsewhere = snap.elsewhere.find(sock_ino);
    Namespace& ns = elsewhere != snap.elsewhere.end()
                        ? *elsewhere->second
                        : find_socket(snap, namespace_of(snap, pid), pid, fd, sock_ino);
    if (!lists(ns, sock_ino)) {
        // No table lists it: an unbound socket, or a family without a table.
        LiveSock s;
        if (!sock_from_protoname(pid, fd, sock_ino, &s)) s = LiveSock();
        ns.socks[sock_ino] = s;
    }
    if (queues_wanted(ns, sock_ino)) tell_queues(snap, ns, pid, fd, sock_ino);
    return build(arena, snap, ns, ns.socks.index_of(sock_ino));
}

namespace {
// The namespace of inode `netns` as a source that reads the kernel sees it:
// every socket it holds is told, so nothing is ever asked of it.
Namespace& known_namespace(SocketSnapshot& snap, uint64_t netns) {
    if (snap.known_last && snap.known_last_ino == netns) return *snap.known_last;
    Namespace*& known = snap.known[netns];
    if (!known) {
        known = &snap.spaces["net:[" + std::to_string(netns) + "]"];
        known->dumped = SOCKS_DUMPED;
        known->other_tables = true;
    }
    snap.known_last_ino = netns;
    snap.known_last = known;  // elements of an unordered_map stay where they are
    return *known;
}
}  // namespace

void live_socket_known(LiveArena& arena, uint64_t netns, uint64_t ino, const LiveSock& s) {
    known_namespace(current_snapshot(arena), netns).socks.emplace(ino, s);
}

void live_sockets_known(LiveArena& arena, std::vector<KnownSocket>& socks) {
    if (socks.empty()) return;
    SocketSnapshot& snap = current_snapshot(arena);
    // A process's sockets are mostly of one namespace: it is looked up
    // again only where the namespace changes.
    Namespace* ns = nullptr;
    uint64_t netns = 0;
    for (KnownSocket& k : socks) {
        if (!ns || k.netns != netns) {
            ns = &known_namespace(snap, k.netns);
            netns = k.netns;
            ns->socks.reserve(ns->socks.size() + socks.size());
        }
        ns->socks.try_emplace(k.ino, std::move(k.sock));
    }
}

KAddr live_known_socket_object(LiveArena& arena, uint64_t netns, uint64_t ino) {
    SocketSnapshot& snap = current_snapshot(arena);
    Namespace& ns = known_namespace(snap, netns);
    auto record = ns.socks.try_emplace(ino).first;
    return build(arena, snap, ns, record.index());
}

void live_sockets_prefetch(LiveArena& arena, int pid, const std::vector<SocketFd>& socks) {
    if (socks.empty()) return;
    SocketSnapshot& snap = current_snapshot(arena);
    Namespace& ns = namespace_of(snap, pid);
    find_sockets(snap, ns, pid, socks);
    // The records asked for next, looked up side by side: each lookup of a
    // large namespace's table misses the processor's caches, and lookups
    // that do not wait for each other overlap.
    for (const SocketFd& s : socks) ns.socks.prefetch(s.ino);
    std::vector<size_t>& at = snap.prefetched;
    at.clear();
    for (const SocketFd& s : socks) {
        size_t i = ns.socks.index_of(s.ino);
        if (i == SockMap::npos) continue;
        at.push_back(i);
        __builtin_prefetch(&ns.socks.at_index(i));
        if (i < ns.built.size()) __builtin_prefetch(&ns.built[i]);
    }
    for (size_t i : at)
        if (uint64_t peer = ns.socks.at_index(i).second.peer) ns.socks.prefetch(peer);
}

void live_sockets_unix_ahead(int pid) {
    unix_dump_early().reset();
    kernel_read().reset();
    if (!live_socket_lookups) return;
    char path[64];
    // Read from the kernel where it can be, whatever the namespace holds,
    // for a process of many descriptors: loading the program takes a few
    // milliseconds, less than reading those descriptors, and meanwhile.
    // (Linux tells the count of a process's descriptors as the size of its
    // descriptor directory.) A process of few descriptors has few sockets,
    // looked up one by one.
    struct stat fd_dir;
    snprintf(path, sizeof(path), "/proc/%d/fd", pid);
    if (live_socket_kernel_reads && process_sockets_readable() && stat(path, &fd_dir) == 0 &&
        fd_dir.st_size > off_t(UNIX_AHEAD_SCAN)) {
        start_kernel_read(pid);
        return;
    }
    if (own_netns().empty()) return;
    snprintf(path, sizeof(path), "/proc/%d/ns/net", pid);
    std::string key;
    if (!read_proc_link(AT_FDCWD, path, &key) || key != own_netns()) return;
    // Worth it only for more UNIX-domain sockets than are looked up by
    // inode: as far as the first descriptors tell (a process with many
    // descriptors may hold the rest further on).
    bool more = false;
    int seen = unix_sockets_among_first(pid, UNIX_AHEAD_SCAN, EXACT_UNIX_PER_NAMESPACE + 1, &more);
    if (seen <= EXACT_UNIX_PER_NAMESPACE && !(more && seen > 0)) return;
    unix_dump_early() = std::make_unique<SocketDumpsAhead>(SOCKS_UNIX);
}

void live_sockets_wait_kernel_reads() {
    std::vector<std::shared_ptr<KernelRead>> running;
    {
        std::lock_guard<std::mutex> lock(kernel_reads_mu());
        running.swap(kernel_reads_running());
    }
    for (auto& r : running) r->join();
}

void live_sockets_unix_ahead_cancel() {
    kernel_read().reset();  // its thread ends on its own
    // Kept aside until the next one is given up, so that its thread ends
    // on its own meanwhile.
    static auto* given_up = new std::unique_ptr<SocketDumpsAhead>();
    if (!unix_dump_early()) return;
    unix_dump_early()->cancel();
    *given_up = std::move(unix_dump_early());
}

void live_sockets_dump_ahead(LiveArena& arena) {
    if (own_netns().empty()) return;
    Namespace& ns = namespace_by_key(current_snapshot(arena), own_netns(), true);
    if (!ns.ahead && ns.dumped != SOCKS_DUMPED) ns.ahead = std::make_unique<SocketDumpsAhead>();
}

bool live_sockets_dumps_pending(LiveArena& arena) {
    if (own_netns().empty()) return false;
    SocketSnapshot& snap = current_snapshot(arena);
    auto found = snap.spaces.find(own_netns());
    if (found == snap.spaces.end()) return false;
    const Namespace& ns = found->second;
    const int left = SOCKS_DUMPED & ~ns.dumped;
    return ns.ahead && left && !ns.ahead->ready(left);
}

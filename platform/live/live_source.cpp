#include "platform/live/live_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/bpf/bpf_source.h"
#include "platform/bpf/lazy_bpf_facts.h"
#include "platform/live/process_objects.h"
#include "platform/live/procfs_files.h"
#include "platform/live/sockets.h"

using kern::KAddr;

namespace {
// The open files of the whole system from which a full walk reads them
// with the BPF iterators rather than from /proc: about where loading them
// costs as much as it saves.
constexpr long BPF_WORTH_FILES = 20000;
}  // namespace

LiveSource::LiveSource(const std::string& proc_root, std::unique_ptr<LiveFacts> facts)
    : facts_(std::move(facts)) {
    proc_fd_ = open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd_ < 0) error_ = "can't open " + proc_root + ": " + strerror(errno);
    kernel_ = std::make_unique<LiveKernel>(proc_fd_);
}

LiveSource::~LiveSource() {
    read_ahead_.reset();  // its threads read under proc_fd_
    if (proc_fd_ >= 0) close(proc_fd_);
}

LiveSource::SnapshotProc* LiveSource::proc_at(KAddr addr) {
    if (addr < live_range::PROCS || addr >= live_range::PROCS_END) return nullptr;
    size_t index = (addr - live_range::PROCS) / LiveArena::PROC_SLOT;
    return index < procs_.size() ? &procs_[index] : nullptr;
}

namespace {
bool overlaps(KAddr addr, size_t len, KAddr start, size_t size) {
    return uint64_t(addr) < uint64_t(start) + size && uint64_t(addr) + len > start;
}
// Whether `link` names the mem file of a process of the proc mount on
// /proc ("/proc/N/mem"), whose number goes to `*pid`.
bool proc_mem_link(const std::string& link, int* pid) {
    const std::string head = "/proc/", tail = "/mem";
    if (link.size() <= head.size() + tail.size() || link.compare(0, head.size(), head) != 0 ||
        link.compare(link.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    std::string digits = link.substr(head.size(), link.size() - head.size() - tail.size());
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *pid = std::stoi(digits);
    return true;
}
// The socket descriptors among the links read.
std::vector<SocketFd> socket_descriptors(const ProcFdReads& reads) {
    std::vector<SocketFd> socks;
    for (const FdReads& r : reads.fds) {
        uint64_t ino = 0;
        if (link_kind(r, &ino) == LinkKind::SOCKET) socks.push_back(SocketFd{r.fd, ino});
    }
    return socks;
}
}  // namespace

void LiveSource::materialize(KAddr addr, size_t len) {
    if (len == 0) return;
    if (overlaps(addr, len, kernel_->ncsize_word(), kern::KWORD) ||
        overlaps(addr, len, kernel_->nchashtbl_word(), kern::KWORD)) {
        if (kernel_->name_entries() == 0) enter_own_program();
        kernel_->layout_name_cache();
        return;
    }
    SnapshotProc* p = proc_at(addr);
    if (!p) return;
    bool builds_table =
        !p->fd_built && overlaps(addr, len, p->slot + proc_slot::FILEDESC, sizeof(kern::filedesc));
    // The walk lists one process at a time, and moves on to a process by
    // reading its descriptor table: the objects made for the last one are
    // no longer read once another's table is made. A read of another
    // process's address space on behalf of the current one (the size of its
    // mem file) builds that space beside the current process's objects,
    // which stay; it is built again when the walk reaches that process.
    if (builds_table && p != window_owner_) {
        kernel_->arena.begin_process_window();
        window_owner_ = p;
    }
    bool builds_space = p->vm_window != kernel_->arena.process_window() &&
                        overlaps(addr, len, p->slot + proc_slot::VMSPACE, sizeof(kern::vmspace));
    // A process's descriptors and mappings are read from /proc only when
    // the walk first reads its descriptor table or address space.
    if (builds_table) {
        p->fd_built = true;
        // Tables are read one by one while the walk picks processes here
        // and there (vrix -p PID reads just one); once it has asked for a
        // run of neighbours, it is walking them all, and the ones after are
        // read ahead by worker threads while it builds (with /proc alone,
        // as far as read_ahead_window() finds the run long).
        size_t index = size_t(p - procs_.data());
        run_of_neighbours_ =
            tables_built_ > 0 && index == last_table_ + 1 ? run_of_neighbours_ + 1 : 1;
        const size_t window = read_ahead_ && !facts_ ? read_ahead_window(index) : 0;
        last_table_ = index;
        if (run_of_neighbours_ >= READ_AHEAD_AFTER && !read_ahead_ &&
            (!facts_ || !facts_->walk_lists_all())) {
            start_read_ahead(index + 1);
            if (facts_ && whole_list_) live_sockets_dump_ahead(kernel_->arena);  // /proc after all
        }
        // A walk of the process list that reads a second table lists more
        // than one process: the namespace's socket dumps, which all but the
        // smallest such walks need, are read meanwhile. (Where other facts
        // may answer for the walk, not before they are known not to.)
        if (whole_list_ && tables_built_ == 1 && !facts_) live_sockets_dump_ahead(kernel_->arena);
        std::unique_ptr<ProcFdReads> ahead;
        bool own = p->linux.pid == getpid();
        if (facts_) ahead = facts_->descriptors(kernel_->arena, p->linux);
        const bool from_facts = ahead != nullptr;
        if (!ahead && read_ahead_ && own) {
            // This process's own table is read with no reading thread
            // running, so it shows none of their passing descriptors.
            read_ahead_->stop();
        } else if (!ahead && read_ahead_ && index >= read_ahead_base_) {
            // A walk that left its row stops the workers before it takes
            // the table: they are not to go on past it meanwhile.
            if (!facts_ && window == 0) read_ahead_->set_window(0, index - read_ahead_base_);
            ahead = read_ahead_->take(index - read_ahead_base_);
        }
        // Not read ahead, and no worker reads beside it: read by several
        // threads when it has many descriptors.
        const bool alone = !read_ahead_ || read_ahead_->window() == 0;
        // The workers go on from the table after this one (not while this
        // process's own table is read: they come back with the next).
        if (read_ahead_ && !facts_ && !own)
            read_ahead_->set_window(window, index - read_ahead_base_);
        bool read_now = !ahead && (!own || facts_);
        if (read_now) {
            // Read now, all at once: a process with many descriptors is
            // read by several threads (unless the read-ahead's are busy).
            ahead = std::move(p->early);
            if (!ahead) {
                ahead = std::make_unique<ProcFdReads>();
                read_process_fds(proc_fd_, p->linux.proc_entry(), ahead.get(), alone);
            }
        }
        // With every link known, the process's sockets are asked for
        // together before the table asks for them one by one, and their
        // records are looked up side by side. (A source that read the
        // sockets itself has told them already.)
        if (ahead && !from_facts) {
            std::vector<SocketFd> socks = socket_descriptors(*ahead);
            if (!socks.empty() && !own) read_ahead_while_dumps_pending(index);
            live_sockets_prefetch(kernel_->arena, p->linux.proc_entry(), socks);
        }
        if (from_facts) live_sockets_unix_ahead_cancel();
        build_descriptor_table(*kernel_, p->linux, p->slot, ahead.get());
        if (ahead && ahead->maps_read) {
            p->maps_ahead = true;
            p->maps = std::move(ahead->maps);
        }
        if (read_ahead_)
            read_ahead_->discard(std::move(ahead));
        else if (from_facts)
            facts_->discard(std::move(ahead));
        ++tables_built_;
    }
    if (builds_space) {
        p->vm_window = kernel_->arena.process_window();
        std::vector<FileMapping> maps;
        if (facts_ && facts_->mappings(p->linux, &maps)) {
            build_address_space(*kernel_, p->linux, p->slot, &maps);
            // Freed by the facts' workers, where they have some: a mapping
            // holds two texts.
            auto done = std::make_unique<ProcFdReads>();
            done->maps = std::move(maps);
            facts_->discard(std::move(done));
        } else if (p->maps_ahead) {
            // Taken once: a space built again is read again.
            p->maps_ahead = false;
            build_address_space(*kernel_, p->linux, p->slot, &p->maps);
            auto done = std::make_unique<ProcFdReads>();
            done->maps = std::move(p->maps);
            p->maps = std::vector<FileMapping>();
            if (read_ahead_) read_ahead_->discard(std::move(done));
        } else {
            build_address_space(*kernel_, p->linux, p->slot);
        }
    }
}

void LiveSource::enter_own_program() {
    // A kernel's name cache is never empty, and the listing warns when it
    // finds it so. When nothing it walked had a path (vrix -p of a process
    // without files), the cache holds what this process itself has open:
    // its program.
    std::string rel = std::to_string(getpid()) + "/exe", link;
    FileAttrs a;
    int mnt_id = -1;
    if (read_proc_link(proc_fd_, rel.c_str(), &link) && proc_statx(proc_fd_, rel, &a, &mnt_id))
        link_vnode(*kernel_, getpid(), link, a, mnt_id);
}

void LiveSource::start_read_ahead(size_t index) {
    unsigned workers = fd_read_workers();
    if (workers == 0 || index >= procs_.size()) return;  // each table reads its own
    std::vector<int> pids;
    for (size_t i = index; i < procs_.size(); ++i) pids.push_back(procs_[i].linux.proc_entry());
    read_ahead_ = std::make_unique<FdReadAhead>(proc_fd_, std::move(pids), workers);
    read_ahead_base_ = index;
}

size_t LiveSource::read_ahead_window(size_t index) {
    // Read ahead as far as the walk shows it wants: once it has read a row
    // of a few neighbouring tables, as many tables past this one as the
    // row is long, up to the whole window; nothing once it passes
    // processes over (it may select a few: they are read as it asks for
    // them, with several threads), until it reads a row again. A row that
    // is read ahead may pass over a zombie or two. A walk that selects
    // rows of processes thus has at most about as many more tables read as
    // it asked for, and none for rows shorter than that. A row that has
    // waited for the socket dumps is read ahead further (see
    // read_ahead_while_dumps_pending()).
    bool next = index == last_table_ + 1, near = row_ >= READ_AHEAD_ROW && index > last_table_ &&
                                                 index <= last_table_ + 1 + GAP_IN_ROW;
    row_ = tables_built_ > 0 && (next || near) ? row_ + 1 : 1;
    if (row_ == 1) waited_in_row_ = false;
    if (waited_in_row_) return waiting_window();
    return row_ >= READ_AHEAD_ROW ? std::min(full_window(), row_ + 1) : 0;
}

size_t LiveSource::full_window() { return size_t(fd_read_workers()) * WINDOW_PER_WORKER; }

size_t LiveSource::waiting_window() {
    return size_t(fd_read_workers()) * WAITING_WINDOW_PER_WORKER;
}

void LiveSource::read_ahead_while_dumps_pending(size_t index) {
    // The walk, along a row of tables, is about to wait for the socket
    // dumps of its namespace (tens of milliseconds on a machine with many
    // sockets) while the workers would sit idle: they read the tables after
    // this one meanwhile, leaving the longest dumps a core each. A walk that
    // goes on along the row keeps that window, so that the workers are not
    // idle again while it takes what they read; one that leaves the row has
    // had at most that window read for nothing.
    if (!read_ahead_ || facts_ || row_ < 2 || index < read_ahead_base_ ||
        !live_sockets_dumps_pending(kernel_->arena))
        return;
    waited_in_row_ = true;
    // The dumps' longest ones keep a core each; the walk's own core is
    // free while it waits, and reads too.
    unsigned workers = fd_read_workers();
    read_ahead_->set_window(waiting_window(), index - read_ahead_base_,
                            workers + 1 > LONG_DUMPS ? workers + 1 - LONG_DUMPS : 1);
}

size_t LiveSource::read(KAddr addr, void* buf, size_t len) {
    materialize(addr, len);
    return kernel_->arena.read(addr, buf, len);
}

bool LiveSource::symbol(const std::string& name, KAddr* value) {
    if (name == "_nchash") {
        *value = kernel_->ncsize_word();
        return true;
    }
    if (name == "_nchashtbl") {
        *value = kernel_->nchashtbl_word();
        return true;
    }
    return false;
}

bool LiveSource::processes(std::vector<kern::kinfo_proc>* out) {
    out->clear();
    if (proc_fd_ < 0) return false;
    std::vector<LinuxProcess> list;
    if (facts_) {
        if (!facts_->processes(&list, &error_)) return false;
    } else if (!read_linux_processes(proc_fd_, &list)) {
        error_ = std::string("can't read the process list: ") + strerror(errno);
        return false;
    }
    new_snapshot(list, out);
    whole_list_ = true;
    if (!facts_) {
        // A walk of every process reads every table from the first on:
        // they are read ahead as soon as the walk is seen to do so (see
        // read_ahead_window()).
        start_read_ahead(0);
        if (read_ahead_) {
            read_ahead_->set_window(0);
            read_ahead_->begin();
        }
    }
    return true;
}

bool LiveSource::processes_of(const std::vector<int>& pids, std::vector<kern::kinfo_proc>* out) {
    if (pids.size() > FEW_PROCESSES) return processes(out);
    out->clear();
    if (proc_fd_ < 0) return false;
    // In process ID order, each once, as the whole table holds them.
    std::vector<int> ids(pids);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // /proc also answers for the thread IDs it does not list: a thread is
    // not a process.
    auto is_process = [this](int id, LinuxProcess* lp) {
        return id > 0 && read_linux_process(proc_fd_, id, lp) && (!lp->tgid || lp->tgid == id);
    };
    std::vector<LinuxProcess> list;
    for (int id : ids) {
        LinuxProcess lp;
        if (is_process(id, &lp)) list.push_back(std::move(lp));
    }
    // The listing reads the address space of a process whose mem file one
    // of these holds open (for the file's size), through the table: such
    // processes come after them. Their descriptors are read now to find
    // them, and kept for their descriptor tables.
    const size_t asked = list.size();
    std::vector<std::unique_ptr<ProcFdReads>> early(asked);
    std::set<int> others;
    for (size_t i = 0; i < asked; ++i) {
        const int pid = list[i].pid;
        if (pid == getpid()) continue;
        // For one process, the namespace's UNIX-domain dump, which the
        // peers of many UNIX-domain sockets need, is read meanwhile; given
        // up when the process holds no socket.
        if (asked == 1) live_sockets_unix_ahead(list[i].proc_entry());
        early[i] = std::make_unique<ProcFdReads>();
        read_process_fds(proc_fd_, list[i].proc_entry(), early[i].get(), true);
        if (asked == 1 && socket_descriptors(*early[i]).empty()) live_sockets_unix_ahead_cancel();
        for (const FdReads& r : early[i]->fds) {
            int other = 0;
            if (r.link.ok && proc_mem_link(r.link.text, &other) &&
                !std::binary_search(ids.begin(), ids.end(), other))
                others.insert(other);
        }
    }
    for (int other : others) {
        LinuxProcess lp;
        if (is_process(other, &lp)) list.push_back(std::move(lp));
    }
    new_snapshot(list, out);
    for (size_t i = 0; i < asked && i < procs_.size(); ++i) procs_[i].early = std::move(early[i]);
    return true;
}

void LiveSource::new_snapshot(std::vector<LinuxProcess>& list, std::vector<kern::kinfo_proc>* out) {
    // A fresh snapshot: the objects of the previous one are gone.
    kernel_->new_snapshot();
    kernel_->arena.reset_proc_slots();
    read_ahead_.reset();  // its threads end with it
    procs_.clear();
    window_owner_ = nullptr;
    whole_list_ = false;
    tables_built_ = 0;
    run_of_neighbours_ = 0;
    row_ = 0;
    waited_in_row_ = false;
    procs_.reserve(list.size());
    out->reserve(list.size());
    for (LinuxProcess& lp : list) {
        KAddr slot = kernel_->arena.alloc_proc_slot();
        if (!slot) break;  // more processes than slots: list those that fit
        kern::kinfo_proc k{};
        k.p_paddr = slot + proc_slot::KINFO;
        k.p_fd = slot + proc_slot::FILEDESC;
        k.p_vmspace = slot + proc_slot::VMSPACE;
        k.p_pid = lp.pid;
        k.p_ppid = lp.ppid;
        k.p_pgid = lp.pgid;
        k.p_ruid = lp.ruid;
        k.p_uid = lp.euid;
        k.p_stat = linux_state_to_pstat(lp.state);
        std::strncpy(k.p_comm, lp.comm.c_str(), kern::COMMLEN);
        kernel_->arena.write(k.p_paddr, &k, sizeof k);
        out->push_back(k);
        procs_.push_back(SnapshotProc{std::move(lp), slot});
    }
}

std::unique_ptr<KernelSource> make_live_source(std::string* err) {
    // Where the facts come from: for the real user root, the kernel's own
    // lists read in place by BPF iterators once a walk lists every process
    // of a machine with many open files, /proc before that and for
    // everything smaller (loading and verifying the iterators costs more
    // than a small listing from /proc takes); for anyone else /proc. A set-id
    // install never loads the iterators for anyone but root. VRIX_SOURCE=proc
    // or =bpf forces a source; a forced BPF source that cannot be had is an
    // error.
    const char* want = getenv("VRIX_SOURCE");
    std::string which = want ? want : "";
    if (!which.empty() && which != "proc" && which != "bpf") {
        if (err) *err = "VRIX_SOURCE: unknown source \"" + which + "\" (proc or bpf)";
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<LiveFacts> facts;
    if (which == "bpf" && getuid() != 0) {
        if (err) *err = "VRIX_SOURCE=bpf: the BPF source is for the real user root only";
        errno = EPERM;
        return nullptr;
    }
    if (which == "bpf") {
        std::string why;
        errno = 0;
        facts = make_bpf_facts("/proc", &why);
        if (!facts) {
            if (err) *err = "VRIX_SOURCE=bpf: " + why;
            if (errno == 0) errno = EPERM;
            return nullptr;
        }
    } else if (which.empty() && getuid() == 0) {
        facts = make_lazy_bpf_facts("/proc", BPF_WORTH_FILES);
    }
    auto src = std::make_unique<LiveSource>("/proc", std::move(facts));
    if (!src->ok()) {
        if (err) *err = src->error();
        return nullptr;
    }
    return src;
}

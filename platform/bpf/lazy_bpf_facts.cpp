#include "platform/bpf/lazy_bpf_facts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/bpf/bpf_source.h"
#include "platform/live/parallel.h"
#include "platform/live/procfs_files.h"

namespace {

// A load of the iterators on a thread of its own, shared by that thread and
// the facts: a run that never comes to need them ends without waiting for
// it, and the thread finishes the load and drops what it loaded.
struct PendingLoad {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::unique_ptr<LiveFacts> facts;  // null: the kernel refused them

    // Returns once the load is done, with `mu` held.
    std::unique_lock<std::mutex> wait() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return done; });
        return lock;
    }
};

// The live source's facts from /proc until a walk is seen to list every
// process of a machine that holds enough open files for the iterators to
// pay for their loading; from then on (and for every later snapshot of a
// repeat run) from the BPF source. A snapshot of every process on such a
// machine starts loading them at once, beside the walk's first tables from
// /proc. Small listings and vrix -p never load them.
class LazyBpfFacts : public LiveFacts {
public:
    LazyBpfFacts(int proc_fd, long min_files, BpfFactsLoader load)
        : proc_fd_(proc_fd), min_files_(min_files), load_(std::move(load)) {}
    ~LazyBpfFacts() override { close(proc_fd_); }
    LazyBpfFacts(const LazyBpfFacts&) = delete;
    LazyBpfFacts& operator=(const LazyBpfFacts&) = delete;

    bool processes(std::vector<LinuxProcess>* out, std::string* err) override {
        serving_ = false;
        walking_all_ = false;
        if (bpf_ && bpf_->processes(out, err)) {
            serving_ = true;
            return true;
        }
        if (!bpf_ && !pending_ && !unloadable_ && open_files() >= min_files_) start_load();
        if (read_linux_processes(proc_fd_, out)) {
            // For the iterators to go on with, once they answer.
            if (!bpf_ && !unloadable_) proc_list_ = *out;
            return true;
        }
        *err = std::string("can't read the process list: ") + strerror(errno);
        return false;
    }

    std::unique_ptr<ProcFdReads> descriptors(LiveArena& arena, const LinuxProcess& p) override {
        // A walk of every process passes the tables /proc reads cheaply
        // while the load goes on, and takes the iterators from the first
        // table that needs them, or as soon as they are there.
        // This process's own table is read with no loading thread running,
        // so it shows none of the load's passing descriptors.
        if (!serving_ && pending_) {
            const bool own = p.pid == getpid();
            if (walking_all_ && (own || load_done() || !cheap_from_proc(p)))
                switch_to_iterators();
            else if (own)
                pending_->wait();
        }
        return serving_ ? bpf_->descriptors(arena, p) : nullptr;
    }

    bool mappings(const LinuxProcess& p, std::vector<FileMapping>* out) override {
        return serving_ && bpf_->mappings(p, out);
    }

    void discard(std::unique_ptr<ProcFdReads> r) override {
        if (bpf_) bpf_->discard(std::move(r));
    }

    // Asked at each table of a run of neighbours until it answers for the
    // rest of the walk (true) or leaves it to /proc (false).
    bool walk_lists_all() override {
        if (serving_) return true;
        // Loaded, its process list failed this time; or not to be had.
        if (bpf_ || unloadable_) return false;
        if (pending_) {
            // Begun with the snapshot, the load is mostly done by now. The
            // walk goes on meanwhile with the tables /proc reads cheaply
            // (descriptors()); the first one that is not waits for it.
            // Tables of sockets read on from /proc would each ask the
            // socket diagnostics for them, whole namespaces at a time once
            // they hold many, which costs more time and memory than the
            // rest of the load.
            walking_all_ = true;
            if (!load_done()) return true;
            return switch_to_iterators();
        }
        if (open_files() < min_files_) return false;
        std::string why;
        bpf_ = load_(&why);
        return serve_walk();
    }

private:
    bool load_done() {
        std::lock_guard<std::mutex> lock(pending_->mu);
        return pending_->done;
    }

    // Whether /proc reads the table of `p` at little cost: a process with
    // no memory of its own (a kernel thread, a zombie) or with few open
    // descriptors, as the size of its descriptor directory counts them.
    bool cheap_from_proc(const LinuxProcess& p) const {
        if (!p.text_kb && !p.data_kb && !p.stack_kb) return true;
        struct stat st;
        std::string dir = std::to_string(p.proc_entry()) + "/fd";
        return fstatat(proc_fd_, dir.c_str(), &st, 0) == 0 && st.st_size > 0 &&
               st.st_size <= CHEAP_TABLE;
    }

    // Waits for the load under way and serves the rest of the walk from
    // the iterators; false when they could not be had (the next table
    // asks walk_lists_all() again, and /proc reads on).
    bool switch_to_iterators() {
        std::unique_lock<std::mutex> lock = pending_->wait();
        bpf_ = std::move(pending_->facts);
        lock.unlock();
        pending_.reset();
        return serve_walk();
    }

    bool serve_walk() {
        walking_all_ = false;
        if (!bpf_) {
            unloadable_ = true;  // the same reason would refuse it again
            return false;
        }
        // The walk goes on with the list it has, read from /proc: the
        // iterators take this snapshot on with it (or, where they cannot,
        // begin one of their own with their process list, and find the
        // walk's processes by their IDs).
        std::vector<LinuxProcess> list;
        std::string err;
        serving_ = bpf_->take_snapshot(proc_list_) || bpf_->processes(&list, &err);
        proc_list_.clear();
        // The walk has listed its run of neighbours already: the iterators
        // read ahead from the next process on.
        if (serving_) bpf_->walk_lists_all();
        return serving_;
    }

    void start_load() {
        auto pending = std::make_shared<PendingLoad>();
        bool started = false;
        // The thread takes none of the signals the listing handles.
        // The load spends its time verifying programs in the kernel, on
        // threads the loading thread starts: all kept off the processor
        // the walk runs on.
        const int walk_cpu = sched_getcpu();
        with_signals_blocked([&] {
            try {
                std::thread([pending, load = load_, walk_cpu] {
                    keep_off_processor(walk_cpu);
                    std::string why;
                    std::unique_ptr<LiveFacts> facts = load(&why);
                    std::lock_guard<std::mutex> lock(pending->mu);
                    pending->facts = std::move(facts);
                    pending->done = true;
                    pending->cv.notify_all();
                }).detach();
                started = true;
            } catch (const std::system_error&) {
            }
        });
        if (!started) return;  // no thread to be had: loaded at the switch, if at all
        pending_ = std::move(pending);
    }

    // The open file descriptions of the whole system, as the kernel counts
    // them (the first number of /proc/sys/fs/file-nr); 0 when unknown.
    long open_files() const {
        std::string text;
        if (!read_proc_file(proc_fd_, "sys/fs/file-nr", &text, true)) return 0;
        return std::strtol(text.c_str(), nullptr, 10);
    }

    // Descriptors of a table the walk reads from /proc while the load goes
    // on: few enough that their sockets, if any, are looked up one by one.
    static constexpr off_t CHEAP_TABLE = 64;

    int proc_fd_;
    long min_files_;
    BpfFactsLoader load_;
    std::unique_ptr<LiveFacts> bpf_;
    std::shared_ptr<PendingLoad> pending_;  // a load under way, or done and not yet taken
    std::vector<LinuxProcess> proc_list_;   // this snapshot's, while /proc answers
    bool serving_ = false;                  // the BPF source answers for this snapshot
    bool walking_all_ = false;              // the walk lists every process, the load goes on
    bool unloadable_ = false;               // the kernel refused the iterators
};

}  // namespace

std::unique_ptr<LiveFacts> make_lazy_bpf_facts(const std::string& proc_root, long min_files,
                                               BpfFactsLoader load) {
    int proc_fd = open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return nullptr;
    // Loaded for snapshots that /proc lists first: their walk's lists.
    if (!load)
        load = [proc_root](std::string* why) { return make_bpf_facts(proc_root, why, true); };
    return std::make_unique<LazyBpfFacts>(proc_fd, min_files, std::move(load));
}

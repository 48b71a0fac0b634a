// The live source: the running Linux system presented as kernel objects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/live/fd_reads.h"
#include "platform/live/live_kernel.h"
#include "platform/live/process_objects.h"
#include "platform/live/process_table.h"
#include "platform/source.h"

// Where a live source's facts come from when not from /proc: a source that
// reads the kernel's own lists gives the answers /proc would give, and the
// live source builds the same objects from them.
class LiveFacts {
public:
    virtual ~LiveFacts() = default;
    // The process list of a fresh snapshot, in process ID order.
    virtual bool processes(std::vector<LinuxProcess>* out, std::string* err) = 0;
    // Begins a fresh snapshot of the processes `list` (in process ID
    // order) that other facts listed: false when these facts list their
    // own (processes()).
    virtual bool take_snapshot(const std::vector<LinuxProcess>& list) {
        (void)list;
        return false;
    }
    // The descriptors of process `p`; the records of its sockets are
    // entered into `arena` (live_socket_known). Null when they are to be
    // read from /proc.
    virtual std::unique_ptr<ProcFdReads> descriptors(LiveArena& arena, const LinuxProcess& p) = 0;
    // The file-backed mappings of process `p`; false when they are to be
    // read from /proc.
    virtual bool mappings(const LinuxProcess& p, std::vector<FileMapping>* out) = 0;
    // Asked at each table of a run of neighbouring tables, from the
    // eighth on, until the walk reads ahead from /proc: true when these
    // facts answer for the rest of the walk (descriptors() may still leave
    // a table to /proc), false when /proc is to be read (ahead, by worker
    // threads) instead.
    virtual bool walk_lists_all() { return true; }
    // Answers of descriptors() the caller is done with: freed by the facts'
    // worker threads where they have some (a process's many small
    // allocations cost the walk time), else now.
    virtual void discard(std::unique_ptr<ProcFdReads>) {}
};

class LiveSource : public KernelSource {
public:
    // `proc_root` is the proc file system to read ("/proc" normally);
    // `facts`, when given, tells what /proc would.
    explicit LiveSource(const std::string& proc_root = "/proc",
                        std::unique_ptr<LiveFacts> facts = nullptr);
    ~LiveSource() override;
    bool ok() const { return proc_fd_ >= 0; }

    size_t read(kern::KAddr addr, void* buf, size_t len) override;
    bool symbol(const std::string& name, kern::KAddr* value) override;
    bool processes(std::vector<kern::kinfo_proc>* out) override;
    // Reads a few processes alone: their /proc/PID files, not the others'
    // (beyond FEW_PROCESSES, the whole table, whose reads worker threads
    // share).
    bool processes_of(const std::vector<int>& pids, std::vector<kern::kinfo_proc>* out) override;
    bool process(int pid, std::vector<kern::kinfo_proc>* out) override {
        return processes_of({pid}, out);
    }
    // A list of more processes than this is read as the whole table: the
    // walk of it reads the tables ahead on worker threads, while the
    // processes of a list are read one by one.
    static constexpr size_t FEW_PROCESSES = 8;
    std::string error() const override { return error_; }

    LiveArena& arena() { return kernel_->arena; }
    // Run objects now allocated (see LiveKernel::run_objects()).
    size_t run_objects() const { return kernel_->run_objects(); }

private:
    struct SnapshotProc {
        LinuxProcess linux;
        kern::KAddr slot = 0;
        bool fd_built = false;
        // Its descriptors, when they were read with the process table (a
        // table of a few processes), for its descriptor table to take.
        std::unique_ptr<ProcFdReads> early;
        // The process window its address space was built in (0: not yet).
        // A space built while another process's objects were being read
        // (the listing asked for its size) is built again when it is read
        // after that window has been released.
        uint64_t vm_window = 0;
        // Its mappings, when they were read ahead with its descriptors, for
        // its address space to take.
        bool maps_ahead = false;
        std::vector<FileMapping> maps;
    };
    // The snapshot process whose slot holds `addr`, or null.
    SnapshotProc* proc_at(kern::KAddr addr);
    // Builds the lazily made objects that a read at `addr` needs.
    void materialize(kern::KAddr addr, size_t len);
    // Starts reading ahead the descriptors of the processes from `index` on.
    void start_read_ahead(size_t index);
    // How far the tables of a whole snapshot are to be read ahead of the
    // table of process `index`, by how the walk has read them (0: none).
    size_t read_ahead_window(size_t index);
    // The most tables read ahead.
    static size_t full_window();
    // The tables read ahead while the walk waits for the socket dumps, and
    // along the row after it has: enough to keep the workers busy
    // meanwhile, and not so far that the walk catches up with them.
    static size_t waiting_window();
    // Opens the full window while the walk waits for the socket dumps at
    // the table of process `index`.
    void read_ahead_while_dumps_pending(size_t index);
    // Starts a snapshot of the processes in `list`, whose records go to `out`.
    void new_snapshot(std::vector<LinuxProcess>& list, std::vector<kern::kinfo_proc>* out);
    // Enters this process's own program into the name cache.
    void enter_own_program();

    int proc_fd_ = -1;
    std::string error_;
    std::unique_ptr<LiveFacts> facts_;
    std::unique_ptr<LiveKernel> kernel_;
    std::vector<SnapshotProc> procs_;
    int tables_built_ = 0;     // descriptor tables built in this snapshot
    bool whole_list_ = false;  // the snapshot holds every process
    // The process whose objects the arena's process window holds.
    const SnapshotProc* window_owner_ = nullptr;
    // The walk's last table, and how many neighbours in a row it took.
    size_t last_table_ = 0;
    int run_of_neighbours_ = 0;
    static constexpr int READ_AHEAD_AFTER = 8;
    // With /proc alone: the row of neighbouring tables from which the
    // walk's tables are read ahead, the processes such a row may pass
    // over, the most read ahead (this many processes per worker), and the
    // length of the walk's current row.
    static constexpr size_t READ_AHEAD_ROW = 4;
    static constexpr size_t GAP_IN_ROW = 2;
    static constexpr size_t WINDOW_PER_WORKER = 2;
    static constexpr size_t WAITING_WINDOW_PER_WORKER = 4;
    // The socket dumps that take longest (TCP and UDP over IPv4, TCP over
    // IPv6, the UNIX domain), each in a thread of its own.
    static constexpr unsigned LONG_DUMPS = 4;
    size_t row_ = 0;
    bool waited_in_row_ = false;  // the row waited for the socket dumps
    // Reads the descriptors of the processes ahead of the walk.
    std::unique_ptr<FdReadAhead> read_ahead_;
    size_t read_ahead_base_ = 0;  // the process index of its first entry
};

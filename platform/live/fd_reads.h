// The reads of /proc that build a process's descriptor table: the fd
// directory, then per descriptor its link, its fdinfo text and, for a file
// on a file system, its statx attributes; the links and attributes of the
// current and root directories.
//
// They can be made ahead of time for several processes at once by worker
// threads (read_processes_fds), which touch only /proc and their own
// results. The table is then built from those answers by the one thread
// that runs the listing, through a ProcFdReader.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/live/fdinfo.h"
#include "platform/live/live_kernel.h"
#include "platform/live/process_objects.h"
#include "platform/live/shared_files.h"

// One answer: the call's result, and its errno when it failed.
struct ReadAnswer {
    bool ok = false;
    int err = 0;
    std::string text;  // link target or file contents
};

struct StatAnswer {
    bool done = false;  // the call was made
    bool ok = false;
    int err = 0;
    FileAttrs attrs;
    int mnt_id = -1;
};

// What a descriptor's link names: a socket or a pipe (whose link texts are
// "socket:[INO]" and "pipe:[INO]"), anything else, or not yet told.
enum class LinkKind : uint8_t { UNKNOWN, SOCKET, PIPE, OTHER };

struct FdReads {
    static constexpr int NOT_ASKED = -2;
    int fd = -1;
    ReadAnswer link;
    // What the link names, as the reads or the source that made these
    // answers found it (UNKNOWN when not told), and the socket's or pipe's
    // inode.
    LinkKind kind = LinkKind::UNKNOWN;
    uint64_t kind_ino = 0;
    ReadAnswer info;  // its text is dropped once parsed
    FdInfo parsed;    // the fdinfo text parsed; empty when it is not one
    StatAnswer stat;
    // The earlier descriptor whose open file description this one shares,
    // -1 none (see SharedDescriptions).
    int shares = NOT_ASKED;
    // A socket's own network namespace (inode) when the source read the
    // socket itself (see live_socket_known); 0 when it is to be looked up.
    uint64_t sock_netns = 0;
};

struct ProcFdReads {
    bool listed = false;  // the descriptor directory was read
    int list_err = 0;
    ReadAnswer cwd_link, root_link;
    StatAnswer cwd_stat, root_stat;
    std::vector<FdReads> fds;  // ascending descriptor numbers
    // What the table's builder is to make of each of them, when the
    // reading thread decided it (see plan_descriptors()); else empty.
    std::vector<FdPlan> plan;
    // The file-backed mappings, when they were read with the descriptors
    // (see read_file_mappings()).
    bool maps_read = false;
    std::vector<FileMapping> maps;
};

// The mount IDs of the kernel's own socket and pipe file systems, as the
// proc file system under `proc_fd` shows them for a socket and a pipe of
// this process (-1 where it does not). A descriptor whose fdinfo names one
// of them is a socket or pipe, whose link text the fdinfo then tells.
struct InternalMounts {
    int sockfs = -1;
    int pipefs = -1;
};
InternalMounts internal_mounts(int proc_fd);

// What the link read for `r` names, with a socket's or pipe's inode in
// `*ino`; OTHER when the link could not be read.
LinkKind link_kind(const FdReads& r, uint64_t* ino);

// Whether a descriptor whose link reads `link` is a file of a file system
// (statx tells about it), not a socket, pipe or epoll instance.
bool link_is_file(const std::string& link);

// Reads the descriptors of process `pid` under `proc_fd` (an open /proc).
// With `parallel`, the descriptors of a process that has many are shared
// out to threads that have all ended when it returns; the answers are the
// same.
void read_process_fds(int proc_fd, int pid, ProcFdReads* out, bool parallel = false);

// Reads the links and attributes of the current and root directories of
// process `pid` into `out`.
void read_process_dirs(int proc_fd, int pid, ProcFdReads* out);

// How many reading threads pay on this machine besides the caller's
// (0: none, read in the caller).
unsigned fd_read_workers();

// Reads the descriptors and mappings of a list of processes in background threads, in
// the list's order and at most a window ahead of the entry asked for last,
// so that the reads of the processes to come overlap the building of the
// tables of those before them. stop_worker_threads() ends the threads; the
// next take() starts them again.
class FdReadAhead {
public:
    FdReadAhead(int proc_fd, std::vector<int> pids, unsigned workers);
    // Reads entry i (process pids[i]) with `read` instead of from /proc;
    // it is called from the worker threads, for each entry at most once.
    using Reader = std::function<void(size_t i, int pid, ProcFdReads* out)>;
    FdReadAhead(std::vector<int> pids, unsigned workers, Reader read);
    ~FdReadAhead();
    FdReadAhead(const FdReadAhead&) = delete;
    FdReadAhead& operator=(const FdReadAhead&) = delete;

    // The answers for entry `i`, waiting while a worker reads them; null
    // when no worker read them (the caller reads for itself). Answers of
    // the entries before `i` are dropped: the walk goes forward.
    std::unique_ptr<ProcFdReads> take(size_t i);
    // Answers the caller is done with, given back to be freed by a worker
    // (a process's many small allocations cost the walk time).
    void discard(std::unique_ptr<ProcFdReads> r);
    // Ends the threads; answers already read stay.
    void stop();
    // Starts the threads now rather than at the first take().
    void begin();
    // How many entries from the one asked for last on the workers read
    // (the number of workers until told otherwise); counted from entry
    // `from` when that is later (the one the caller asks for next). 0:
    // none, each take() of an entry not yet read leaves it to the caller.
    // Once begun, as many workers run as the window has room for, up to
    // `threads` (those running already go on).
    void set_window(size_t entries, size_t from = 0, unsigned threads = ~0u);
    size_t window() const;

private:
    struct State;
    // Starts workers until `count` run (at most the pool's number).
    void start(unsigned count);
    void work();
    // Whether an idle worker is to be woken, the window having room for
    // idle workers (asked with the lock held).
    bool wake_workers();
    // Whether entry `i` is the one the walk asks for next (or waits for).
    bool wanted_next(size_t i);

    std::unique_ptr<State> st_;
    bool begun_ = false;  // begin() was called: workers are started as needed
};

// Answers the reads of one process's descriptor table: from the answers
// read ahead when they hold them, else from /proc now. A failed answer sets
// errno as the call did.
class ProcFdReader {
public:
    ProcFdReader(int proc_fd, int pid, const ProcFdReads* ahead);
    ~ProcFdReader();
    ProcFdReader(const ProcFdReader&) = delete;
    ProcFdReader& operator=(const ProcFdReader&) = delete;

    // The descriptor numbers, ascending; false when the directory cannot
    // be read.
    bool list(std::vector<int>* fds);
    // The link text of `fd`, null when it cannot be read; it stays valid
    // until another descriptor is asked about.
    const std::string* link(int fd);
    // The fdinfo of `fd`, parsed; an empty FdInfo when the text read is
    // not an fdinfo text. False when it cannot be read.
    bool info(int fd, FdInfo* out);
    // What the link of `fd` names (see link_kind()); asked after link().
    LinkKind kind(int fd, uint64_t* ino);
    bool stat(int fd, FileAttrs* a, int* mnt_id);
    // The earlier descriptor whose open file description `fd` shares, or
    // -1. `info` is its fdinfo without the close-on-exec flag. Descriptors
    // are asked in ascending order.
    int shared_with(int fd, const FdInfo& info);
    // The network namespace of socket descriptor `fd` as read ahead; 0 when
    // the socket is to be looked up.
    uint64_t socket_netns(int fd);
    // `which` is "cwd" or "root".
    bool dir_link(const char* which, std::string* out);
    bool dir_stat(const char* which, FileAttrs* a, int* mnt_id);

private:
    const FdReads* ahead_for(int fd);
    // The answers for `fd`: read ahead, or read now (the last kept).
    const FdReads& answers(int fd);
    int fd_dir();
    int info_dir();

    int proc_fd_;
    std::string base_;  // "PID"
    const ProcFdReads* ahead_;
    size_t cursor_ = 0;
    FdReads now_;
    InternalMounts mounts_;  // for the descriptors read now
    // For descriptors whose sharing was not found ahead of time.
    std::unique_ptr<SharedDescriptions> shared_;
    int fd_dir_ = -2, info_dir_ = -2;  // -2: not opened yet
};

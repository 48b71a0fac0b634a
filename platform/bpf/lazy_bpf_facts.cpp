#include "platform/bpf/lazy_bpf_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/bpf/bpf_source.h"
#include "platform/live/procfs_files.h"

namespace {

// The live source's facts from /proc until a walk is seen to list every
// process of a machine that holds enough open files for the iterators to
// pay for their loading; from then on (and for every later snapshot of a
// repeat run) from the BPF source. Small listings and vrix -p never load
// them.
class LazyBpfFacts : public LiveFacts {
public:
    LazyBpfFacts(std::string proc_root, int proc_fd, long min_files)
        : proc_root_(std::move(proc_root)), proc_fd_(proc_fd), min_files_(min_files) {}
    ~LazyBpfFacts() override { close(proc_fd_); }
    LazyBpfFacts(const LazyBpfFacts&) = delete;
    LazyBpfFacts& operator=(const LazyBpfFacts&) = delete;

    bool processes(std::vector<LinuxProcess>* out, std::string* err) override {
        serving_ = false;
        if (bpf_ && bpf_->processes(out, err)) {
            serving_ = true;
            return true;
        }
        if (read_linux_processes(proc_fd_, out)) return true;
        *err = std::string("can't read the process list: ") + strerror(errno);
        return false;
    }

    std::unique_ptr<ProcFdReads> descriptors(LiveArena& arena, const LinuxProcess& p) override {
        return serving_ ? bpf_->descriptors(arena, p) : nullptr;
    }

    bool mappings(const LinuxProcess& p, std::vector<FileMapping>* out) override {
        return serving_ && bpf_->mappings(p, out);
    }

    void discard(std::unique_ptr<ProcFdReads> r) override {
        if (bpf_) bpf_->discard(std::move(r));
    }

    bool walk_lists_all() override {
        if (serving_) return true;
        // Loaded, its process list failed this time; or not to be had.
        if (bpf_ || unloadable_) return false;
        if (open_files() < min_files_) return false;
        std::string why;
        bpf_ = make_bpf_facts(proc_root_, &why);
        if (!bpf_) {
            unloadable_ = true;  // the same reason would refuse it again
            return false;
        }
        // The iterators begin a snapshot of their own with their process
        // list; the walk goes on with the list it has, read from /proc,
        // whose processes the iterators find by their IDs.
        std::vector<LinuxProcess> list;
        std::string err;
        serving_ = bpf_->processes(&list, &err);
        return serving_;
    }

private:
    // The open file descriptions of the whole system, as the kernel counts
    // them (the first number of /proc/sys/fs/file-nr); 0 when unknown.
    long open_files() const {
        std::string text;
        if (!read_proc_file(proc_fd_, "sys/fs/file-nr", &text, true)) return 0;
        return std::strtol(text.c_str(), nullptr, 10);
    }

    std::string proc_root_;
    int proc_fd_;
    long min_files_;
    std::unique_ptr<LiveFacts> bpf_;
    bool serving_ = false;     // the BPF source answers for this snapshot
    bool unloadable_ = false;  // the kernel refused the iterators
};

}  // namespace

std::unique_ptr<LiveFacts> make_lazy_bpf_facts(const std::string& proc_root, long min_files) {
    int proc_fd = open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return nullptr;
    return std::make_unique<LazyBpfFacts>(proc_root, proc_fd, min_files);
}

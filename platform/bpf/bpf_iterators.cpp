#include "platform/bpf/bpf_iterators.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bpf/iterators.skel.h"
#include "platform/bpf/light_skeleton.h"

namespace {
// libbpf prints what the kernel says of a refused program; the source
// falls back to /proc without a word, so nothing is printed.
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Reads an iterator to its end, appending to *out; closes it.
bool read_all(int fd, std::string* out) {
    if (fd < 0) return false;
    size_t start = out->size(), used = start;
    bool ok = true;
    for (;;) {
        // Room for as much again as this run has read, at least 16 KiB (or
        // all the buffer already holds): one process's run zeroes little, a
        // run over all grows geometrically.
        if (out->size() - used < 4096)
            out->resize(std::max(used + std::max<size_t>(16384, used - start), out->capacity()));
        ssize_t n = read(fd, out->data() + used, out->size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        used += size_t(n);
    }
    out->resize(used);
    close(fd);
    return ok;
}
}  // namespace

BpfIterators::~BpfIterators() {
    for (int& l : all_) close_fd(&l);
    if (skel_) {
        vrix_iters__destroy(skel_);
        return;
    }
    for (int& p : prog_) close_fd(&p);
    close_fd(&filtering_);
    close_fd(&wanted_);
}

bool BpfIterators::load(std::string* why) {
    std::string kernel_why;
    return load_with(KERNEL, &kernel_why) || load_with(LIBBPF, why);
}

bool BpfIterators::load_with(Loader how, std::string* why) {
    if (prog_[0] >= 0) return loader_ == how;
    loader_ = how;
    if (how == KERNEL) {
        vrix_light_fds fds;
        int err = vrix_light_load(&fds);
        if (err) {
            *why = std::string("the kernel refused the iterators: ") + strerror(-err);
            return false;
        }
        for (int i = 0; i < 3; ++i) prog_[i] = fds.progs[i];
        filtering_ = fds.filtering;
        wanted_ = fds.wanted;
        return true;
    }
    libbpf_set_print(quiet);
    skel_ = vrix_iters__open();
    if (!skel_) {
        *why = std::string("can't open the iterators: ") + strerror(errno);
        return false;
    }
    int err = vrix_iters__load(skel_);
    if (err) {
        *why = std::string("the kernel refused the iterators: ") + strerror(-err);
        vrix_iters__destroy(skel_);
        skel_ = nullptr;
        return false;
    }
    prog_[TASKS] = bpf_program__fd(skel_->progs.vrix_tasks);
    prog_[FILES] = bpf_program__fd(skel_->progs.vrix_files);
    prog_[MAPPINGS] = bpf_program__fd(skel_->progs.vrix_vmas);
    filtering_ = bpf_map__fd(skel_->maps.filtering);
    wanted_ = bpf_map__fd(skel_->maps.wanted);
    return true;
}

int BpfIterators::link_all(Which which) {
    std::lock_guard<std::mutex> lock(mu_);
    if (all_[which] < 0) all_[which] = bpf_link_create(prog_[which], 0, BPF_TRACE_ITER, nullptr);
    return all_[which] < 0 ? -1 : all_[which];
}

// Starts (`on`) or ends a run in which the programs report process `tgid`
// alone to the calling thread. The programs look the thread up only while
// some such run is under way.
bool BpfIterators::filter(int tgid, bool on) {
    uint32_t reader = uint32_t(gettid()), zero = 0;
    if (on) {
        int32_t want = tgid;
        if (bpf_map_update_elem(wanted_, &reader, &want, BPF_ANY) != 0) return false;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (on ? filters_++ == 0 : --filters_ == 0) {
            uint32_t count = on ? 1 : 0;
            bpf_map_update_elem(filtering_, &zero, &count, BPF_ANY);
        }
    }
    if (!on) bpf_map_delete_elem(wanted_, &reader);
    return true;
}

int BpfIterators::open_stream(Which which) {
    if (prog_[which] < 0) return -1;
    int link = link_all(which);
    return link < 0 ? -1 : bpf_iter_create(link);
}

bool BpfIterators::run(Which which, int tgid, std::string* out) {
    if (prog_[which] < 0) return false;
    if (tgid < 0) return true;  // no process
    if (tgid != 0 && walks_one_process()) {
        // Only that process's threads are walked, by a link of this run's.
        union bpf_iter_link_info info;
        std::memset(&info, 0, sizeof info);
        info.task.pid = uint32_t(tgid);
        LIBBPF_OPTS(bpf_link_create_opts, opts);
        opts.iter_info = &info;
        opts.iter_info_len = sizeof info;
        int link = bpf_link_create(prog_[which], 0, BPF_TRACE_ITER, &opts);
        if (link >= 0) {
            bool ok = read_all(bpf_iter_create(link), out);
            close(link);
            return ok;
        }
        if (errno == ESRCH || errno == ENOENT) return true;  // gone: nothing
        // An older kernel knows no process to iterate over: the programs
        // filter from now on.
        if (errno != E2BIG && errno != EINVAL) return false;
        pid_param_.store(false, std::memory_order_relaxed);
    }
    int link = link_all(which);
    if (link < 0) return false;
    if (tgid == 0) return read_all(bpf_iter_create(link), out);
    if (!filter(tgid, true)) return false;
    bool ok = read_all(bpf_iter_create(link), out);
    filter(tgid, false);
    return ok;
}

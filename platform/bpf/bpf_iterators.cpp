#include "platform/bpf/bpf_iterators.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "bpf/iterators.skel.h"

namespace {
// libbpf prints what the kernel says of a refused program; the source
// falls back to /proc without a word, so nothing is printed.
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }
}  // namespace

BpfIterators::~BpfIterators() {
    for (bpf_link* l : all_)
        if (l) bpf_link__destroy(l);
    if (skel_) vrix_iters__destroy(skel_);
}

bool BpfIterators::load(std::string* why) {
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
    return true;
}

bpf_program* BpfIterators::program(Which which) {
    switch (which) {
        case TASKS:
            return skel_->progs.vrix_tasks;
        case FILES:
            return skel_->progs.vrix_files;
        case MAPPINGS:
            return skel_->progs.vrix_vmas;
    }
    return nullptr;
}

int BpfIterators::open_stream(Which which) {
    if (!skel_) return -1;
    std::unique_lock<std::shared_mutex> lk(mu_);
    skel_->bss->want_tgid = 0;
    if (!all_[which]) all_[which] = bpf_program__attach_iter(program(which), nullptr);
    return all_[which] ? bpf_iter_create(bpf_link__fd(all_[which])) : -1;
}

bool BpfIterators::run(Which which, int tgid, std::string* out) {
    if (!skel_) return false;
    bpf_link* link = nullptr;
    bool own = false;  // a link made for this run only
    std::shared_lock<std::shared_mutex> shared(mu_, std::defer_lock);
    std::unique_lock<std::shared_mutex> alone(mu_, std::defer_lock);
    if (tgid != 0) {
        shared.lock();
        if (pid_param_) {
            // Only that process's threads are walked.
            union bpf_iter_link_info info;
            std::memset(&info, 0, sizeof info);
            info.task.pid = uint32_t(tgid);
            LIBBPF_OPTS(bpf_iter_attach_opts, opts);
            opts.link_info = &info;
            opts.link_info_len = sizeof info;
            link = bpf_program__attach_iter(program(which), &opts);
            if (!link && (errno == ESRCH || errno == ENOENT)) return true;  // gone: nothing
            // Only a kernel that takes no process refuses it as invalid;
            // anything else (no descriptor left, no memory) fails this run
            // alone, rather than make every later run walk every process.
            if (!link && errno != EINVAL) return false;
            own = link != nullptr;
        }
        if (!link) shared.unlock();
    }
    if (!link) {
        // A run over every process; for one process, the program filters
        // (an older kernel), and only during this run: a stream read later
        // walks all.
        alone.lock();
        if (tgid != 0) pid_param_ = false;
        skel_->bss->want_tgid = tgid;
        if (!all_[which]) all_[which] = bpf_program__attach_iter(program(which), nullptr);
        link = all_[which];
    }
    bool ok = false;
    int fd = link ? bpf_iter_create(bpf_link__fd(link)) : -1;
    if (fd >= 0) {
        size_t used = out->size();
        ok = true;
        for (;;) {
            if (out->size() - used < 65536) out->resize(used + 65536 * 4);
            ssize_t n = read(fd, out->data() + used, out->size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            used += size_t(n);
        }
        out->resize(used);
        close(fd);
    }
    if (own) bpf_link__destroy(link);
    if (alone.owns_lock()) skel_->bss->want_tgid = 0;
    return ok;
}

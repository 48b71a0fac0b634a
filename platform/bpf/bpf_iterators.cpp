#include "platform/bpf/bpf_iterators.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bpf/files.skel.h"
#include "bpf/mappings.skel.h"
#include "bpf/tasks.skel.h"
#include "platform/bpf/light_skeleton.h"
#include "platform/live/parallel.h"

namespace {
// libbpf prints what the kernel says of a refused program; the source
// falls back to /proc without a word, so nothing is printed.
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

}  // namespace

bool bpf_read_iterator(int fd, std::string* out) {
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

int bpf_process_link(int prog, int pid) {
    union bpf_iter_link_info info;
    std::memset(&info, 0, sizeof info);
    info.task.pid = uint32_t(pid);
    LIBBPF_OPTS(bpf_link_create_opts, opts);
    opts.iter_info = &info;
    opts.iter_info_len = sizeof info;
    return bpf_link_create(prog, 0, BPF_TRACE_ITER, &opts);
}

BpfIterators::~BpfIterators() {
    for (Program& p : progs_) unload(&p);
}

void BpfIterators::unload(Program* p) {
    close_fd(&p->all);
    if (p->skel) {
        p->destroy(p->skel);  // closes the program and its maps
    } else {
        close_fd(&p->prog);
        close_fd(&p->filtering);
        close_fd(&p->wanted);
    }
    *p = Program();
}

bool BpfIterators::load(std::string* why, unsigned which) {
    for (const Program& p : progs_)
        if (p.prog >= 0) return load_with(loader_, why, which);
    std::string kernel_why;
    return load_with(KERNEL, &kernel_why, which) || load_with(LIBBPF, why, which);
}

namespace {
// What a loaded program leaves: its descriptors, and libbpf's object that
// owns them.
struct Loaded {
    int prog = -1, filtering = -1, wanted = -1;
    void* skel = nullptr;
};

// Loads libbpf skeleton S (one iterator's object, from its open function)
// whose program `prog_of` gives; 0 or a negative errno.
template <class S, class ProgOf>
int load_skeleton(S* skel, int (*load)(S*), void (*destroy)(S*), ProgOf prog_of, Loaded* out) {
    if (!skel) return errno ? -errno : -ENOMEM;
    int err = load(skel);
    if (err) {
        destroy(skel);
        return err;
    }
    out->prog = bpf_program__fd(prog_of(skel));
    out->filtering = bpf_map__fd(skel->maps.filtering);
    out->wanted = bpf_map__fd(skel->maps.wanted);
    out->skel = skel;
    return 0;
}
}  // namespace

int BpfIterators::load_program(Loader how, Which which, Program* p) {
    Loaded l;
    int err = -EINVAL;
    if (how == KERNEL) {
        vrix_light_fds fds;
        err = vrix_light_load(int(which), &fds);
        l = Loaded{fds.prog, fds.filtering, fds.wanted, nullptr};
    } else if (which == TASKS) {
        p->destroy = [](void* s) { vrix_tasks__destroy(static_cast<vrix_tasks*>(s)); };
        err = load_skeleton(
            vrix_tasks__open(), vrix_tasks__load, vrix_tasks__destroy,
            [](vrix_tasks* s) { return s->progs.vrix_tasks; }, &l);
    } else if (which == FILES) {
        p->destroy = [](void* s) { vrix_files__destroy(static_cast<vrix_files*>(s)); };
        err = load_skeleton(
            vrix_files__open(), vrix_files__load, vrix_files__destroy,
            [](vrix_files* s) { return s->progs.vrix_files; }, &l);
    } else if (which == MAPPINGS) {
        p->destroy = [](void* s) { vrix_mappings__destroy(static_cast<vrix_mappings*>(s)); };
        err = load_skeleton(
            vrix_mappings__open(), vrix_mappings__load, vrix_mappings__destroy,
            [](vrix_mappings* s) { return s->progs.vrix_vmas; }, &l);
    }
    if (err) return err;
    p->prog = l.prog;
    p->filtering = l.filtering;
    p->wanted = l.wanted;
    p->skel = l.skel;
    return 0;
}

bool BpfIterators::load_with(Loader how, std::string* why, unsigned which) {
    // The longest to verify first: the file iterator, then the mappings'.
    Which order[3];
    size_t n = 0;
    bool others = false;
    for (Which w : {FILES, MAPPINGS, TASKS}) {
        if (loaded(w))
            others = true;
        else if (which & bit(w))
            order[n++] = w;
    }
    if (others && how != loader_) return false;
    if (n == 0) return true;
    loader_ = how;
    // libbpf prints what the kernel says of a refused program: set once,
    // before the loading threads start.
    if (how == LIBBPF) libbpf_set_print(quiet);
    int errs[3] = {0, 0, 0};
    ClaimCounter next(n, 1);
    run_workers(unsigned(n - 1), [&](unsigned) {
        for (size_t i, end; next.claim(&i, &end);)
            errs[i] = load_program(how, order[i], &progs_[order[i]]);
    });
    int err = 0;
    for (size_t i = 0; i < n && !err; ++i) err = errs[i];
    if (!err) return true;
    for (size_t i = 0; i < n; ++i) unload(&progs_[order[i]]);
    *why = std::string("the kernel refused the iterators: ") + strerror(-err);
    return false;
}

int BpfIterators::link_all(Which which) {
    std::lock_guard<std::mutex> lock(mu_);
    int& all = progs_[which].all;
    if (all < 0) all = bpf_link_create(progs_[which].prog, 0, BPF_TRACE_ITER, nullptr);
    return all < 0 ? -1 : all;
}

// Starts (`on`) or ends a run in which program `which` reports process
// `tgid` alone to the calling thread. The program looks the thread up only
// while some such run is under way.
bool BpfIterators::filter(Which which, int tgid, bool on) {
    Program& p = progs_[which];
    uint32_t reader = uint32_t(gettid()), zero = 0;
    if (on) {
        int32_t want = tgid;
        if (bpf_map_update_elem(p.wanted, &reader, &want, BPF_ANY) != 0) return false;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (on ? p.filters++ == 0 : --p.filters == 0) {
            uint32_t count = on ? 1 : 0;
            bpf_map_update_elem(p.filtering, &zero, &count, BPF_ANY);
        }
    }
    if (!on) bpf_map_delete_elem(p.wanted, &reader);
    return true;
}

int BpfIterators::open_stream(Which which) {
    if (progs_[which].prog < 0) return -1;
    int link = link_all(which);
    return link < 0 ? -1 : bpf_iter_create(link);
}

bool BpfIterators::run(Which which, int tgid, std::string* out) {
    const int prog = progs_[which].prog;
    if (prog < 0) return false;
    if (tgid < 0) return true;  // no process
    if (tgid != 0 && walks_one_process()) {
        // Only that process's threads are walked, by a link of this run's.
        int link = bpf_process_link(prog, tgid);
        if (link >= 0) {
            bool ok = bpf_read_iterator(bpf_iter_create(link), out);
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
    if (tgid == 0) return bpf_read_iterator(bpf_iter_create(link), out);
    if (!filter(which, tgid, true)) return false;
    bool ok = bpf_read_iterator(bpf_iter_create(link), out);
    filter(which, tgid, false);
    return ok;
}

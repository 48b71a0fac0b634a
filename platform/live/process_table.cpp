#include "platform/live/process_table.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/kernel_layout.h"
#include "platform/live/parallel.h"
#include "platform/live/procfs_files.h"

namespace {

// Parses the decimal number at the start of `s` and advances past it and
// the blank after it.
bool take_number(std::string_view* s, long long* v) {
    size_t i = 0;
    bool neg = false;
    if (i < s->size() && (*s)[i] == '-') {
        neg = true;
        ++i;
    }
    size_t digits = i;
    long long r = 0;
    while (i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9') {
        r = r * 10 + ((*s)[i] - '0');
        if (r > 0xffffffffLL) return false;
        ++i;
    }
    if (i == digits) return false;
    *v = neg ? -r : r;
    s->remove_prefix(i);
    while (!s->empty() && s->front() == ' ') s->remove_prefix(1);
    return true;
}

}  // namespace

bool parse_proc_stat(std::string_view text, LinuxProcess* p) {
    // "PID (COMM) S PPID PGRP ..."; the command may itself hold ") ", so
    // it ends at the last ')'.
    size_t open = text.find(" (");
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return false;
    std::string_view head = text.substr(0, open);
    long long pid = 0;
    if (!take_number(&head, &pid)) return false;
    std::string_view rest = text.substr(close + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return false;
    char state = rest.front();
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    long long ppid = 0, pgrp = 0;
    if (!take_number(&rest, &ppid) || !take_number(&rest, &pgrp)) return false;
    p->pid = int(pid);
    p->comm.assign(text.substr(open + 2, close - open - 2));
    p->state = state;
    p->ppid = int(ppid);
    p->pgid = int(pgrp);
    return true;
}

bool parse_proc_status(std::string_view text, LinuxProcess* p) {
    std::string_view v = field_value(text, "Uid:");
    long long ruid = 0, euid = 0;
    // The values are separated by tabs.
    std::string s(v);
    for (char& c : s)
        if (c == '\t') c = ' ';
    std::string_view sv(s);
    if (!take_number(&sv, &ruid) || !take_number(&sv, &euid)) return false;
    p->ruid = uint32_t(ruid);
    p->euid = uint32_t(euid);
    std::string_view tg = field_value(text, "Tgid:");
    long long tgid = 0;
    p->tgid = take_number(&tg, &tgid) ? int(tgid) : 0;
    const struct {
        const char* key;
        uint64_t* kb;
    } sizes[] = {{"VmExe:", &p->text_kb}, {"VmData:", &p->data_kb}, {"VmStk:", &p->stack_kb}};
    for (const auto& sz : sizes) {
        // Sizes may pass 4 TiB (address-space reservations count): read
        // them whole, stopping short of overflow.
        std::string_view f = field_value(text, sz.key);
        uint64_t kb = 0;
        for (size_t i = 0; i < f.size() && f[i] >= '0' && f[i] <= '9' && kb < UINT64_MAX / 100; ++i)
            kb = kb * 10 + uint64_t(f[i] - '0');
        *sz.kb = kb;
    }
    return true;
}

uint8_t linux_state_to_pstat(char state) {
    switch (state) {
        case 'R':
            return kern::SRUN;
        case 'T':  // stopped by a signal
        case 't':  // stopped under a tracer
            return kern::SSTOP;
        case 'Z':  // zombie
        case 'X':  // dead, being reaped
        case 'x':
            return kern::SZOMB;
        default:  // S, D (disk sleep), I (idle), W, P (parked), K: asleep
            return kern::SSLEEP;
    }
}

namespace {

// The first thread of process `pid` that has not exited, with its state;
// 0 when there is none.
int running_thread(int proc_fd, int pid, char* state) {
    std::string task = std::to_string(pid) + "/task";
    std::vector<int> tids;
    if (!list_numeric_entries(proc_fd, task.c_str(), &tids)) return 0;
    for (int tid : tids) {
        if (tid == pid) continue;
        std::string stat;
        LinuxProcess t;
        if (!read_proc_file(proc_fd, (task + "/" + std::to_string(tid) + "/stat").c_str(), &stat,
                            true) ||
            !parse_proc_stat(stat, &t) || t.pid != tid ||
            linux_state_to_pstat(t.state) == kern::SZOMB)
            continue;
        *state = t.state;
        return tid;
    }
    return 0;
}

}  // namespace

bool read_linux_process(int proc_fd, int pid, LinuxProcess* p) {
    std::string path = std::to_string(pid);
    std::string stat, status;
    if (!read_proc_file(proc_fd, (path + "/stat").c_str(), &stat, true)) return false;
    if (!parse_proc_stat(stat, p) || p->pid != pid) return false;
    p->tid = 0;
    // A zombie leader of a thread group that still runs: the group is alive
    // and its files are open, but /proc shows them only under its threads.
    if (linux_state_to_pstat(p->state) == kern::SZOMB) {
        char state = 0;
        if (int tid = running_thread(proc_fd, pid, &state)) {
            p->tid = tid;
            p->state = state;
            path = std::to_string(tid);
        }
    }
    if (!read_proc_file(proc_fd, (path + "/status").c_str(), &status, true)) return false;
    return parse_proc_status(status, p);
}

namespace {
// Processes a reading thread should have at least, and takes at a time.
constexpr size_t PROCESSES_PER_THREAD = 32;
constexpr size_t PROCESS_CHUNK = 8;
}  // namespace

bool read_linux_processes(int proc_fd, std::vector<LinuxProcess>* out, bool parallel) {
    out->clear();
    std::vector<int> pids;
    if (!list_numeric_entries(proc_fd, ".", &pids)) return false;
    // Each process is read into its own place, so the list keeps the order
    // of /proc however the reads are shared out.
    std::vector<LinuxProcess> read(pids.size());
    std::vector<char> ok(pids.size(), 0);
    // This process is read by its own running thread, not while that
    // thread waits for the workers: its state is the one of its thread
    // group's leader.
    const int self = getpid();
    size_t own = pids.size();
    ClaimCounter claims(pids.size(), PROCESS_CHUNK);
    run_workers(parallel ? extra_threads_for(pids.size(), PROCESSES_PER_THREAD) : 0, [&](unsigned) {
        size_t b, e;
        while (claims.claim(&b, &e)) {
            for (size_t i = b; i < e; ++i) {
                if (pids[i] == self)
                    own = i;
                else
                    ok[i] = read_linux_process(proc_fd, pids[i], &read[i]);
            }
        }
    });
    if (own < pids.size()) ok[own] = read_linux_process(proc_fd, self, &read[own]);
    out->reserve(pids.size());
    for (size_t i = 0; i < pids.size(); ++i)
        if (ok[i]) out->push_back(std::move(read[i]));
    return true;
}

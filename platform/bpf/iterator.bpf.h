/* What every kernel iterator of the BPF source shares. Each iterator is an
 * object of its own, so that the three load side by side: the kernel
 * verifies them at once, each on the thread that loads it. They read memory
 * only (no file system is ever called), and every loop is bounded. Fields
 * are read with CO-RE relocations, so one build runs on other kernels; a
 * field a kernel lacks is left unknown. */
#ifndef VRIX_BPF_ITERATOR_BPF_H
#define VRIX_BPF_ITERATOR_BPF_H

#include "iter_context.bpf.h"

/* Where the kernel cannot be told the process to walk, a run reports one
 * process only while `filtering` holds a nonzero count and `wanted` maps the
 * thread reading the run to that process's thread-group ID. A run read by any
 * other thread reports every process, so runs of several threads at once do
 * not disturb one another. The programs keep no global data (variables or
 * constant tables): the light skeleton that loads them cannot set it up. */
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u32);
} filtering SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, __u32);   /* the reading thread's ID */
    __type(value, __s32); /* the process it asks for */
} wanted SEC(".maps");

/* Whether this run leaves out the process `tgid`. */
static __always_inline bool skip(int tgid) {
    __u32 zero = 0;
    __u32* on = bpf_map_lookup_elem(&filtering, &zero);
    if (!on || !*on) return false;
    __u32 reader = (__u32)bpf_get_current_pid_tgid();
    __s32* want = bpf_map_lookup_elem(&wanted, &reader);
    return want && *want != tgid;
}

static __always_inline __u32 round8(__u32 n) { return (n + 7) & ~7u; }

#endif

/* What every BPF program of vrix is built on: the kernel's types, the
 * helpers, the records it writes (records.h), its licence, and the contexts
 * the kernel hands its iterator programs. */
#ifndef VRIX_BPF_ITER_CONTEXT_BPF_H
#define VRIX_BPF_ITER_CONTEXT_BPF_H

/* The kernel's types come first: the helpers' declarations use them. */
/* clang-format off */
#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
/* clang-format on */

#include "records.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

/* The iterators' contexts, as the kernel lays them out for every iterator
 * program: a fixed interface, read without relocation (each relocated type
 * costs the loading kernel a search of its types). */
struct vr_iter_meta {
    struct seq_file* seq;
    __u64 session_id;
    __u64 seq_num;
};

struct vr_iter_task {
    struct vr_iter_meta* meta;
    struct task_struct* task;
};

struct vr_iter_task_file {
    struct vr_iter_meta* meta;
    struct task_struct* task;
    __u32 fd;
    struct file* file;
};

struct vr_iter_task_vma {
    struct vr_iter_meta* meta;
    struct task_struct* task;
    struct vm_area_struct* vma;
};

#endif

/* The task iterator: one record of each process (its thread-group leader). */
#include "iterator.bpf.h"

#define PF_KTHREAD 0x00200000
#define TASK_REPORT 0x7f
#define TASK_IDLE 0x402
#define TASK_RTLOCK_WAIT 0x1000
#define TASK_UNINTERRUPTIBLE 2

/* Older kernels' name of a renamed field. */
struct task_struct___old {
    long state;
} __attribute__((preserve_access_index));

static __always_inline char state_letter(struct task_struct* t) {
    unsigned int st;
    if (bpf_core_field_exists(struct task_struct, __state))
        st = BPF_CORE_READ(t, __state);
    else
        st = (unsigned int)BPF_CORE_READ((struct task_struct___old*)t, state);
    /* The exit bits live in a field of their own, so a zombie shows only once they are merged in. */
    unsigned int report = (st | (unsigned int)BPF_CORE_READ(t, exit_state)) & TASK_REPORT;
    /* Both bits of 0x402 must be set: the mask alone would leave 0x02 and read as 'D', as a plain
       uninterruptible sleep does. */
    if ((st & TASK_IDLE) == TASK_IDLE) report = 0x80;
    /* 0x1000 lies outside the mask and would otherwise be lost, reading as 'R'. */
    if (st & TASK_RTLOCK_WAIT) report = TASK_UNINTERRUPTIBLE;
    /* The letter of the highest state bit, as "RSDTtXZPI" orders them. */
    if (report & 0x80) return 'I';
    if (report & 0x40) return 'P';
    if (report & 0x20) return 'Z';
    if (report & 0x10) return 'X';
    if (report & 0x08) return 't';
    if (report & 0x04) return 'T';
    if (report & 0x02) return 'D';
    if (report & 0x01) return 'S';
    return 'R';
}

SEC("iter/task")
int vrix_tasks(struct vr_iter_task* ctx) {
    struct seq_file* seq = ctx->meta->seq;
    struct task_struct* t = ctx->task;
    if (!t) return 0;
    int tgid = t->tgid;
    if (skip(tgid)) return 0;
    /* The iterator visits threads as well; only a leader's pid equals its tgid. */
    if (t->pid == tgid) {
        struct vr_proc p = {};
        p.h.kind = VR_PROC;
        p.h.len = sizeof(p);
        p.h.tgid = tgid;
        p.h.tid = t->pid;
        p.ppid = BPF_CORE_READ(t, real_parent, tgid);
        p.pgid = BPF_CORE_READ(t, signal, pids[PIDTYPE_PGID], numbers[0].nr);
        p.ruid = BPF_CORE_READ(t, real_cred, uid.val);
        p.euid = BPF_CORE_READ(t, real_cred, euid.val);
        p.state = state_letter(t);
        /* The first pad byte carries the kernel-thread mark to the reader. */
        if (BPF_CORE_READ(t, flags) & PF_KTHREAD) p.pad[0] = 1;
        BPF_CORE_READ_STR_INTO(&p.comm, t, comm);
        struct mm_struct* mm = BPF_CORE_READ(t, mm);
        /* Kernel threads have no mm; their sizes stay 0 from the initialiser. */
        if (mm) {
            unsigned long sc = BPF_CORE_READ(mm, start_code), ec = BPF_CORE_READ(mm, end_code);
            /* Whole pages touched: code from 0x401234 to 0x403010 spans 0x401000 to 0x404000,
               giving 12 KB. */
            p.text_kb = (__u32)((((ec + 4095) & ~4095ul) - (sc & ~4095ul)) >> 10);
            /* Counted in pages; the shift by 2 takes a page as 4 KB, so 33 pages become 132. */
            p.data_kb = (__u32)(BPF_CORE_READ(mm, data_vm) << 2);
            p.stack_kb = (__u32)(BPF_CORE_READ(mm, stack_vm) << 2);
        }
        bpf_seq_write(seq, &p, sizeof(p));
    }
    return 0;
}

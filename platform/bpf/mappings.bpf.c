/* The mapping iterator: each file-backed mapping of each process. */
#include "file_facts.bpf.h"

#define MAX_PATH_DEPTH 2048
#define NAME_MAX_ 255

/* A mapped file's path within its mount, made from its dentries (a mapped
 * file's path cannot be given to the path helper here): the components from
 * the end of `buf` backwards, each with its leading '/', one per callback.
 * The path begins at `pos` and ends at VR_PATH_MAX. */
struct path_walk {
    char* buf;
    struct dentry* d;
    struct dentry* root;
    __u32 pos;
};

static long path_step(__u32 index, struct path_walk* w) {
    struct dentry* d = w->d;
    if (!d || d == w->root) return 1;
    __u32 len = BPF_CORE_READ(d, d_name.len);
    __u32 pos = w->pos;
    if (len > NAME_MAX_ || len + 1 > pos || pos > VR_PATH_MAX) return 1;
    pos -= len;
    const unsigned char* name = BPF_CORE_READ(d, d_name.name);
    bpf_probe_read_kernel(w->buf + (pos & (VR_PATH_MAX - 1)), len & NAME_MAX_, name);
    pos -= 1;
    w->buf[pos & (VR_PATH_MAX - 1)] = '/';
    w->pos = pos;
    /* A dentry of no tree (a memory file's) is its own parent. */
    struct dentry* parent = BPF_CORE_READ(d, d_parent);
    if (parent == d) return 1;
    w->d = parent;
    return 0;
}

SEC("iter/task_vma")
int vrix_vmas(struct vr_iter_task_vma* ctx) {
    struct seq_file* seq = ctx->meta->seq;
    struct task_struct* t = ctx->task;
    struct vm_area_struct* vma = ctx->vma;
    if (!t || !vma) return 0;
    int tgid = t->tgid;
    if (skip(tgid)) return 0;
    struct file* file = vma->vm_file;
    if (!file) return 0;
    struct scratch* s = scratch();
    if (!s) return 0;
    struct vr_vma* v = (void*)&s->sock;
    __builtin_memset(v, 0, sizeof(*v));
    v->h.kind = VR_VMA;
    v->h.tgid = tgid;
    v->h.tid = t->pid;
    v->start = vma->vm_start;
    v->end = vma->vm_end;
    v->offset = (__u64)vma->vm_pgoff << 12;
    struct vfsmount* mnt = file->f_path.mnt;
    struct dentry* dentry = file->f_path.dentry;
    fill_attrs(&v->a, file->f_inode, mnt, dentry);
    struct path_walk w = {};
    w.buf = s->buf;
    w.d = dentry;
    w.root = mount_root(mnt);
    w.pos = VR_PATH_MAX;
    bpf_loop(MAX_PATH_DEPTH, path_step, &w, 0);
    __u32 pos = w.pos;
    if (pos > VR_PATH_MAX) pos = VR_PATH_MAX;
    __u32 len = VR_PATH_MAX - pos;
    v->path_len = len;
    __u32 total = round8(sizeof(*v) + len);
    v->h.len = total;
    bpf_seq_write(seq, v, sizeof(*v));
    if (len > 0 && len <= VR_PATH_MAX) bpf_seq_write(seq, s->buf + (pos & (VR_PATH_MAX - 1)), len);
    __u32 pad = total - sizeof(*v) - len;
    __u64 zero = 0;
    if (pad > 0 && pad < 8) bpf_seq_write(seq, &zero, pad);
    return 0;
}

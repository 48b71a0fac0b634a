/* The kernel iterators of the BPF source: they walk the kernel's own task,
 * file and mapping lists and write what each process holds as the records
 * of records.h. They read memory only (no file system is ever called), and
 * every loop is bounded. Fields are read with CO-RE relocations, so one
 * build runs on other kernels; a field a kernel lacks is left unknown. */
/* The kernel's types come first: the helpers' declarations use them. */
/* clang-format off */
#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
/* clang-format on */

#include "records.h"
#include "socket_ends.bpf.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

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

#define PF_KTHREAD 0x00200000
#define TASK_REPORT 0x7f
#define TASK_IDLE 0x402
#define TASK_RTLOCK_WAIT 0x1000
#define TASK_UNINTERRUPTIBLE 2
#define FL_POSIX 1
#define FL_FLOCK 2
#define FL_OFDLCK 1024
#define F_WRLCK 1
#define MAX_LOCKS_SEEN 4096
#define MAX_EPOLL_TARGETS (1 << 20)

/* Room for the longest record: a header and a path. */
struct scratch {
    char buf[sizeof(struct vr_file) + VR_PATH_MAX + 8];
    struct vr_sock sock;
};

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct scratch);
} scratch_map SEC(".maps");

/* Older kernels' names of renamed fields. */
struct task_struct___old {
    long state;
} __attribute__((preserve_access_index));

struct file_lock___old {
    struct list_head fl_list;
    unsigned int fl_flags;
    unsigned char fl_type;
    pid_t fl_pid;
    struct file* fl_file;
    loff_t fl_start;
    loff_t fl_end;
} __attribute__((preserve_access_index));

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

/* Whether this run leaves out the process `tgid`. */
static __always_inline bool skip(int tgid) {
    __u32 zero = 0;
    __u32* on = bpf_map_lookup_elem(&filtering, &zero);
    if (!on || !*on) return false;
    __u32 reader = (__u32)bpf_get_current_pid_tgid();
    __s32* want = bpf_map_lookup_elem(&wanted, &reader);
    return want && *want != tgid;
}

static __always_inline struct scratch* scratch(void) {
    __u32 zero = 0;
    return bpf_map_lookup_elem(&scratch_map, &zero);
}

static __always_inline __u32 round8(__u32 n) { return (n + 7) & ~7u; }

static __always_inline int mount_id(struct vfsmount* vm) {
    if (!vm || !bpf_core_field_exists(struct mount, mnt_id)) return -1;
    struct mount* m = (void*)((char*)vm - bpf_core_field_offset(struct mount, mnt));
    return BPF_CORE_READ(m, mnt_id);
}

/* The root directory of a mount (a typed pointer: a plain load). */
static __always_inline struct dentry* mount_root(struct vfsmount* vm) {
    return vm ? vm->mnt_root : 0;
}

/* The inode is one of the kernel's typed pointers: read with plain loads,
 * which the kernel guards as it guards the helper's reads. */
static __always_inline void fill_attrs(struct vr_attrs* a, struct inode* ino, struct vfsmount* mnt,
                                       struct dentry* dentry) {
    a->mnt_id = mount_id(mnt);
    a->mount_root = mnt && dentry && mount_root(mnt) == dentry;
    if (!ino) return;
    a->ino = ino->i_ino;
    a->size = ino->i_size;
    a->dev = ino->i_sb->s_dev;
    a->rdev = ino->i_rdev;
    a->mode = ino->i_mode;
    a->nlink = ino->__i_nlink;
}

/* ---- processes ---------------------------------------------------------- */

static __always_inline char state_letter(struct task_struct* t) {
    unsigned int st;
    if (bpf_core_field_exists(struct task_struct, __state))
        st = BPF_CORE_READ(t, __state);
    else
        st = (unsigned int)BPF_CORE_READ((struct task_struct___old*)t, state);
    unsigned int report = (st | (unsigned int)BPF_CORE_READ(t, exit_state)) & TASK_REPORT;
    if ((st & TASK_IDLE) == TASK_IDLE) report = 0x80;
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
        if (BPF_CORE_READ(t, flags) & PF_KTHREAD) p.pad[0] = 1;
        BPF_CORE_READ_STR_INTO(&p.comm, t, comm);
        struct mm_struct* mm = BPF_CORE_READ(t, mm);
        if (mm) {
            unsigned long sc = BPF_CORE_READ(mm, start_code), ec = BPF_CORE_READ(mm, end_code);
            p.text_kb = (__u32)((((ec + 4095) & ~4095ul) - (sc & ~4095ul)) >> 10);
            p.data_kb = (__u32)(BPF_CORE_READ(mm, data_vm) << 2);
            p.stack_kb = (__u32)(BPF_CORE_READ(mm, stack_vm) << 2);
        }
        bpf_seq_write(seq, &p, sizeof(p));
    }
    return 0;
}

/* ---- descriptors -------------------------------------------------------- */

/* The locks of one of the inode's lists held through `file`, one list
 * entry per callback. */
struct lock_walk {
    struct seq_file* seq;
    struct list_head* head;
    struct list_head* pos;
    struct file* file;
    int tgid;
};

static long lock_step(__u32 index, struct lock_walk* w) {
    struct list_head* pos = w->pos;
    if (!pos || pos == w->head) return 1;
    unsigned int flags;
    unsigned char type;
    pid_t pid;
    struct file* owner;
    __s64 start, end;
    if (bpf_core_field_exists(struct file_lock, c)) {
        struct file_lock* fl =
            (void*)((char*)pos - bpf_core_field_offset(struct file_lock, c.flc_list));
        w->pos = BPF_CORE_READ(fl, c.flc_list.next);
        flags = BPF_CORE_READ(fl, c.flc_flags);
        type = BPF_CORE_READ(fl, c.flc_type);
        pid = BPF_CORE_READ(fl, c.flc_pid);
        owner = BPF_CORE_READ(fl, c.flc_file);
        start = BPF_CORE_READ(fl, fl_start);
        end = BPF_CORE_READ(fl, fl_end);
    } else {
        struct file_lock___old* fl =
            (void*)((char*)pos - bpf_core_field_offset(struct file_lock___old, fl_list));
        w->pos = BPF_CORE_READ(fl, fl_list.next);
        flags = BPF_CORE_READ(fl, fl_flags);
        type = BPF_CORE_READ(fl, fl_type);
        pid = BPF_CORE_READ(fl, fl_pid);
        owner = BPF_CORE_READ(fl, fl_file);
        start = BPF_CORE_READ(fl, fl_start);
        end = BPF_CORE_READ(fl, fl_end);
    }
    if (owner != w->file) return 0;
    __u32 kind = (flags & FL_OFDLCK)  ? VR_LOCK_OFD
                 : (flags & FL_POSIX) ? VR_LOCK_POSIX
                 : (flags & FL_FLOCK) ? VR_LOCK_FLOCK
                                      : 99;
    if (kind == 99) return 0; /* a lease: not a byte-range lock */
    struct vr_lock l = {};
    l.h.kind = VR_LOCK;
    l.h.len = sizeof(l);
    l.h.tgid = w->tgid;
    l.kind = kind;
    l.write = type == F_WRLCK;
    l.pid = (flags & FL_OFDLCK) ? -1 : pid;
    l.start = start;
    l.end = end == 0x7fffffffffffffffLL ? -1 : end;
    bpf_seq_write(w->seq, &l, sizeof(l));
    return 0;
}

/* `first` is the list's first entry (read through its context: the list
 * type itself is not relocated, which saves the loading kernel a search). */
static __always_inline void list_locks(struct seq_file* seq, int tgid, struct list_head* head,
                                       struct list_head* first, struct file* file) {
    struct lock_walk w = {};
    w.seq = seq;
    w.head = head;
    w.pos = first;
    w.file = file;
    w.tgid = tgid;
    bpf_loop(MAX_LOCKS_SEEN, lock_step, &w, 0);
}

/* The number of descriptors registered with an epoll instance: the nodes of
 * its red-black tree, walked in order from the leftmost, one step per
 * callback (each node is passed at most three times). */
struct tree_walk {
    struct rb_node* node;
    int descending; /* going down to the leftmost node below */
    int count;
};

/* The tree's nodes are read through the registrations that hold them (the
 * node type itself is not relocated, which saves the loading kernel a
 * search). */
static __always_inline struct epitem* item_of(struct rb_node* n) {
    return (void*)((char*)n - bpf_core_field_offset(struct epitem, rbn));
}

static __always_inline struct rb_node* rb_parent_of(struct rb_node* n) {
    return (struct rb_node*)(BPF_CORE_READ(item_of(n), rbn.__rb_parent_color) & ~3ul);
}

static long tree_step(__u32 index, struct tree_walk* w) {
    struct rb_node* n = w->node;
    if (!n) return 1;
    if (w->descending) {
        struct rb_node* left = BPF_CORE_READ(item_of(n), rbn.rb_left);
        if (left) {
            w->node = left;
            return 0;
        }
    } else {
        struct rb_node* parent = rb_parent_of(n);
        w->node = parent;
        if (!parent) return 1;
        if (BPF_CORE_READ(item_of(parent), rbn.rb_right) == n)
            return 0; /* done below it: up again */
        n = parent;
    }
    /* `n` is the next node in order: count it, then go on to its right. */
    w->count++;
    struct rb_node* right = BPF_CORE_READ(item_of(n), rbn.rb_right);
    w->node = right ? right : n;
    w->descending = right != 0;
    return 0;
}

static __always_inline int epoll_targets(struct file* file) {
    struct eventpoll* ep = BPF_CORE_READ(file, private_data);
    if (!ep) return 0;
    struct tree_walk w = {};
    w.node = BPF_CORE_READ(ep, rbr.rb_leftmost);
    w.descending = 1;
    bpf_loop(3 * MAX_EPOLL_TARGETS, tree_step, &w, 0);
    return w.count;
}

/* Whether a path reads "anon_inode:[eventpoll]", compared as three words
 * and a tail (no read-only data section needed). */
static __always_inline bool is_eventpoll(const char* path, __u32 len) {
    if (len != 22) return false;
    __u64 w[3] = {};
    __builtin_memcpy(w, path, 22);
    return w[0] == 0x6f6e695f6e6f6e61ull && w[1] == 0x6e6576655b3a6564ull &&
           (w[2] & 0xffffffffffffull) == 0x5d6c6c6f7074ull;
}

SEC("iter/task_file")
int vrix_files(struct vr_iter_task_file* ctx) {
    struct seq_file* seq = ctx->meta->seq;
    struct task_struct* t = ctx->task;
    struct file* file = ctx->file;
    if (!t || !file) return 0;
    int tgid = t->tgid;
    if (skip(tgid)) return 0;
    struct scratch* s = scratch();
    if (!s) return 0;
    struct vr_file* f = (void*)s->buf;
    __builtin_memset(f, 0, sizeof(*f));
    f->h.kind = VR_FILE;
    f->h.tgid = tgid;
    f->h.tid = t->pid;
    int fd = ctx->fd;
    f->fd = fd;
    f->file = (__u64)file;
    unsigned int flags = file->f_flags;
    if (bpf_core_field_exists(struct fdtable, close_on_exec)) {
        struct files_struct* files = t->files;
        unsigned long* bits = files ? files->fdt->close_on_exec : 0;
        unsigned long word = 0;
        if (bits && bpf_probe_read_kernel(&word, sizeof(word), bits + (fd >> 6)) == 0 &&
            (word >> (fd & 63)) & 1)
            flags |= 02000000; /* O_CLOEXEC */
    }
    f->flags = flags;
    f->pos = file->f_pos;
    struct inode* inode = file->f_inode;
    fill_attrs(&f->a, inode, file->f_path.mnt, file->f_path.dentry);
    /* A socket's path is the socket file system's name of its inode,
     * "socket:[INO]": made by the reader, not by the path helper. */
    struct socket* so = bpf_sock_from_file(file);
    long n = 1;
    if (so)
        f->socket = 1;
    else
        n = bpf_d_path((struct path*)&file->f_path, s->buf + sizeof(*f), VR_PATH_MAX);
    __u32 len = n > 0 ? (__u32)n - 1 : 0;
    f->err = n > 0 ? 0 : (__s32)-n;
    if (len > VR_PATH_MAX) len = VR_PATH_MAX;
    f->path_len = len;
    if (is_eventpoll(s->buf + sizeof(*f), len)) f->epoll_targets = epoll_targets(file);
    __u32 total = round8(sizeof(*f) + len);
    if (total > sizeof(s->buf)) total = sizeof(s->buf);
    barrier_var(total); /* the bound above stays on the register passed */
    f->h.len = total;
    bpf_seq_write(seq, s->buf, total);

    if (so) write_sock(seq, tgid, so, f->a.ino, &s->sock, false);
    struct file_lock_context* flc = inode ? inode->i_flctx : 0;
    if (flc) {
        list_locks(seq, tgid, &flc->flc_flock, BPF_CORE_READ(flc, flc_flock.next), file);
        list_locks(seq, tgid, &flc->flc_posix, BPF_CORE_READ(flc, flc_posix.next), file);
    }
    return 0;
}

/* ---- mappings ----------------------------------------------------------- */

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

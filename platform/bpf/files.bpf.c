/* The file iterator: each open descriptor of each thread, with its socket
 * and the byte-range locks held through it. */
#include "file_facts.bpf.h"

#include "socket_ends.bpf.h"
#define FL_POSIX 1
#define FL_FLOCK 2
#define FL_OFDLCK 1024
#define F_WRLCK 1
#define MAX_LOCKS_SEEN 4096
#define MAX_EPOLL_TARGETS (1 << 20)

/* Older kernels' layout of a lock, before its common part was split out. */
struct file_lock___old {
    struct list_head fl_list;
    unsigned int fl_flags;
    unsigned char fl_type;
    pid_t fl_pid;
    struct file* fl_file;
    loff_t fl_start;
    loff_t fl_end;
} __attribute__((preserve_access_index));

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

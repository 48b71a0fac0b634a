/* The UNIX-domain sockets of one process: run for the process the caller
 * names (the task iterator's pid parameter), it writes a socket record
 * (records.h) for each UNIX-domain socket descriptor, with the socket's
 * peer. No other call tells a UNIX-domain socket's peer without walking
 * every socket of the namespace. Kept to that family, so that the kernel
 * verifies little: a single process's listing loads it where the whole set
 * of iterators would cost more to load than it saves. The Internet sockets
 * are left to the lookups made beside it (docs/live-mapping.md tells what
 * reading them here cost). */
#include "iter_context.bpf.h"
#include "socket_ends.bpf.h"

/* Room for one record (too big for the program's stack). */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct vr_sock);
} sock_room SEC(".maps");

SEC("iter/task_file")
int vrix_process_sockets(struct vr_iter_task_file* ctx) {
    struct task_struct* t = ctx->task;
    struct file* file = ctx->file;
    if (!t || !file) return 0;
    struct socket* so = bpf_sock_from_file(file);
    if (!so || !so->sk || so->sk->__sk_common.skc_family != AF_UNIX_) return 0;
    __u32 zero = 0;
    struct vr_sock* r = bpf_map_lookup_elem(&sock_room, &zero);
    write_sock(ctx->meta->seq, t->tgid, so, socket_inode(so), r, true);
    return 0;
}

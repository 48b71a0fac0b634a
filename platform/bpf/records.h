/* The records the kernel iterators write and the BPF source reads: one
 * stream per iterator run, each record a header followed by its body, every
 * record 8-byte aligned. Shared by the BPF programs (C) and the source
 * (C++), so only fixed-width types and no padding the compilers could lay
 * out differently. */
#ifndef VRIX_BPF_RECORDS_H
#define VRIX_BPF_RECORDS_H

#ifdef __cplusplus
#include <cstdint>
typedef uint8_t vr_u8;
typedef uint16_t vr_u16;
typedef uint32_t vr_u32;
typedef int32_t vr_s32;
typedef uint64_t vr_u64;
typedef int64_t vr_s64;
#else
typedef __u8 vr_u8;
typedef __u16 vr_u16;
typedef __u32 vr_u32;
typedef __s32 vr_s32;
typedef __u64 vr_u64;
typedef __s64 vr_s64;
#endif

#define VR_PATH_MAX 4096 /* as the kernel's d_path buffer of a link */
#define VR_UNIX_PATH 108 /* sun_path */
#define VR_COMM 16

enum vr_kind {
    VR_PROC = 1, /* a thread-group leader */
    VR_FILE = 3, /* an open descriptor */
    VR_SOCK = 4, /* the socket of the VR_FILE before it (and its peer) */
    VR_LOCK = 5, /* a lock held through the VR_FILE before it */
    VR_VMA = 6,  /* a file-backed mapping */
};

struct vr_head {
    vr_u32 kind;
    vr_u32 len; /* the whole record, header included, a multiple of 8 */
    vr_s32 tgid;
    vr_s32 tid;
};

/* What an inode tells; dev and rdev in the kernel's own encoding (major in
 * the bits above 20). mnt_id is -1 where no mount is known. */
struct vr_attrs {
    vr_u64 ino;
    vr_u64 size;
    vr_u32 dev;
    vr_u32 rdev;
    vr_u32 mode;
    vr_u32 nlink;
    vr_s32 mnt_id;
    vr_u32 mount_root; /* the file is the root directory of its mount */
};

struct vr_proc {
    struct vr_head h;
    vr_s32 ppid;
    vr_s32 pgid;
    vr_u32 ruid;
    vr_u32 euid;
    vr_u32 text_kb;
    vr_u32 data_kb;
    vr_u32 stack_kb;
    vr_u8 state; /* the state letter /proc/PID/stat shows */
    vr_u8 pad[3];
    char comm[VR_COMM];
};

/* Followed by path_len bytes of path, as for a mapping. */
struct vr_file {
    struct vr_head h;
    vr_s32 fd;
    vr_u32 flags; /* the open flags, O_CLOEXEC added when set on the descriptor */
    vr_u64 pos;
    vr_u64 file; /* the open file description's kernel address */
    struct vr_attrs a;
    vr_s32 epoll_targets; /* an epoll instance's registered descriptors, else 0 */
    vr_s32 err;           /* of the path */
    vr_u32 path_len;
    vr_u32 socket; /* a socket: no path follows, its name is "socket:[INO]" */
};

struct vr_sock_end {
    vr_u64 ino;
    vr_u64 peer_ino; /* UNIX domain: the peer's inode, 0 none */
    vr_u32 family;
    vr_u32 type;
    vr_u32 protocol;
    vr_u32 state;
    vr_u32 shutdown;
    vr_u32 lport; /* host byte order */
    vr_u32 fport;
    vr_u32 rqueue;
    vr_u32 wqueue;
    vr_u32 path_len; /* UNIX domain: the bound name's length, 0 unbound */
    vr_u8 laddr[16];
    vr_u8 faddr[16];
    char path[VR_UNIX_PATH];
    vr_u32 pad;
};

/* Without a peer (has_peer 0) the record ends where `peer` begins. */
struct vr_sock {
    struct vr_head h;
    vr_u64 netns; /* inode of the socket's own network namespace */
    vr_u32 has_peer;
    vr_u32 pad;
    vr_u64 peer_netns; /* the peer's, which may be another (a path reaches across) */
    struct vr_sock_end self;
    struct vr_sock_end peer;
};

enum vr_lock_kind { VR_LOCK_POSIX = 0, VR_LOCK_FLOCK = 1, VR_LOCK_OFD = 2 };

struct vr_lock {
    struct vr_head h;
    vr_u32 kind;
    vr_u32 write;
    vr_s32 pid;
    vr_u32 pad;
    vr_s64 start;
    vr_s64 end; /* last byte; -1 to the end of the file */
};

/* Followed by path_len bytes of path (no NUL); path_len 0 with err set
 * when the path could not be made. */
struct vr_vma {
    struct vr_head h;
    vr_u64 start;
    vr_u64 end;
    vr_u64 offset; /* bytes */
    struct vr_attrs a;
    vr_s32 err;
    vr_u32 path_len;
};

#endif

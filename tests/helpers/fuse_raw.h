/* Mounting a FUSE file system by hand, without libfuse: the test servers
 * speak the kernel's protocol on /dev/fuse themselves. */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

/* Opens /dev/fuse and mounts file system `name` (type "fuse.NAME") on
 * `mountpoint`; returns the connection's descriptor, or -1 after saying why
 * on standard error. */
static int fuse_raw_mount(const char* name, const char* mountpoint) {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s: /dev/fuse: ", name);
        perror(NULL);
        return -1;
    }
    char opts[128], type[64];
    snprintf(opts, sizeof opts, "fd=%d,rootmode=40000,user_id=0,group_id=0", fd);
    snprintf(type, sizeof type, "fuse.%s", name);
    if (mount(name, mountpoint, type, MS_NOSUID | MS_NODEV, opts) != 0) {
        fprintf(stderr, "%s: mount: ", name);
        perror(NULL);
        close(fd);
        return -1;
    }
    return fd;
}

/* Writes the reply to request `unique`: `error` (0 or a negative error
 * number) and `size` bytes of `body` (at most 64 KiB). */
static void fuse_raw_reply(int fd, uint64_t unique, int error, const void* body, size_t size) {
    static char out[sizeof(struct fuse_out_header) + 65536];
    struct fuse_out_header h = {
        .len = (uint32_t)(sizeof h + size), .error = error, .unique = unique};
    memcpy(out, &h, sizeof h);
    if (size) memcpy(out + sizeof h, body, size);
    if (write(fd, out, h.len) < 0 && errno != ENOENT) perror("fuse_raw_reply");
}

/* Answers the kernel's INIT request: no optional features. */
static void fuse_raw_init(int fd, uint64_t unique) {
    struct fuse_init_out o;
    memset(&o, 0, sizeof o);
    o.major = FUSE_KERNEL_VERSION;
    o.minor = FUSE_KERNEL_MINOR_VERSION;
    o.max_readahead = 65536;
    o.max_write = 65536;
    o.max_background = 16;
    o.congestion_threshold = 12;
    o.time_gran = 1;
    fuse_raw_reply(fd, unique, 0, &o, sizeof o);
}

/* Answers a GETATTR request with `attr`, valid for `valid` seconds. */
static void fuse_raw_attr(int fd, uint64_t unique, struct fuse_attr attr, uint64_t valid) {
    struct fuse_attr_out o;
    memset(&o, 0, sizeof o);
    o.attr_valid = valid;
    o.attr = attr;
    fuse_raw_reply(fd, unique, 0, &o, sizeof o);
}

/* Answers the requests every served tree answers alike: opens (handle 1),
 * forgets (no reply), access checks, flushes and releases (success).
 * Returns 0 when the request is none of these. */
static int fuse_raw_common(int fd, const struct fuse_in_header* in) {
    switch (in->opcode) {
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            struct fuse_open_out o;
            memset(&o, 0, sizeof o);
            o.fh = 1;
            fuse_raw_reply(fd, in->unique, 0, &o, sizeof o);
            return 1;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
            return 1;
        case FUSE_ACCESS:
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
            fuse_raw_reply(fd, in->unique, 0, NULL, 0);
            return 1;
        default:
            return 0;
    }
}

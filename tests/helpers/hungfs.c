/* A file server that stops answering: mounts a FUSE file system on the
 * directory given as argument, answers the kernel's INIT request, then reads
 * every further request and never replies, so that any process that touches
 * the file system waits for ever. Prints "ready" on standard output once
 * mounted. Ending this process closes its /dev/fuse descriptor, which aborts
 * the connection and releases every waiting process.
 *
 * Speaks the kernel's FUSE protocol directly, so it needs no library.
 * Exit status 2: no FUSE device or mount not permitted (the caller skips). */
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include "fuse_raw.h"

static char buf[FUSE_MIN_READ_BUFFER + 1024 * 1024];

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: hungfs MOUNTPOINT\n");
        return 1;
    }
    int fd = fuse_raw_mount("hungfs", argv[1]);
    if (fd < 0) return 2;
    int ready = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
        if (n < (ssize_t)sizeof(struct fuse_in_header)) return n < 0 ? 1 : 0;
        struct fuse_in_header in;
        memcpy(&in, buf, sizeof in);
        if (in.opcode == FUSE_INIT) {
            struct {
                struct fuse_out_header h;
                struct fuse_init_out o;
            } rep;
            memset(&rep, 0, sizeof rep);
            rep.h.len = sizeof rep;
            rep.h.unique = in.unique;
            rep.o.major = FUSE_KERNEL_VERSION;
            rep.o.minor = FUSE_KERNEL_MINOR_VERSION;
            rep.o.max_readahead = 65536;
            rep.o.max_write = 65536;
            rep.o.max_background = 16;
            rep.o.congestion_threshold = 12;
            rep.o.time_gran = 1;
            if (write(fd, &rep, sizeof rep) != (ssize_t)sizeof rep) return 1;
            if (!ready) {
                ready = 1;
                printf("ready\n");
                fflush(stdout);
            }
        }
        /* Every other request stays unanswered. */
    }
}

/* A file server that answers, then stops: mounts a FUSE file system on the
 * directory given as argument, with one regular file "f" of 4096 bytes, and
 * answers the kernel while a child process makes that directory its
 * current directory, opens "f" and maps it. Once the child reports that it
 * holds all three, the server answers nothing more and prints "ready". The
 * child dies with the server (PR_SET_PDEATHSIG); ending the server closes
 * its /dev/fuse descriptor, which aborts the connection and releases every
 * process that waits on the file system.
 *
 * Exit status 2: no FUSE device or mount not permitted (the caller skips). */
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuse_raw.h"

enum { ROOT = 1, FILE_NODE = 2, FILE_SIZE = 4096 };

static char buf[FUSE_MIN_READ_BUFFER + 1024 * 1024];
static int fuse_fd;

static void reply(uint64_t unique, int error, const void* body, size_t size) {
    fuse_raw_reply(fuse_fd, unique, error, body, size);
}

static struct fuse_attr attr_of(uint64_t node) {
    struct fuse_attr attr, *a = &attr;
    memset(a, 0, sizeof *a);
    a->ino = node;
    a->mode = node == ROOT ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    a->nlink = node == ROOT ? 2 : 1;
    a->size = node == ROOT ? 0 : FILE_SIZE;
    a->blocks = a->size / 512;
    a->blksize = 4096;
    return attr;
}

/* Answers one request; the attributes and names stay valid for an hour so
 * that the kernel keeps them once the server has stopped. */
static void answer(const struct fuse_in_header* in, const char* arg) {
    if (fuse_raw_common(fuse_fd, in)) return;
    switch (in->opcode) {
        case FUSE_INIT:
            fuse_raw_init(fuse_fd, in->unique);
            break;
        case FUSE_GETATTR:
            fuse_raw_attr(fuse_fd, in->unique, attr_of(in->nodeid), 3600);
            break;
        case FUSE_LOOKUP: {
            if (in->nodeid != ROOT || strcmp(arg, "f") != 0) {
                reply(in->unique, -ENOENT, NULL, 0);
                break;
            }
            struct fuse_entry_out o;
            memset(&o, 0, sizeof o);
            o.nodeid = FILE_NODE;
            o.entry_valid = o.attr_valid = 3600;
            o.attr = attr_of(FILE_NODE);
            reply(in->unique, 0, &o, sizeof o);
            break;
        }
        case FUSE_READ: {
            static char zeros[FILE_SIZE];
            const struct fuse_read_in* r = (const void*)arg;
            size_t n = r->offset >= FILE_SIZE ? 0 : FILE_SIZE - r->offset;
            if (n > r->size) n = r->size;
            reply(in->unique, 0, zeros, n);
            break;
        }
        default:
            reply(in->unique, -ENOSYS, NULL, 0);
    }
}

/* The child: current directory, descriptor and mapping on the file system. */
static void hold(const char* dir, pid_t server, int report) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != server) _exit(1);
    close(fuse_fd);  // only the server's descriptor keeps the connection
    char path[4096];
    snprintf(path, sizeof path, "%s/f", dir);
    int fd = open(path, O_RDONLY);
    void* map = fd < 0 ? MAP_FAILED : mmap(NULL, FILE_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    char ok = (chdir(dir) == 0 && map != MAP_FAILED) ? 'y' : 'n';
    if (ok != 'y') perror("harden_stallfs: holder");
    if (write(report, &ok, 1) != 1) _exit(1);
    for (;;) pause();
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: harden_stallfs MOUNTPOINT\n");
        return 1;
    }
    fuse_fd = fuse_raw_mount("stallfs", argv[1]);
    if (fuse_fd < 0) return 2;
    int report[2];
    if (pipe(report) != 0) return 1;
    pid_t self = getpid();
    pid_t holder = fork();
    if (holder == 0) {
        close(report[0]);
        hold(argv[1], self, report[1]);
    }
    close(report[1]);
    int stalled = 0;
    for (;;) {
        struct pollfd p[2] = {{fuse_fd, POLLIN, 0}, {report[0], POLLIN, 0}};
        if (poll(p, stalled ? 1 : 2, -1) < 0 && errno != EINTR) return 1;
        if (!stalled && (p[1].revents & (POLLIN | POLLHUP))) {
            char ok = 'n';
            if (read(report[0], &ok, 1) != 1 || ok != 'y') return 1;
            stalled = 1;
            printf("ready\n");
            fflush(stdout);
        }
        if (!(p[0].revents & POLLIN)) continue;
        ssize_t n = read(fuse_fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
        if (n < (ssize_t)sizeof(struct fuse_in_header)) return n < 0 ? 1 : 0;
        /* Once the holder is set, every request stays unanswered. */
        if (stalled) continue;
        struct fuse_in_header in;
        memcpy(&in, buf, sizeof in);
        answer(&in, buf + sizeof in);
    }
}

/* A file server that stops answering: mounts a FUSE file system on the
 * directory given as argument and prints "ready" on standard output once
 * mounted. Ending this process closes its /dev/fuse descriptor, which
 * aborts the connection and releases every waiting process.
 *
 *   hungfs MOUNTPOINT      answers the kernel's INIT request, then reads
 *                          every further request and never replies, so that
 *                          any process that touches the file system waits
 *                          for ever.
 *   hungfs -r MOUNTPOINT   serves the tree  live  dead/  dead/file
 *                          dead/sub/  slow/  slow/x  and answers everything
 *                          (attributes and names valid for an hour, so that
 *                          the kernel keeps them) except the reading of dead
 *                          and of sub, which never ends.
 *   hungfs -a MOUNTPOINT   the same tree; the root, live and the reading of
 *                          slow answer, but the attributes of dead and below
 *                          and the lookups in dead, sub and slow never do,
 *                          nor does the reading of dead and sub. The lookup
 *                          of dead in the root answers once, with attributes
 *                          that expire at once: they stay in the kernel's
 *                          cache, where only a status call that takes cached
 *                          attributes finds them.
 *
 * Speaks the kernel's FUSE protocol directly, so it needs no library.
 * Exit status 2: no FUSE device or mount not permitted (the caller skips). */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuse_raw.h"

enum { ROOT = 1, DEAD = 2, FILE_NODE = 3, SUB = 4, LIVE = 5, SLOW = 6, X = 7 };
enum { NOTHING, READDIR_HANGS, ALL_HANG };

static char buf[FUSE_MIN_READ_BUFFER + 1024 * 1024];
static int fuse_fd, mode;

static void reply(uint64_t unique, int error, const void* body, size_t size) {
    fuse_raw_reply(fuse_fd, unique, error, body, size);
}

static int is_dir(uint64_t node) {
    return node == ROOT || node == DEAD || node == SUB || node == SLOW;
}

static struct fuse_attr attr_of(uint64_t node) {
    struct fuse_attr attr, *a = &attr;
    memset(a, 0, sizeof *a);
    a->ino = node;
    a->mode = is_dir(node) ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    a->nlink = is_dir(node) ? 2 : 1;
    a->blksize = 4096;
    return attr;
}

/* The node `name` in directory `parent`, or 0. */
static uint64_t child_of(uint64_t parent, const char* name) {
    if (parent == ROOT && strcmp(name, "dead") == 0) return DEAD;
    if (parent == ROOT && strcmp(name, "live") == 0) return LIVE;
    if (parent == DEAD && strcmp(name, "file") == 0) return FILE_NODE;
    if (parent == DEAD && strcmp(name, "sub") == 0) return SUB;
    if (parent == ROOT && strcmp(name, "slow") == 0) return SLOW;
    if (parent == SLOW && strcmp(name, "x") == 0) return X;
    return 0;
}

/* True when the request stays unanswered. */
static int hangs(const struct fuse_in_header* in) {
    int under_dead = in->nodeid == DEAD || in->nodeid == FILE_NODE || in->nodeid == SUB;
    switch (in->opcode) {
        case FUSE_READDIR:
        case FUSE_READDIRPLUS:
            return in->nodeid == DEAD || in->nodeid == SUB;
        case FUSE_GETATTR:
            return mode == ALL_HANG && under_dead;
        case FUSE_LOOKUP:
            return mode == ALL_HANG && (under_dead || in->nodeid == SLOW);
        default:
            return 0;
    }
}

static void add_dirent(char* out, size_t* used, uint64_t ino, uint64_t off, const char* name) {
    struct fuse_dirent* d = (struct fuse_dirent*)(out + *used);
    d->ino = ino;
    d->off = off;
    d->namelen = (uint32_t)strlen(name);
    d->type = is_dir(ino) ? DT_DIR : DT_REG;
    memcpy(d->name, name, d->namelen);
    *used += FUSE_DIRENT_SIZE(d);
}

static void answer(const struct fuse_in_header* in, const char* arg) {
    if (fuse_raw_common(fuse_fd, in)) return;
    switch (in->opcode) {
        case FUSE_LOOKUP: {
            uint64_t node = child_of(in->nodeid, arg);
            if (!node) {
                reply(in->unique, -ENOENT, NULL, 0);
                break;
            }
            struct fuse_entry_out o;
            memset(&o, 0, sizeof o);
            o.nodeid = node;
            o.entry_valid = 3600;
            o.attr_valid = mode == ALL_HANG && node == DEAD ? 0 : 3600;
            o.attr = attr_of(node);
            reply(in->unique, 0, &o, sizeof o);
            break;
        }
        case FUSE_GETATTR:
            fuse_raw_attr(fuse_fd, in->unique, attr_of(in->nodeid), 3600);
            break;
        case FUSE_READDIR: { /* of the root or of slow */
            const struct fuse_read_in* r = (const void*)arg;
            char out[1024];
            size_t used = 0;
            int root = in->nodeid == ROOT;
            const char* names[] = {".", "..", root ? "dead" : "x", "live", "slow"};
            const uint64_t nodes[] = {in->nodeid, ROOT, root ? DEAD : X, LIVE, SLOW};
            uint64_t n = root ? 5 : 3;
            for (uint64_t i = r->offset; i < n; i++)
                add_dirent(out, &used, nodes[i], i + 1, names[i]);
            reply(in->unique, 0, out, used);
            break;
        }
        default:
            reply(in->unique, -ENOSYS, NULL, 0);
    }
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "-r") == 0)
        mode = READDIR_HANGS;
    else if (argc == 3 && strcmp(argv[1], "-a") == 0)
        mode = ALL_HANG;
    else if (argc != 2) {
        fprintf(stderr, "usage: hungfs [-r | -a] MOUNTPOINT\n");
        return 1;
    }
    fuse_fd = fuse_raw_mount("hungfs", argv[argc - 1]);
    if (fuse_fd < 0) return 2;
    int ready = 0;
    for (;;) {
        ssize_t n = read(fuse_fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
        if (n < (ssize_t)sizeof(struct fuse_in_header)) return n < 0 ? 1 : 0;
        struct fuse_in_header in;
        memcpy(&in, buf, sizeof in);
        if (in.opcode == FUSE_INIT) {
            fuse_raw_init(fuse_fd, in.unique);
            if (!ready) {
                ready = 1;
                printf("ready\n");
                fflush(stdout);
            }
            continue;
        }
        /* With no tree, every other request stays unanswered. */
        if (mode == NOTHING || hangs(&in)) continue;
        answer(&in, buf + sizeof in);
    }
}

/* Holds a known set of open files for the live-source tests.
 *
 * Usage: live_holder DIR
 * Changes into DIR and opens there: a file read-only, one write-only in
 * append mode, one read-write with its offset at 1234, the directory
 * itself, /dev/null, a FIFO, both ends of a pipe, an eventfd, an epoll
 * instance with three registered descriptors (pipe, FIFO, eventfd), a file under a whole-file flock
 * write lock, one under a whole-file POSIX write lock, one under a partial
 * POSIX read lock (bytes 100-199), one under an open-file-description read
 * lock from byte 5 on, a deleted file, a close-on-exec non-blocking file,
 * a duplicate of the read-write descriptor, and a mapping of a file.
 *
 * It prints one line "NAME FD" per descriptor, then "pid PID" and "ready",
 * and then reads commands from standard input, one per line:
 *   open PATH    opens PATH read-only and prints "opened FD"
 *   path PATH    opens PATH with O_PATH (no file-system call) and prints
 *                "opened FD"
 *   chroot PATH  changes its root (and current directory) to PATH and
 *                prints "opened 0", or "opened -1" when it cannot
 * It exits when standard input ends. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static void die(const char* what) {
    perror(what);
    exit(2);
}

static int open_file(const char* name, int flags) {
    int fd = open(name, flags | O_CREAT, 0644);
    if (fd < 0) die(name);
    return fd;
}

static void report(const char* name, int fd) { printf("%s %d\n", name, fd); }

static void posix_lock(int fd, int type, off_t start, off_t len, int cmd) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = (short)type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    if (fcntl(fd, cmd, &fl) != 0) die("fcntl lock");
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: live_holder DIR\n");
        return 2;
    }
    if (chdir(argv[1]) != 0) die("chdir");

    int ro = open_file("ro.txt", O_RDONLY);
    report("ro", ro);
    int wo = open_file("wo.txt", O_WRONLY | O_APPEND);
    if (write(wo, "hello\n", 6) != 6) die("write");
    report("wo", wo);
    int rw = open_file("rw.txt", O_RDWR);
    if (ftruncate(rw, 4096) != 0 || lseek(rw, 1234, SEEK_SET) != 1234) die("rw");
    report("rw", rw);
    int dir = open(".", O_RDONLY | O_DIRECTORY);
    if (dir < 0) die("dir");
    report("dir", dir);
    int null = open("/dev/null", O_RDWR);
    if (null < 0) die("/dev/null");
    report("null", null);
    if (mkfifo("fifo", 0600) != 0) die("mkfifo");
    int fifo = open("fifo", O_RDWR | O_NONBLOCK);
    if (fifo < 0) die("fifo");
    report("fifo", fifo);
    int p[2];
    if (pipe(p) != 0) die("pipe");
    report("pipe_r", p[0]);
    report("pipe_w", p[1]);
    int efd = eventfd(0, 0);
    if (efd < 0) die("eventfd");
    report("eventfd", efd);
    int ep = epoll_create1(0);
    if (ep < 0) die("epoll");
    int targets[3] = {p[0], fifo, efd};
    for (int i = 0; i < 3; i++) {
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, targets[i], &ev) != 0) die("epoll_ctl");
    }
    report("epoll", ep);
    int fl = open_file("flock.txt", O_RDWR);
    if (flock(fl, LOCK_EX) != 0) die("flock");
    report("flock", fl);
    int pw = open_file("posixw.txt", O_RDWR);
    posix_lock(pw, F_WRLCK, 0, 0, F_SETLK);
    report("posixw", pw);
    int pr = open_file("posixr.txt", O_RDWR);
    posix_lock(pr, F_RDLCK, 100, 100, F_SETLK);
    report("posixr", pr);
    int ofd = open_file("ofd.txt", O_RDWR);
    posix_lock(ofd, F_RDLCK, 5, 0, F_OFD_SETLK);
    report("ofd", ofd);
    int del = open_file("deleted.txt", O_RDWR);
    if (write(del, "gone", 4) != 4 || unlink("deleted.txt") != 0) die("deleted");
    report("deleted", del);
    int cx = open_file("cloexec.txt", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    report("cloexec", cx);
    int dup_rw = dup(rw);
    if (dup_rw < 0) die("dup");
    report("dup_rw", dup_rw);
    int mf = open_file("mapped.bin", O_RDWR);
    if (ftruncate(mf, 8192) != 0) die("mapped");
    void* map = mmap(NULL, 8192, PROT_READ, MAP_SHARED, mf, 0);
    if (map == MAP_FAILED) die("mmap");
    close(mf);
    printf("pid %d\nready\n", (int)getpid());
    fflush(stdout);

    char line[4200];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        int fd = -2;
        if (strncmp(line, "open ", 5) == 0)
            fd = open(line + 5, O_RDONLY);
        else if (strncmp(line, "path ", 5) == 0)
            fd = open(line + 5, O_PATH);
        else if (strncmp(line, "chroot ", 7) == 0)
            fd = chroot(line + 7) == 0 && chdir("/") == 0 ? 0 : -1;
        if (fd != -2) {
            printf("opened %d\n", fd);
            fflush(stdout);
        }
    }
    return 0;
}

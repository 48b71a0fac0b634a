// The floor of the benchmarks: the least that a single-threaded program
// must do to learn what a full listing of open files shows. For every
// process under /proc it reads the descriptor directory, and for every
// descriptor makes one readlink, one stat (statx with AT_STATX_DONT_SYNC,
// as the listing does, so that a hung file server cannot hold it) and one
// read of its fdinfo file. It prints the number of processes and
// descriptors seen, and the sum of a few of the values read, so that no
// step can be skipped.
//
//   usage: vrix-bench-floor [PROC]      (PROC defaults to /proc)
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int is_number(const char* s) {
    if (!*s) return 0;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return 0;
    return 1;
}

int main(int argc, char** argv) {
    const char* proc = argc > 1 ? argv[1] : "/proc";
    int proc_fd = open(proc, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* procs = proc_fd >= 0 ? fdopendir(dup(proc_fd)) : NULL;
    if (!procs) {
        perror(proc);
        return 1;
    }
    unsigned long nprocs = 0, nfds = 0, check = 0;
    char path[300], link[4096], info[4096];
    struct dirent* pe;
    while ((pe = readdir(procs))) {
        if (!is_number(pe->d_name)) continue;
        snprintf(path, sizeof path, "%s/fd", pe->d_name);
        int fd_dir = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_dir < 0) continue;  // gone, or not ours to read
        snprintf(path, sizeof path, "%s/fdinfo", pe->d_name);
        int info_dir = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* fds = fdopendir(dup(fd_dir));
        if (info_dir < 0 || !fds) {
            if (fds) closedir(fds);
            if (info_dir >= 0) close(info_dir);
            close(fd_dir);
            continue;
        }
        nprocs++;
        struct dirent* fe;
        while ((fe = readdir(fds))) {
            if (!is_number(fe->d_name)) continue;
            ssize_t n = readlinkat(fd_dir, fe->d_name, link, sizeof link);
            if (n < 0) continue;
            struct statx sx;
            if (statx(fd_dir, fe->d_name, AT_STATX_DONT_SYNC, STATX_BASIC_STATS | STATX_MNT_ID,
                      &sx) == 0)
                check += sx.stx_ino + sx.stx_size;
            int f = openat(info_dir, fe->d_name, O_RDONLY | O_CLOEXEC);
            if (f >= 0) {
                ssize_t m = read(f, info, sizeof info);
                if (m > 0) check += (unsigned long)m;
                close(f);
            }
            check += (unsigned long)n;
            nfds++;
        }
        closedir(fds);
        close(info_dir);
        close(fd_dir);
    }
    closedir(procs);
    printf("%lu processes, %lu descriptors, check %lu\n", nprocs, nfds, check);
    return 0;
}

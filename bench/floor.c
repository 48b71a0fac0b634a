// The floor of the benchmarks: the least that a single-threaded program
// must do to learn what a full listing of open files shows. For every
// process under /proc it reads the descriptor directory, and for every
// descriptor makes one readlink, one stat (statx with AT_STATX_DONT_SYNC,
// as the listing does, so that a hung file server cannot hold it) and one
// read of its fdinfo file. It prints the number of processes and
// descriptors seen, and the sum of a few of the values read, so that no
// step can be skipped.
//
// With -j THREADS the same work is shared out to that many threads, each
// taking the next process not yet taken (-j 0: one per core): the parallel
// floor, the least a program that uses every core must spend in wall time.
//
//   usage: vrix-bench-floor [-j THREADS] [PROC]      (PROC defaults to /proc)
#define _GNU_SOURCE
#include <dirent.h>
#include <pthread.h>
#include <stdatomic.h>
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

struct counts {
    unsigned long nprocs, nfds, check;
};

// Reads the descriptors of process `pid` (a /proc entry name) as a listing
// must, adding to `c`.
static void read_process(int proc_fd, const char* pid, struct counts* c) {
    char path[300], link[4096], info[4096];
    snprintf(path, sizeof path, "%s/fd", pid);
    int fd_dir = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) return;  // gone, or not ours to read
    snprintf(path, sizeof path, "%s/fdinfo", pid);
    int info_dir = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* fds = fdopendir(dup(fd_dir));
    if (info_dir < 0 || !fds) {
        if (fds) closedir(fds);
        if (info_dir >= 0) close(info_dir);
        close(fd_dir);
        return;
    }
    c->nprocs++;
    struct dirent* fe;
    while ((fe = readdir(fds))) {
        if (!is_number(fe->d_name)) continue;
        ssize_t n = readlinkat(fd_dir, fe->d_name, link, sizeof link);
        if (n < 0) continue;
        struct statx sx;
        if (statx(fd_dir, fe->d_name, AT_STATX_DONT_SYNC, STATX_BASIC_STATS | STATX_MNT_ID,
                  &sx) == 0)
            c->check += sx.stx_ino + sx.stx_size;
        int f = openat(info_dir, fe->d_name, O_RDONLY | O_CLOEXEC);
        if (f >= 0) {
            ssize_t m = read(f, info, sizeof info);
            if (m > 0) c->check += (unsigned long)m;
            close(f);
        }
        c->check += (unsigned long)n;
        c->nfds++;
    }
    closedir(fds);
    close(info_dir);
    close(fd_dir);
}

// The processes to read, shared out to the threads.
static int Proc_fd;
static char (*Pids)[16];
static size_t Npids;
static atomic_size_t Next;

static void* reader(void* arg) {
    struct counts* c = arg;
    for (size_t i; (i = atomic_fetch_add(&Next, 1)) < Npids;) read_process(Proc_fd, Pids[i], c);
    return NULL;
}

int main(int argc, char** argv) {
    long threads = 1;
    int opt;
    while ((opt = getopt(argc, argv, "j:")) != -1) {
        if (opt != 'j') {
            fprintf(stderr, "usage: %s [-j THREADS] [PROC]\n", argv[0]);
            return 2;
        }
        threads = strtol(optarg, NULL, 10);
        if (threads <= 0) threads = sysconf(_SC_NPROCESSORS_ONLN);
        if (threads <= 0) threads = 1;
        if (threads > 1024) threads = 1024;
    }
    const char* proc = optind < argc ? argv[optind] : "/proc";
    Proc_fd = open(proc, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* procs = Proc_fd >= 0 ? fdopendir(dup(Proc_fd)) : NULL;
    if (!procs) {
        perror(proc);
        return 1;
    }
    struct counts total = {0, 0, 0};
    if (threads == 1) {
        struct dirent* pe;
        while ((pe = readdir(procs)))
            if (is_number(pe->d_name)) read_process(Proc_fd, pe->d_name, &total);
    } else {
        size_t room = 0;
        struct dirent* pe;
        while ((pe = readdir(procs))) {
            if (!is_number(pe->d_name) || strlen(pe->d_name) >= sizeof *Pids) continue;
            if (Npids == room) {
                room = room ? 2 * room : 1024;
                Pids = realloc(Pids, room * sizeof *Pids);
                if (!Pids) return 1;
            }
            strcpy(Pids[Npids++], pe->d_name);
        }
        pthread_t tid[1024];
        struct counts each[1024];
        memset(each, 0, sizeof each);
        long started = 0;
        for (; started < threads; started++)
            if (pthread_create(&tid[started], NULL, reader, &each[started]) != 0) break;
        if (started == 0) reader(&each[0]);
        for (long i = 0; i < started; i++) pthread_join(tid[i], NULL);
        for (long i = 0; i < threads; i++) {
            total.nprocs += each[i].nprocs;
            total.nfds += each[i].nfds;
            total.check += each[i].check;
        }
        free(Pids);
    }
    closedir(procs);
    printf("%lu processes, %lu descriptors, check %lu\n", total.nprocs, total.nfds, total.check);
    return 0;
}

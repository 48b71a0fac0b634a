// A machine under load for the benchmarks: starts PROCS processes, each
// holding DESCRIPTORS open descriptors of mixed kinds, and waits until it is
// killed (SIGTERM or SIGINT), when it ends the processes and removes its
// files.
//
//   usage: vrix-bench-load PROCS DESCRIPTORS [DIR]
//
// Every process opens, in turn: a regular file read at an offset of its
// own, a directory, a pipe (both ends), a UNIX socket pair, a TCP connection
// on loopback (both ends, to a listening socket of the process), a UDP
// socket bound on loopback and an epoll instance watching the descriptors
// opened before it; the turn repeats until the process holds DESCRIPTORS.
// The files live in DIR (made under /tmp when not given). When every
// process is ready the program prints their PIDs, one a line, then "ready",
// and closes its standard output.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { NFILES = 64 };  // regular files shared by the processes

static char Dir[4096];
static int Made_dir;
static pid_t* Pids;
static int Nprocs;

static void die(const char* what) {
    fprintf(stderr, "vrix-bench-load: %s: %s\n", what, strerror(errno));
    exit(1);
}

static void file_path(char* buf, size_t len, int i) { snprintf(buf, len, "%s/f%02d", Dir, i); }

static void make_files(void) {
    char path[4200];
    char block[4096];
    memset(block, 'x', sizeof block);
    for (int i = 0; i < NFILES; i++) {
        file_path(path, sizeof path, i);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) die(path);
        for (int k = 0; k < 64; k++)  // 256 KiB: room for distinct offsets
            if (write(fd, block, sizeof block) != (ssize_t)sizeof block) die(path);
        close(fd);
    }
}

static void remove_files(void) {
    char path[4200];
    for (int i = 0; i < NFILES; i++) {
        file_path(path, sizeof path, i);
        unlink(path);
    }
    if (Made_dir) rmdir(Dir);
}

// A TCP listening socket on 127.0.0.1 at a port the kernel picks.
static int tcp_listener(struct sockaddr_in* addr) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) die("socket");
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *addr;
    if (bind(s, (struct sockaddr*)addr, len) < 0 || listen(s, 64) < 0 ||
        getsockname(s, (struct sockaddr*)addr, &len) < 0)
        die("tcp listener");
    return s;
}

static int udp_socket(void) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) die("socket");
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (bind(s, (struct sockaddr*)&a, sizeof a) < 0) die("udp bind");
    return s;
}

// Opens descriptors until the process holds `want` beyond the standard
// three, then tells `ready` and sleeps.
static void hold(int want, int index, int ready) {
    struct sockaddr_in laddr;
    int listener = tcp_listener(&laddr);
    int held = 1, turn = 0, last = listener;
    char path[4200];
    while (held < want) {
        int left = want - held, fds[2];
        switch (turn++ % 7) {
            case 0: {
                file_path(path, sizeof path, (index + turn) % NFILES);
                int fd = open(path, O_RDONLY | O_CLOEXEC);
                if (fd < 0) die(path);
                lseek(fd, (off_t)((index * 7 + turn) % 4096) * 64, SEEK_SET);
                last = fd;
                held++;
                break;
            }
            case 1:
                if ((last = open(Dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) die(Dir);
                held++;
                break;
            case 2:
                if (left < 2) break;
                if (pipe2(fds, O_CLOEXEC) < 0) die("pipe");
                last = fds[1];
                held += 2;
                break;
            case 3:
                if (left < 2) break;
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) die("socketpair");
                last = fds[1];
                held += 2;
                break;
            case 4: {
                if (left < 2) break;
                int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (c < 0 || connect(c, (struct sockaddr*)&laddr, sizeof laddr) < 0) die("connect");
                if (accept4(listener, NULL, NULL, SOCK_CLOEXEC) < 0) die("accept");
                last = c;
                held += 2;
                break;
            }
            case 5:
                last = udp_socket();
                held++;
                break;
            case 6: {
                int ep = epoll_create1(EPOLL_CLOEXEC);
                if (ep < 0) die("epoll_create1");
                for (int fd = last; fd > last - 4 && fd > 2; fd--) {
                    struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);  // some kinds refuse: fine
                }
                last = ep;
                held++;
                break;
            }
        }
    }
    if (write(ready, "r", 1) != 1) die("ready");
    close(ready);
    for (;;) pause();
}

static void stop(int sig) {
    (void)sig;
    for (int i = 0; i < Nprocs; i++)
        if (Pids[i] > 0) kill(Pids[i], SIGKILL);
    while (wait(NULL) > 0 || errno == EINTR) {
    }
    remove_files();
    _exit(0);
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: vrix-bench-load PROCS DESCRIPTORS [DIR]\n");
        return 2;
    }
    Nprocs = atoi(argv[1]);
    int want = atoi(argv[2]);
    if (Nprocs < 1 || Nprocs > 100000 || want < 2 || want > 1000000) {
        fprintf(stderr, "vrix-bench-load: PROCS must be 1 to 100000, DESCRIPTORS 2 to 1000000\n");
        return 2;
    }
    if (argc == 4) {
        snprintf(Dir, sizeof Dir, "%s", argv[3]);
        if (mkdir(Dir, 0755) == 0)
            Made_dir = 1;
        else if (errno != EEXIST)
            die(Dir);
    } else {
        snprintf(Dir, sizeof Dir, "/tmp/vrix-bench-load-XXXXXX");
        if (!mkdtemp(Dir)) die("mkdtemp");
        Made_dir = 1;
    }
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < (rlim_t)want + 16) {
        rl.rlim_cur = (rlim_t)want + 16;
        if (rl.rlim_max < rl.rlim_cur) rl.rlim_max = rl.rlim_cur;  // allowed to root
        if (setrlimit(RLIMIT_NOFILE, &rl) < 0) die("setrlimit RLIMIT_NOFILE");
    }
    make_files();
    Pids = calloc((size_t)Nprocs, sizeof *Pids);
    if (!Pids) die("calloc");
    struct sigaction sa = {.sa_handler = stop};
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) < 0) die("pipe");
    pid_t parent = getpid();
    for (int i = 0; i < Nprocs; i++) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("vrix-bench-load: fork");
            stop(0);
        }
        if (pid == 0) {
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            signal(SIGHUP, SIG_DFL);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            close(ready[0]);
            // Standard output goes to the parent's reader alone, so that it
            // sees its end when the parent closes it.
            int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0 && null != 1) {
                dup2(null, 1);
                close(null);
            }
            // The standard descriptors stay; nothing else is inherited.
            for (int fd = 3; fd < ready[1]; fd++) close(fd);
            close_range((unsigned)ready[1] + 1, ~0U, 0);
            hold(want - 3, i, ready[1]);
        }
        Pids[i] = pid;
    }
    close(ready[1]);
    char c;
    for (int i = 0; i < Nprocs; i++) {
        ssize_t n = read(ready[0], &c, 1);
        if (n == 1) continue;
        if (n < 0 && errno == EINTR) {
            i--;
            continue;
        }
        fprintf(stderr, "vrix-bench-load: a process failed before it was ready\n");
        stop(0);
    }
    close(ready[0]);
    for (int i = 0; i < Nprocs; i++) printf("%d\n", (int)Pids[i]);
    printf("ready\n");
    fflush(stdout);
    fclose(stdout);
    for (;;) {
        int status;
        pid_t gone = wait(&status);
        if (gone < 0 && errno == ECHILD) break;
    }
    remove_files();
    return 0;
}

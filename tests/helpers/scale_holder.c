/* Loads the machine for the scale tests, then waits until it is killed.
 *
 *   scale_holder procs N       forks N children that only wait; prints
 *                              "child PID" for each, then "ready"
 *   scale_holder fds N PATH    opens PATH and duplicates it until it is
 *                              held on descriptors 3 to N+2; prints "ready",
 *                              or "nolimit" (status 2) when the descriptor
 *                              limit cannot be raised that far
 *
 * The caller makes this program a process group leader and kills the whole
 * group. Every process here also dies with its parent, so nothing outlives
 * a test that crashed. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

static void wait_forever(void) {
    for (;;) pause();
}

static int fork_children(long n) {
    pid_t self = getpid();
    for (long i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid < 0) {
            printf("fork failed after %ld: %s\n", i, strerror(errno));
            return 1;
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != self) _exit(0); /* the parent is already gone */
            close(0);
            close(1);
            close(2);
            wait_forever();
        }
        printf("child %d\n", (int)pid);
    }
    printf("ready\n");
    fflush(stdout);
    wait_forever();
    return 0;
}

static int hold_descriptors(long n, const char* path) {
    rlim_t need = (rlim_t)n + 3;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
    if (rl.rlim_cur < need) {
        rl.rlim_cur = need;
        if (rl.rlim_max < need) rl.rlim_max = need;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
            printf("nolimit\n");
            return 2;
        }
    }
    int fd = open(path, O_RDONLY);
    if (fd != 3) {
        printf("open %s gave %d\n", path, fd);
        return 1;
    }
    for (long i = 4; i < n + 3; i++) {
        if (dup2(fd, (int)i) != i) {
            printf("dup2 to %ld: %s\n", i, strerror(errno));
            return 1;
        }
    }
    printf("ready\n");
    fflush(stdout);
    wait_forever();
    return 0;
}

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc == 3 && strcmp(argv[1], "procs") == 0) return fork_children(atol(argv[2]));
    if (argc == 4 && strcmp(argv[1], "fds") == 0) return hold_descriptors(atol(argv[2]), argv[3]);
    fprintf(stderr, "usage: scale_holder procs N | fds N PATH\n");
    return 2;
}

/* Churn for whole-program tests: starts WORKERS worker processes (argument
 * 1, 4 by default) in a process group of its own, prints "ready" and waits
 * until it is killed. Each worker, as fast as it can, opens descriptors of
 * several kinds (a file, a pipe, a socket pair, a duplicate), forks a child
 * that opens a file and exits at once, closes everything and reaps the
 * child. Workers die with the parent (PR_SET_PDEATHSIG). */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static void churn(pid_t parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    for (;;) {
        int fds[6] = {-1, -1, -1, -1, -1, -1};
        fds[0] = open("/dev/null", O_RDONLY);
        if (pipe(fds + 1) != 0) fds[1] = fds[2] = -1;
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds + 3) != 0) fds[3] = fds[4] = -1;
        fds[5] = dup(fds[0]);
        pid_t child = fork();
        if (child == 0) {
            open("/proc/self/stat", O_RDONLY);
            _exit(0);
        }
        for (int i = 0; i < 6; i++)
            if (fds[i] >= 0) close(fds[i]);
        if (child > 0) waitpid(child, NULL, 0);
    }
}

int main(int argc, char** argv) {
    int workers = argc > 1 ? atoi(argv[1]) : 4;
    setpgid(0, 0);
    pid_t self = getpid();
    for (int i = 0; i < workers; i++) {
        pid_t w = fork();
        if (w == 0) churn(self);
        if (w < 0) {
            perror("fork");
            return 1;
        }
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
}

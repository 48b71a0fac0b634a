// A process whose open files change all the time, for repeat mode: it
// holds PIPES pipes and renews every one of them each INTERVAL
// milliseconds, as a busy service renews its connections. It prints its
// PID and "ready", and runs until it is killed.
//
//   usage: vrix-bench-churn PIPES INTERVAL
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    long pipes = argc > 2 ? strtol(argv[1], NULL, 10) : 0;
    long interval = argc > 2 ? strtol(argv[2], NULL, 10) : 0;
    if (pipes <= 0 || pipes > 100000 || interval <= 0) {
        fprintf(stderr, "usage: %s PIPES INTERVAL\n", argv[0]);
        return 2;
    }
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < (rlim_t)(2 * pipes + 16)) {
        lim.rlim_cur = (rlim_t)(2 * pipes + 16);
        if (lim.rlim_max < lim.rlim_cur) lim.rlim_max = lim.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            perror("setrlimit");
            return 1;
        }
    }
    int* ends = calloc((size_t)pipes * 2, sizeof *ends);
    if (!ends) return 1;
    for (long i = 0; i < pipes; i++)
        if (pipe(ends + 2 * i) != 0) {
            perror("pipe");
            return 1;
        }
    printf("%d\nready\n", (int)getpid());
    fflush(stdout);
    struct timespec pause = {interval / 1000, (interval % 1000) * 1000000L};
    for (;;) {
        nanosleep(&pause, NULL);
        // New pipes first, so that their inodes differ from the old ones.
        for (long i = 0; i < pipes; i++) {
            int fresh[2];
            if (pipe(fresh) != 0) continue;
            close(ends[2 * i]);
            close(ends[2 * i + 1]);
            ends[2 * i] = fresh[0];
            ends[2 * i + 1] = fresh[1];
        }
    }
}

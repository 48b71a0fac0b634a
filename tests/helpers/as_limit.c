// as_limit BYTES PROGRAM [ARG...]: runs PROGRAM with its address space
// limited to BYTES (RLIMIT_AS).
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: as_limit BYTES PROGRAM [ARG...]\n");
        return 127;
    }
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = strtoull(argv[1], NULL, 10);
    if (setrlimit(RLIMIT_AS, &lim) != 0) {
        perror("as_limit: setrlimit");
        return 127;
    }
    execv(argv[2], argv + 2);
    perror("as_limit: exec");
    return 127;
}

/* Swaps two paths in place for as long as it runs: "swap_paths A B"
 * exchanges A and B (renameat2 with RENAME_EXCHANGE) again and again, so
 * that a program looking at A sees one file or the other at any moment.
 * Prints "ready" once the first exchange worked. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

static int exchange(const char* a, const char* b) {
    return (int)syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: swap_paths A B\n");
        return 2;
    }
    if (exchange(argv[1], argv[2]) != 0) {
        perror("renameat2");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) exchange(argv[1], argv[2]);
}

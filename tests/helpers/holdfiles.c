/* Holds files open for whole-program tests: opens every path given as an
 * argument for reading (in order, so the first gets descriptor 3), puts
 * itself in a process group of its own, prints "ready" and waits until it
 * is killed. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (open(argv[i], O_RDONLY) < 0) {
            perror(argv[i]);
            return 1;
        }
    }
    setpgid(0, 0);
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
}

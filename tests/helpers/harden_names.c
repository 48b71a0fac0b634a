/* A process with a hostile name: with "-n NAME" first it sets its command
 * name to NAME (prctl PR_SET_NAME), then opens every other argument for
 * reading (in order, from descriptor 3 on), prints "ready" and waits until
 * it is killed. Started through a symbolic link, its command name is the
 * link's name. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "-n") == 0) {
        if (prctl(PR_SET_NAME, argv[2], 0, 0, 0) != 0) {
            perror("prctl");
            return 1;
        }
        first = 3;
    }
    for (int i = first; i < argc; i++) {
        if (open(argv[i], O_RDONLY) < 0) {
            perror(argv[i]);
            return 1;
        }
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
}

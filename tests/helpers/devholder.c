/* Holds open the kinds of files the device and field tests list: a regular
 * file (the argument, opened read-write and written to), /dev/null, both
 * ends of a pseudo-terminal, a pipe, and a TCP socket listening on the
 * loopback address. Prints "ready PTSNAME" on standard output once all are
 * open, then waits until it is killed or its standard input closes. */
#define _XOPEN_SOURCE 700
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void die(const char* what) {
    perror(what);
    exit(1);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: devholder FILE\n");
        return 1;
    }
    int reg = open(argv[1], O_RDWR | O_CREAT, 0600);
    if (reg < 0) die(argv[1]);
    if (write(reg, "twelve bytes", 12) != 12) die("write");
    if (open("/dev/null", O_RDONLY) < 0) die("/dev/null");
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) die("posix_openpt");
    const char* pts = ptsname(master);
    if (!pts) die("ptsname");
    if (open(pts, O_RDWR | O_NOCTTY) < 0) die(pts);
    int p[2];
    if (pipe(p) != 0) die("pipe");
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof a) != 0 || listen(s, 1) != 0) die("socket");
    printf("ready %s\n", pts);
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}

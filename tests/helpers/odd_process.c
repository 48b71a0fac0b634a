// A process of an unusual shape for the live-source tests. It prints
// "ready PID" on standard output once it has its shape, then waits to be
// killed.
//   odd_process leader-exits FILE  its main thread exits (pthread_exit)
//                                  while a second thread holds FILE open,
//                                  a TCP listener on 127.0.0.1 and a UNIX
//                                  socket pair
//   odd_process large-memory       it reserves 3 GiB of memory, touches
//                                  none of it, and holds /proc/self/mem
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

static pid_t leader;

// The state letter of the leader's /proc/PID/stat, '?' when unreadable.
static char leader_state(void) {
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)leader);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return '?';
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return '?';
    buf[n] = '\0';
    char* close_paren = strrchr(buf, ')');
    return close_paren && close_paren[1] == ' ' ? close_paren[2] : '?';
}

static void* holder(void* file) {
    if (open((const char*)file, O_RDONLY) < 0) _exit(2);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in loopback = {.sin_family = AF_INET,
                                   .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    int pair[2];
    if (listener < 0 || bind(listener, (struct sockaddr*)&loopback, sizeof loopback) != 0 ||
        listen(listener, 1) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        _exit(2);
    // Ready only once the main thread is gone.
    while (leader_state() != 'Z') usleep(1000);
    printf("ready %d\n", (int)leader);
    fflush(stdout);
    for (;;) pause();
    return NULL;
}

int main(int argc, char** argv) {
    leader = getpid();
    if (argc == 3 && strcmp(argv[1], "leader-exits") == 0) {
        pthread_t t;
        if (pthread_create(&t, NULL, holder, argv[2]) != 0) return 2;
        pthread_exit(NULL);
    }
    if (argc == 2 && strcmp(argv[1], "large-memory") == 0) {
        void* p = mmap(NULL, (size_t)3 << 30, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED || open("/proc/self/mem", O_RDONLY) < 0) return 2;
        printf("ready %d\n", (int)leader);
        fflush(stdout);
        for (;;) pause();
    }
    fprintf(stderr, "usage: odd_process leader-exits FILE | large-memory\n");
    return 2;
}

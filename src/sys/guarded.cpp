#include "sys/guarded.h"

#include <cerrno>
#include <csignal>

pid_t Cpid = 0;
int Pipes[4] = {-1, -1, -1, -1};
int CtSigs[3] = {0, SIGINT, SIGKILL};
sigjmp_buf Jmp_buf;

int dostat(const char*, char*, int) { errno = ENOSYS; return -1; }
int dolstat(const char*, char*, int) { errno = ENOSYS; return -1; }
int doreadlink(const char*, char*, int) { errno = ENOSYS; return -1; }
int doinchild(guarded_op, const char*, char*, int) { errno = ENOSYS; return -1; }
int statsafely(const char*, struct stat*) { errno = ENOSYS; return 1; }
int lstatsafely(const char*, struct stat*) { errno = ENOSYS; return 1; }
char* Readlink(char*) { return nullptr; }
int is_readable(const char*, int) { return 0; }
void childx() {}
void closePipes() {}

#include "select/fd.h"

fd_lst* Fdl = nullptr;
int FdlTy = -1;

int enter_fd(const char*) { return 1; }
int enter_fd_lst(const char*, int, int, int) { return 1; }
int ckfd_range(const char*, const char*, const char*, int*, int*) { return 1; }

#include "select/names.h"

sfile* Sfile = nullptr;
procfsid* Procfsid = nullptr;
int Procsrch = 0;
int Procfind = 0;
char** Dstk = nullptr;
int Dstkx = 0;
int Dstkn = 0;

int ck_file_arg(int, int, char**, int, int, struct stat*) { return 1; }
int enter_dir(const char*, int) { return 1; }
void stkdir(const char*) {}
void hashSfile() {}
int is_file_named(const char*) { return 0; }

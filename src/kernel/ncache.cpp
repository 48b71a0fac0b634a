#include "kernel/ncache.h"

l_nch* Ncache = nullptr;
l_nch** Nchash = nullptr;
int Mch = 0;

void ncache_load() {}

l_nch* ncache_addr(kern::KAddr) { return nullptr; }

char* ncache_lookup(char* buffer, int length, int* full) {
    if (length > 0) buffer[0] = '\0';
    *full = 0;
    return nullptr;
}

int ncache_isroot(kern::KAddr, const char*) { return 0; }

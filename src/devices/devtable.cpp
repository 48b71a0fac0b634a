#include "devices/devtable.h"

devrec* Devtp = nullptr;
devrec** Sdev = nullptr;
int Ndev = 0;

void readdev(int) {}
void rereaddev() {}
void clr_devtab() {}
int compdev(const void*, const void*) { return 0; }
int rmdupdev(devrec***, int n, const char*) { return n; }
int vfy_dev(devrec*) { return 0; }
devrec* lkupdev(const uint32_t*, const uint32_t*, int, int) { return nullptr; }
void find_ch_ino() {}
int printdevname(const uint32_t*, const uint32_t*, int, int) { return 0; }

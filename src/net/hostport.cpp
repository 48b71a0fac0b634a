#include "net/hostport.h"

// Not yet implemented: nothing is named.
int printinaddr() { return 0; }
char* gethostnm(const unsigned char*, int) { return nullptr; }
char* lkup_port(int, int, int) { return nullptr; }
char* lkup_svcnam(int, int, int, int) { return nullptr; }
void fill_porttab() {}
void fill_portmap() {}
void update_portmap(porttab*, const char*) {}

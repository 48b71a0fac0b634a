#include "select/netaddr.h"

nwad* Nwad = nullptr;

// Not yet implemented: every value is refused, nothing matches.
int enter_network_address(const char*) { return 1; }
int enter_nwad(nwad*, int, int, const char*, struct hostent*) { return 1; }
const char* isIPv4addr(const char*, unsigned char*, int) { return nullptr; }
struct hostent* lkup_hostnm(const char*, nwad*) { return nullptr; }
int is_nw_addr(const unsigned char*, int, int) { return 0; }

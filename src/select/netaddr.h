// Network address selection: the -i values, parsed into the list Nwad, and
// the test of a socket end point against that list.
#pragma once

// The C library types are only declared here, so that this header does not
// pull the socket headers into every user.
struct hostent;

// One selected network address (and port range).
struct nwad {
    char* arg_text;          // the -i value as typed (null when empty); owned
    char* proto;             // "tcp", "udp" or null; shared by one value's entries
    int family;              // 0 any, 2 IPv4, 28 IPv6
    unsigned char addr[16];  // IPv4 uses the first 4 bytes; zero means any address
    int low_port;            // -1 for any port
    int high_port;
    int found;  // a socket matched this entry
    nwad* next;
};

// The list head, newest entry first.
extern nwad* Nwad;
// At most this many entries in a run.
constexpr int MAXNWAD = 100;

// Parses one -i value into Nwad entries; returns 0, or 1 after a message.
int enter_network_address(const char* arg);
// Enters `tmpl` with the port range low..high for its address and every
// further address of `host` (may be null); `arg` is the -i value.
int enter_nwad(nwad* tmpl, int low, int high, const char* arg, struct hostent* host);
// Parses a dotted IPv4 address at `text` into addr[0..3]; returns where it
// ended (NUL or ':'), or null when `text` does not hold one.
const char* isIPv4addr(const char* text, unsigned char* addr, int size);
// Looks `name` up in tmpl->family, storing the first address in tmpl->addr.
struct hostent* lkup_hostnm(const char* name, nwad* tmpl);
// 1 when an end point matches an Nwad entry (the first match is marked found).
int is_nw_addr(const unsigned char* addr, int port, int family);

// Forgets every entry and the count of entries made (tests use this
// between cases).
void clear_network_addresses();

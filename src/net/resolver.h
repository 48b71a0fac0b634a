// The host, service and RPC program databases as this program reaches them.
// Every lookup of the naming code goes through Resolv, so that tests can put
// a counting double in place of the system's resolver.
#pragma once

#include <unistd.h>  // socklen_t

// The C library types are only declared here, so that this header does not
// pull the socket headers into every user.
struct hostent;
struct servent;
struct rpcent;

struct Resolver {
    struct hostent* (*gethostbyaddr)(const void* addr, socklen_t len, int type);
    struct hostent* (*gethostbyname2)(const char* name, int af);
    struct servent* (*getservbyport)(int port, const char* proto);
    struct servent* (*getservbyname)(const char* name, const char* proto);
    void (*setservent)(int stayopen);
    struct servent* (*getservent)();
    void (*endservent)();
    struct rpcent* (*getrpcbynumber)(int number);
};

// The system's databases.
extern const Resolver SystemResolver;
// The databases in use; SystemResolver unless a test replaced it.
extern const Resolver* Resolv;

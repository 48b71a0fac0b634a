/*
 * Binds the naming code's lookups to the C library: a constant table holds its functions in
 * Resolver's member order, and Resolv starts out pointing at it.
 */
#include "net/resolver.h"

#include <netdb.h>
#include <rpc/netdb.h>

namespace {
struct rpcent* system_getrpcbynumber(int number) {
    return ::getrpcbynumber(number);
}
}  // namespace

const Resolver SystemResolver = {::gethostbyaddr, ::gethostbyname2,     ::getservbyport,
                                 ::getservbyname, ::setservent,         ::getservent,
                                 ::endservent,    system_getrpcbynumber};
const Resolver* Resolv = &SystemResolver;

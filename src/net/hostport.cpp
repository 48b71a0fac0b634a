// Host and port naming of Internet socket end points, with the host cache
// and the port hash tables that keep every answer for the run.
#include "net/hostport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/driver.h"
#include "app/settings.h"
#include "net/resolver.h"
#include "records/records.h"
#include "sys/safestr.h"

namespace {

// The host cache: every address looked up, with the text found for it.
struct hostcache {
    // An IPv4 address takes the first 4 bytes and the other 12 are zero.
    unsigned char addr[16];
    int family;
    // Allocated by strdup and owned by the cache; clear_host_cache frees it.
    char* name;
};
// Growing may move this array but not the names it points to, so names handed out earlier stay
// valid.
hostcache* hc = nullptr;
int hcx = 0;  // entries in use
int nhc = 0;  // entries allocated
constexpr int HC_STEP = 64;

bool all_zero(const unsigned char* a, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i]) return false;
    return true;
}

// Whether protocol name `proto` is `upper` (capital letters) in any case,
// as strcasecmp would say for these letters; a loop of its own, since every
// Internet socket line asks it twice for each end.
bool is_protocol(const char* proto, const char* upper) {
    for (; *upper; ++proto, ++upper)
        if ((*proto & ~0x20) != *upper) return false;
    return *proto == '\0';
}

// The port text of one end, or null when the end has no port.
const char* port_text(const inaddr& end, bool remote, char* num, size_t numlen) {
    if (end.port < 0) return nullptr;
    if (end.port == 0) return "*";
    int index = -1;
    if (is_protocol(Lf->proto, "TCP")) index = 0;
    if (is_protocol(Lf->proto, "UDP")) index = 1;
    if ((Fport || FportMap) && index >= 0) return lkup_port(end.port, index, remote ? 1 : 0);
    auto r = std::to_chars(num, num + numlen - 1, end.port);  // "%d", without a format's cost
    *r.ptr = '\0';
    return num;
}

// Whether the foreign end is on this host, judged by the local end's family.
bool foreign_is_local_host(const inaddr& local, const inaddr& foreign) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char loop4[4] = {127, 0, 0, 1};
    if (local.family == kern::KAF_INET6)
        return !memcmp(foreign.addr, loop6, 16) || !memcmp(foreign.addr, local.addr, 16);
    if (local.family == kern::KAF_INET)
        return !memcmp(foreign.addr, loop4, 4) || !memcmp(foreign.addr, local.addr, 4);
    return false;
}

}  // namespace

const char* inaddr_text() {
    static const char too_long[] = "network addresses too long";
    size_t room = (size_t)Namechl - 1;
    size_t len = 0;
    Namech[0] = '\0';
    // Adds the whole string or nothing, and copies the terminator too, so Namech is a proper
    // string after every step.
    auto append = [&](const char* s) {
        size_t n = strlen(s);
        if (len + n > room) return false;
        memcpy(Namech + len, s, n + 1);
        len += n;
        return true;
    };
    const inaddr* ends[2] = {&Lf->local, &Lf->foreign};
    for (int i = 0; i < 2; i++) {
        const inaddr& end = *ends[i];
        if (!end.family) continue;
        bool fits = true;
        // The arrow belongs to the foreign end, so it is written even when the local end was left
        // out.
        if (i == 1) fits = append("->");
        const char* host = nullptr;
        if (fits) {
            // The wildcard address is known only for the two Internet families.
            bool wildcard = (end.family == kern::KAF_INET && all_zero(end.addr, 4)) ||
                            (end.family == kern::KAF_INET6 && all_zero(end.addr, 16));
            host = wildcard ? "*" : gethostnm(end.addr, end.family);
            fits = append(host);
        }
        if (fits) {
            // The portmapper asked names the ports of the listing's own
            // network stack only.
            bool remote =
                Lf->other_stack || (i == 1 && !(FportMap && foreign_is_local_host(Lf->local, end)));
            char num[32];
            const char* port = port_text(end, remote, num, sizeof(num));
            if (port) fits = append(":") && append(port);
        }
        // A partial address could be mistaken for a full one, so the message replaces everything
        // written so far.
        if (!fits) {
            snprintf(Namech, (size_t)Namechl, "%s", too_long);
            break;
        }
    }
    return Namech[0] ? Namech : nullptr;
}

int printinaddr() {
    const char* text = inaddr_text();
    if (!text) return 0;
    safestrprt(text, stdout, 0);
    return 1;
}

// Returns the name of an address, or its numeric text when lookup is off or finds nothing. Either
// result is cached, so an address without a name is not asked for again. The cache owns the
// returned string: callers must not free it or use it after clear_host_cache.
char* gethostnm(const unsigned char* address, int family) {
    // Any family but IPv6 is compared and stored by 4 bytes, so the caller must supply at least
    // that many. The family is part of the key because the same bytes can occur in two families.
    size_t alen = family == kern::KAF_INET6 ? 16 : 4;
    for (int i = 0; i < hcx; i++)
        if (hc[i].family == family && !memcmp(hc[i].addr, address, alen)) return hc[i].name;

    const char* text = nullptr;
    if (Fhost && (family == kern::KAF_INET || family == kern::KAF_INET6)) {
        hostent* h = Resolv->gethostbyaddr(address, (socklen_t)alen,
                                           family == kern::KAF_INET6 ? AF_INET6 : AF_INET);
        if (h && h->h_name && *h->h_name) text = h->h_name;
    }
    char buf[256];
    if (!text) {
        if (family == kern::KAF_INET6) {
            // Brackets keep the colons of the address apart from the one before the port, as in
            // "[::1]:80". The reduced size passed to inet_ntop leaves room for the closing
            // bracket.
            buf[0] = '[';
            if (inet_ntop(AF_INET6, address, buf + 1, sizeof(buf) - 3)) {
                strcat(buf, "]");
            } else {
                snprintf(buf, sizeof(buf), "[can't format IPv6 address]");
            }
        } else if (family == kern::KAF_INET) {
            snprintf(buf, sizeof(buf), "%u.%u.%u.%u", address[0], address[1], address[2],
                     address[3]);
        } else {
            snprintf(buf, sizeof(buf), "(unknown AF value: %d)", family);
        }
        text = buf;
    }
    // The text lies in the local buffer or in storage the resolver may reuse at its next lookup,
    // so the cache needs its own copy.
    char* name = strdup(text);
    if (!name) {
        fprintf(stderr, "%s: no space for host name: ", Pn);
        safestrprt(text, stderr, 1);
        Exit(1);
    }
    // Grows by 64 entries at a time, before the slot is taken, so hcx counts only complete
    // entries.
    if (hcx >= nhc) {
        int n = nhc + HC_STEP;
        hostcache* grown = (hostcache*)realloc(hc, sizeof(hostcache) * (size_t)n);
        if (!grown) {
            fprintf(stderr, "%s: no space for host cache\n", Pn);
            Exit(1);
        }
        hc = grown;
        nhc = n;
    }
    hostcache& e = hc[hcx++];
    memset(e.addr, 0, sizeof(e.addr));
    memcpy(e.addr, address, alen);
    e.family = family;
    e.name = name;
    return name;
}

// Frees the names before the array that points to them, then resets the pointer and both counts so
// that the next gethostnm starts again from an empty cache.
void clear_host_cache() {
    for (int i = 0; i < hcx; i++) free(hc[i].name);
    free(hc);
    hc = nullptr;
    hcx = nhc = 0;
}

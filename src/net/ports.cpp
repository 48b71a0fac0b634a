// Port naming: the TCP and UDP service tables, the portmapper tables, and
// the rules that keep service and portmapper lookups to a minimum.
// rpc/rpc.h defines the types the other RPC headers use, so it comes first.
// clang-format off
#include <rpc/rpc.h>
// clang-format on

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/netdb.h>
#include <rpc/pmap_prot.h>
#include <strings.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/driver.h"
#include "app/settings.h"
#include "net/hostport.h"
#include "net/resolver.h"
#include "sys/safestr.h"

namespace {

// Must be a power of two, because port_bucket masks with this value minus one instead of dividing.
constexpr int PORTHASHBUCKETS = 128;
constexpr int FAILED_PORTS = 10;    // ports remembered as having no service name
constexpr int SINGLE_LOOKUPS = 10;  // individual lookups before the whole database is read

// 0 TCP services, 1 UDP services, 2 TCP portmapper, 3 UDP portmapper.
porttab** Pth[4] = {nullptr, nullptr, nullptr, nullptr};
// Shared by all port_number calls, so each number overwrites the last; a caller must use or copy
// it before asking for another.
char pb[128];
// Set once fill_portmap has run, even if it got nothing, so the portmapper is asked at most once
// between clears.
int pm = 0;
// Individual service lookups made so far, found or not; at SINGLE_LOOKUPS the whole database is
// read instead.
int gsbp = 0;
int fl[FAILED_PORTS];
int fln = 0;
// Set once the whole services database is in the tables; from then on a miss there is final.
int ptf = 0;

// The DUMP call takes no argument.
bool_t encode_no_argument(XDR*, ...) { return TRUE; }

// The decimal text of `port` in pb: what a port without a name shows. Written
// directly: a listing of many connections shows one per end, and a format
// string costs more than the digits.
char* port_number(int port) {
    auto r = std::to_chars(pb, pb + sizeof pb - 1, port);
    *r.ptr = '\0';
    return pb;
}

// For ports 0 to 65535 the product stays within a 32-bit int (65535 * 31415 = 2058782025). Port 22
// gives 691130, shifted to 86391, masked to bucket 119.
int port_bucket(int port) { return ((port * 31415) >> 3) & (PORTHASHBUCKETS - 1); }

// The table must be allocated already: Pth[table] is indexed without a null check.
porttab* find_port(int table, int bucket, int port) {
    for (porttab* pt = Pth[table][bucket]; pt; pt = pt->next)
        if (pt->port == port) return pt;
    return nullptr;
}

void alloc_table(int table) {
    size_t bytes = sizeof(porttab*) * PORTHASHBUCKETS;
    Pth[table] = (porttab**)calloc(PORTHASHBUCKETS, sizeof(porttab*));
    if (!Pth[table]) {
        fprintf(stderr, "%s: can't allocate %d bytes for %s %s hash buckets\n", Pn, (int)bytes,
                (table & 1) ? "UDP" : "TCP", table >= 2 ? "portmap" : "port");
        Exit(1);
    }
}

// Pushes a new entry owning `name` at the head of the port's chain; null
// when no entry can be allocated.
porttab* push_entry(int table, int port, char* name) {
    porttab* pt = (porttab*)malloc(sizeof(porttab));
    // On null the caller still owns `name`; on success clear_port_tables frees it with the entry.
    if (!pt) return nullptr;
    int bucket = port_bucket(port);
    pt->port = port;
    pt->name_len = (int)strlen(name);
    pt->completed = 0;
    pt->name = name;
    pt->next = Pth[table][bucket];
    Pth[table][bucket] = pt;
    return pt;
}

}  // namespace

// Tries its sources in order: the portmapper table for a local end, the service table,
// lkup_svcnam, and last the plain number. A name from lkup_svcnam is stored, so a later call stops
// at the table; a number is not stored, as lkup_svcnam keeps its own list of failures.
char* lkup_port(int port, int protocol_index, int remote) {
    if (!Pth[0]) {
        alloc_table(0);
        alloc_table(1);
        if (FportMap) {
            alloc_table(2);
            alloc_table(3);
        }
    }
    if (FportMap && !pm) {
        // FportMap may be set after the service tables exist, in which case the block above did
        // not allocate these two.
        if (!Pth[2]) {
            alloc_table(2);
            alloc_table(3);
        }
        fill_portmap();
        pm = 1;
    }
    int bucket = port_bucket(port);
    if (!remote && FportMap) {
        if (porttab* pt = find_port(protocol_index + 2, bucket, port)) {
            if (pt->completed) return pt->name;
            // The 0 makes lkup_svcnam look in the service table, not yet searched here. Without a
            // service name the number takes its place: port 2049 registered as nfs becomes
            // "2049[nfs]".
            const char* service = Fport ? lkup_svcnam(bucket, port, protocol_index, 0) : nullptr;
            if (!service) service = port_number(port);
            update_portmap(pt, service);
            return pt->name;
        }
    }
    if (porttab* pt = find_port(protocol_index, bucket, port)) return pt->name;
    if (Fport) {
        const char* service = lkup_svcnam(bucket, port, protocol_index, 1);
        if (service && *service) {
            // The services database may reuse its storage at the next lookup, so the entry needs
            // its own copy.
            char* name = strdup(service);
            if (!name) {
                fprintf(stderr, "%s: can't allocate space for port name: ", Pn);
                safestrprt(service, stderr, 1);
                Exit(1);
            }
            if (!push_entry(protocol_index, port, name)) {
                fprintf(stderr, "%s: can't allocate porttab entry for port %d\n", Pn, port);
                Exit(1);
            }
            return name;
        }
    }
    return port_number(port);
}

char* lkup_svcnam(int bucket, int port, int protocol_index, int table_searched) {
    if (!Fport) return nullptr;
    if (table_searched != 1)
        if (porttab* pt = find_port(protocol_index, bucket, port)) return pt->name;
    if (ptf) return nullptr;
    if (gsbp >= SINGLE_LOOKUPS) {
        fill_porttab();
        ptf = 1;
        // The table has just been filled, so it is searched again even when the caller had
        // searched it before.
        porttab* pt = find_port(protocol_index, bucket, port);
        return pt ? pt->name : nullptr;
    }
    for (int i = 0; i < fln; i++)
        if (fl[i] == port) return nullptr;
    gsbp++;
    servent* s = Resolv->getservbyport(htons((uint16_t)port), protocol_index ? "udp" : "tcp");
    if (s && s->s_name) return s->s_name;
    // At most ten individual lookups run before the full read, so the list has room for each
    // failure.
    if (fln < FAILED_PORTS) fl[fln++] = port;
    return nullptr;
}

void fill_porttab() {
    Resolv->endservent();
    Resolv->setservent(1);
    while (servent* s = Resolv->getservent()) {
        if (!s->s_name || !s->s_proto || !*s->s_name) continue;
        int table;
        if (!strcasecmp(s->s_proto, "TCP"))
            table = 0;
        else if (!strcasecmp(s->s_proto, "UDP"))
            table = 1;
        else
            continue;
        int port = ntohs((uint16_t)s->s_port);
        // Keeps the first name met for a port, including one that an earlier single lookup stored
        // and whose text a caller may still hold.
        if (find_port(table, port_bucket(port), port)) continue;
        char* name = strdup(s->s_name);
        if (!name) {
            fprintf(stderr, "%s: can't allocate %d bytes for port %d name: %s\n", Pn,
                    (int)strlen(s->s_name) + 1, port, s->s_name);
            Exit(1);
        }
        if (!push_entry(table, port, name)) {
            fprintf(stderr, "%s: can't allocate porttab entry for port %d: %s\n", Pn, port, name);
            Exit(1);
        }
    }
    Resolv->endservent();
}

void fill_portmap() {
    CLIENT* c = clnt_create("localhost", PMAPPROG, PMAPVERS, "tcp");
    // An unreachable portmapper is not an error: the tables stay empty and ports get service names
    // or numbers.
    if (!c) return;
    struct timeval tm = {60, 0};
    // Must start as null, which tells XDR to allocate the list nodes itself.
    pmaplist* list = nullptr;
    if (clnt_call(c, PMAPPROC_DUMP, encode_no_argument, nullptr, (xdrproc_t)xdr_pmaplist,
                  (caddr_t)&list, tm) != RPC_SUCCESS) {
        clnt_destroy(c);
        return;
    }
    for (pmaplist* p = list; p; p = p->pml_next) {
        int table;
        if (p->pml_map.pm_prot == IPPROTO_TCP)
            table = 2;
        else if (p->pml_map.pm_prot == IPPROTO_UDP)
            table = 3;
        else
            continue;
        int port = (int)p->pml_map.pm_port;
        // The range test comes first and keeps port_bucket's product from overflowing. Several
        // versions of a program may share one port; the first registration names it.
        if (port < 0 || port > 0xffff || find_port(table, port_bucket(port), port)) continue;
        char number[32];
        const char* text = number;
        rpcent* r = Resolv->getrpcbynumber((int)p->pml_map.pm_prog);
        if (r && r->r_name && *r->r_name)
            text = r->r_name;
        else
            snprintf(number, sizeof(number), "%lu", (unsigned long)p->pml_map.pm_prog);
        char* name = strdup(text);
        if (!name) {
            fprintf(stderr, "%s: can't allocate space for portmap entry: ", Pn);
            safestrprt(text, stderr, 1);
            Exit(1);
        }
        if (!push_entry(table, port, name)) {
            fprintf(stderr, "%s: can't allocate porttab entry for portmap: ", Pn);
            safestrprt(name, stderr, 1);
            Exit(1);
        }
    }
    // XDR allocated the list, and it is released through the client handle, so this must precede
    // clnt_destroy.
    clnt_freeres(c, (xdrproc_t)xdr_pmaplist, (caddr_t)&list);
    clnt_destroy(c);
}

void update_portmap(porttab* entry, const char* service) {
    if (entry->completed) return;
    if (!*service) {
        entry->completed = 1;
        return;
    }
    // Two extra for the brackets: "nfs" and "100003" give 3 + 6 + 2 = 11, and the allocation adds
    // one for the NUL.
    int len = (int)strlen(service) + entry->name_len + 2;
    char* name = (char*)malloc((size_t)len + 1);
    if (!name) {
        fprintf(stderr, "%s: can't allocate %d bytes for portmap name: %s[%s]\n", Pn, len + 1,
                service, entry->name);
        Exit(1);
    }
    snprintf(name, (size_t)len + 1, "%s[%s]", service, entry->name);
    // Freed only now, since the new text was built from it.
    free(entry->name);
    entry->name = name;
    entry->name_len = len;
    entry->completed = 1;
}

void clear_port_tables() {
    for (auto& table : Pth) {
        if (!table) continue;
        for (int b = 0; b < PORTHASHBUCKETS; b++) {
            for (porttab* pt = table[b]; pt;) {
                porttab* next = pt->next;
                free(pt->name);
                free(pt);
                pt = next;
            }
        }
        free(table);
        // A null table makes the next lkup_port allocate afresh.
        table = nullptr;
    }
    // With fln at zero the old contents of fl are not read again.
    pm = gsbp = fln = ptf = 0;
}

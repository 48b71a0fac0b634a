// Network address selection: parsing of -i values into Nwad and the match of
// a socket end point against it.
#include "select/netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/settings.h"
#include "net/resolver.h"
#include "records/records.h"
#include "sys/safestr.h"

// Turns -i values into entries on the list Nwad and tests socket end points against that list.
// enter_network_address parses a value from left to right (IP version, protocol, host, ports) and
// calls enter_nwad for each port element, or once when there are no ports; that makes one entry
// per host address. A value of just 4 or 6 makes no entry but sets Fnet and FnetTy, which give
// later values their default version. Entries share their argument and protocol strings, so the
// list must be released through clear_network_addresses.
nwad* Nwad = nullptr;

namespace {

// Compared with MAXNWAD before each new entry; it has to go back to 0 whenever the list is
// emptied.
int na = 0;  // entries made so far in this run

// Writes "<Pn>: <message>" and then the -i value with a newline.
void nwad_error(const char* arg, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void nwad_error(const char* arg, const char* fmt, ...) {
    fprintf(stderr, "%s: ", Pn);
    // The pieces put into the message come from the argument too: the whole
    // text goes out in printable form. The pieces may be as long as the
    // argument, so the text is sized to them rather than cut.
    va_list ap, again;
    va_start(ap, fmt);
    // The first vsnprintf only measures the text and uses up ap, so the second, which writes it,
    // needs its own copy.
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text(n > 0 ? (size_t)n : 0, '\0');
    vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    safestrprt(text.c_str(), stderr, 0);
    safestrprt(arg, stderr, 1);
}

bool all_zero(const unsigned char* a, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i]) return false;
    return true;
}

// Family 0, meaning no version was given, counts as 4 bytes. The parser leaves it at 0 only when
// there is no host, and then the address is all zero at either length.
size_t addr_len(int family) { return family == kern::KAF_INET6 ? 16 : 4; }

// The mapped form is ten zero bytes, two 0xff bytes and then the IPv4 address in bytes 12 to 15,
// as in ::ffff:10.0.0.1.
bool is_v4_mapped(const unsigned char* a) {
    return all_zero(a, 10) && a[10] == 0xff && a[11] == 0xff;
}

// The addresses of a host database entry, copied so that a later lookup,
// which reuses the library's static answer, does not change them.
struct HostCopy {
    hostent entry{};
    std::vector<std::vector<char>> addrs;
    std::vector<char*> list;
    bool valid = false;

    // The copied entry points into this object's own list, so a HostCopy must not itself be copied
    // while in use. Only the addresses are duplicated: h_name still refers to the library's
    // storage and must not be relied on after another lookup.
    void take(const hostent* h) {
        valid = h != nullptr;
        addrs.clear();
        list.clear();
        if (!h) return;
        entry = *h;
        entry.h_aliases = nullptr;
        for (char** p = h->h_addr_list; p && *p; p++) addrs.emplace_back(*p, *p + h->h_length);
        for (auto& a : addrs) list.push_back(a.data());
        // The closing null is what ends the address loop in enter_nwad.
        list.push_back(nullptr);
        entry.h_addr_list = list.data();
    }
    hostent* get() { return valid ? &entry : nullptr; }
};

// Parses a run of decimal digits ending at `end` (one of the characters in
// `stops`, or NUL) into *value; returns the position after it or null.
const char* parse_port_number(const char* p, const char* stops, int* value) {
    // For "80-90" with stops ",-" this stores 80 and returns the position of the '-'. The limit is
    // tested after every digit, so a long run of digits is refused before v can overflow a 64-bit
    // long. An empty run gives null.
    long v = 0;
    const char* start = p;
    for (; *p && !strchr(stops, *p); p++) {
        if (*p < '0' || *p > '9') return nullptr;
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return nullptr;
    }
    if (p == start) return nullptr;
    *value = (int)v;
    return p;
}

// Looks up a service name for the value's protocol (or for both TCP and
// UDP); stores its port in host byte order. Returns 0, or 1 after a message.
int service_port(const std::string& name, const char* proto, const char* arg, int* port) {
    if (proto) {
        servent* s = Resolv->getservbyname(name.c_str(), proto);
        if (!s) {
            nwad_error(arg, "unknown service %s for %s in: -i ", name.c_str(), proto);
            return 1;
        }
        *port = ntohs((uint16_t)s->s_port);
        return 0;
    }
    servent* s = Resolv->getservbyname(name.c_str(), "tcp");
    // -1 marks a protocol that does not know the service, which keeps it apart from any real port.
    int tcp = s ? ntohs((uint16_t)s->s_port) : -1;
    s = Resolv->getservbyname(name.c_str(), "udp");
    int udp = s ? ntohs((uint16_t)s->s_port) : -1;
    if (tcp < 0 && udp < 0) {
        nwad_error(arg, "unknown service %s in: -i ", name.c_str());
        return 1;
    }
    // An entry without a protocol holds one port range for both, so a name with different TCP and
    // UDP ports cannot be expressed and the user has to choose.
    if (tcp >= 0 && udp >= 0 && tcp != udp) {
        fprintf(stderr, "%s: TCP=%d and UDP=%d %s ports conflict;\n", Pn, tcp, udp, name.c_str());
        fprintf(stderr, "      specify \"tcp:%s\" or \"udp:%s\": -i ", name.c_str(), name.c_str());
        safestrprt(arg, stderr, 1);
        return 1;
    }
    *port = tcp >= 0 ? tcp : udp;
    return 0;
}

// One part of a port list element: a number, or a service name that runs to
// the next comma. Returns the position after it, or null after a message.
const char* parse_port_part(const char* p, bool high, const char* proto, const char* arg,
                            int* port) {
    if (*p >= '0' && *p <= '9') {
        const char* e = parse_port_number(p, ",-", port);
        // When the upper end of a range is parsed, a further '-' is an error, so "1-2-3" is
        // refused.
        if (!e || (high && *e == '-')) {
            nwad_error(arg, "unacceptable port specification in: -i ");
            return nullptr;
        }
        return e;
    }
    // Service names may contain '-', so only a comma ends one. A range can therefore end with a
    // name but not start with one: "http-443" is looked up as a single service.
    const char* e = strchr(p, ',');
    if (!e) e = p + strlen(p);
    if (e == p) {
        nwad_error(arg, "invalid service name: -i ");
        return nullptr;
    }
    if (service_port(std::string(p, e), proto, arg, port)) return nullptr;
    return e;
}

}  // namespace

const char* isIPv4addr(const char* text, unsigned char* addr, int size) {
    if (!text || size < 4 || *text < '0' || *text > '9') return nullptr;
    int groups[4] = {0, 0, 0, 0};
    int group = 0, digits = 0;
    const char* p = text;
    for (; *p && *p != ':'; p++) {
        if (*p == '.') {
            // Refuses an empty group, as in "1..2", and a fifth group, which would run past the
            // array.
            if (!digits || group == 3) return nullptr;
            group++;
            digits = 0;
        } else if (*p >= '0' && *p <= '9') {
            groups[group] = groups[group] * 10 + (*p - '0');
            if (groups[group] > 255) return nullptr;
            digits++;
        } else {
            return nullptr;
        }
    }
    if (group != 3 || !digits) return nullptr;
    for (int i = 0; i < 4; i++) addr[i] = (unsigned char)groups[i];
    return p;
}

// Any family but KAF_INET6 is looked up as IPv4. The first address goes into tmpl, which is
// unchanged on failure. The result belongs to the resolver, so the caller copies it before the
// next lookup.
struct hostent* lkup_hostnm(const char* name, nwad* tmpl) {
    int af = tmpl->family == kern::KAF_INET6 ? AF_INET6 : AF_INET;
    hostent* h = Resolv->gethostbyname2(name, af);
    if (!h || h->h_addrtype != af || !h->h_addr_list || !h->h_addr_list[0]) return nullptr;
    // Keeps the copy below within the 16 bytes of an address.
    if (af == AF_INET ? h->h_length != 4 : (h->h_length <= 0 || h->h_length > 16)) return nullptr;
    memset(tmpl->addr, 0, sizeof(tmpl->addr));
    memcpy(tmpl->addr, h->h_addr_list[0], (size_t)h->h_length);
    return h;
}

// A low port of -1 means no port was given. Each call makes its own copy of arg, shared by the
// entries it adds: "@h:80,443" with two addresses for h takes two calls and gives four entries
// with two texts.
int enter_nwad(nwad* tmpl, int low, int high, const char* arg, struct hostent* host) {
    char* arg_text = nullptr;
    if (arg && *arg) {
        arg_text = strdup(arg);
        if (!arg_text) {
            nwad_error(arg, "no space for Internet argument: -i ");
            Exit(1);
        }
    }
    // The template already holds the host's first address, so the further ones start at the
    // second.
    nwad current = *tmpl;
    char** further =
        (host && host->h_addr_list && host->h_addr_list[0]) ? host->h_addr_list + 1 : nullptr;
    size_t host_len = host ? (size_t)std::min(host->h_length, 16) : 0;
    nwad* before = Nwad;
    // On an error, the copy is released unless an entry made here holds it.
    auto fail = [&] {
        if (Nwad == before) free(arg_text);
        return 1;
    };
    for (;;) {
        if (!current.proto && all_zero(current.addr, addr_len(current.family)) && low == -1) {
            nwad_error(arg, "incomplete Internet address specification: -i ");
            return fail();
        }
        if (na >= MAXNWAD) {
            nwad_error(arg, "network address limit (%d) exceeded: -i ", MAXNWAD);
            return fail();
        }
        nwad* n = (nwad*)malloc(sizeof(nwad));
        if (!n) {
            nwad_error(arg, "no space for network address from: -i ");
            return fail();
        }
        *n = current;
        n->arg_text = arg_text;
        n->low_port = low;
        n->high_port = high;
        n->found = 0;
        n->next = Nwad;
        Nwad = n;
        na++;
        if (!further || !*further) break;
        // Cleared first because a host address may be shorter than the field, and is_nw_addr
        // compares whole addresses.
        memset(current.addr, 0, sizeof(current.addr));
        memcpy(current.addr, *further++, host_len);
    }
    return 0;
}

namespace {
int parse_network_address(const char* arg, char** proto);
}  // namespace

// Returns 1 after a message, but entries made before the error stay. "tcp:80,90-" enters port 80
// and then fails on the open range; the entry for 80 still uses the protocol text, so that is not
// freed.
int enter_network_address(const char* arg) {
    nwad* before = Nwad;
    char* proto = nullptr;
    int rc = parse_network_address(arg, &proto);
    // The protocol text is shared by the entries made from this value; when
    // an error left none, nothing holds it.
    if (rc && Nwad == before) free(proto);
    return rc;
}

namespace {

int parse_network_address(const char* arg, char** proto) {
    if (!arg) {
        fprintf(stderr, "%s: no network address specified\n", Pn);
        return 1;
    }
    nwad tmpl{};
    const char* p = arg;

    // IP version.
    int version = 0;
    if (*p == '4' || *p == '6') {
        version = *p - '0';
        if (!p[1]) {
            if (!Fnet) {
                Fnet = 1;
                FnetTy = version;
            } else if (!FnetTy) {
                FnetTy = version;
            } else if (FnetTy != version) {
                // Both versions were asked for: 4 and then 6 leaves 0, and later values are parsed
                // without a version.
                FnetTy = 0;
            }
            return 0;
        }
        p++;
    } else if (Fnet) {
        // The default comes from values handled earlier, so the order of the -i options matters.
        version = FnetTy;
    }
    if (version == 4) tmpl.family = kern::KAF_INET;
    if (version == 6) tmpl.family = kern::KAF_INET6;

    // Protocol.
    size_t plen = strcspn(p, "@:");
    // The protocol runs up to '@' or ':'. In "@h" or ":80" it is empty, and the null proto then
    // matches every protocol.
    if (plen) {
        std::string name(p, plen);
        if (strcasecmp(name.c_str(), "tcp") && strcasecmp(name.c_str(), "udp")) {
            nwad_error(arg, "unknown protocol name (%s) in: -i ", name.c_str());
            return 1;
        }
        // Stored in lower case whatever was typed, and also handed to the caller, which frees it
        // if no entry is made.
        tmpl.proto = *proto = strdup(strcasecmp(name.c_str(), "tcp") ? "udp" : "tcp");
        if (!tmpl.proto) {
            nwad_error(arg, "no space for protocol name from: -i ");
            return 1;
        }
        p += plen;
    }

    // Host.
    HostCopy host;
    bool host_v6_unversioned = false;  // looked up as IPv6 without -i 6
    std::string host_name;
    if (*p == '@') {
        p++;
        if (!*p || *p == ':') {
            nwad_error(arg, "unacceptable Internet address in: -i ");
            return 1;
        }
        // A dotted quad is tried before a name lookup; text that merely starts with a digit falls
        // through to the branches below.
        if (const char* e = isIPv4addr(p, tmpl.addr, (int)sizeof(tmpl.addr))) {
            if (version == 6) {
                nwad_error(arg, "IPv4 addresses are prohibited: -i ");
                return 1;
            }
            tmpl.family = kern::KAF_INET;
            p = e;
        } else if (*p == '[') {
            if (version == 4) {
                nwad_error(arg, "IPv6 addresses are prohibited: -i ");
                return 1;
            }
            const char* close = strrchr(p, ']');
            unsigned char a6[16];
            std::string text = close ? std::string(p + 1, close) : std::string();
            // Besides malformed text, "[::]" is refused here, because an all-zero address would
            // act as a wildcard in is_nw_addr.
            if (!close || inet_pton(AF_INET6, text.c_str(), a6) != 1 || all_zero(a6, 16)) {
                nwad_error(arg, "unacceptable Internet address in: -i ");
                return 1;
            }
            memset(tmpl.addr, 0, sizeof(tmpl.addr));
            if (is_v4_mapped(a6)) {
                if (version == 6) {
                    nwad_error(arg, "IPv4 addresses are prohibited: -i ");
                    return 1;
                }
                tmpl.family = kern::KAF_INET;
                memcpy(tmpl.addr, a6 + 12, 4);
            } else {
                tmpl.family = kern::KAF_INET6;
                memcpy(tmpl.addr, a6, 16);
            }
            p = close + 1;
        } else {
            size_t hlen = strcspn(p, ":");
            host_name.assign(p, hlen);
            hostent* h = nullptr;
            if (!version) {
                // Without a version the name is tried as IPv6 first. If that succeeds, its IPv4
                // addresses are looked up further down as well, so the name covers both families;
                // if not, IPv4 alone is used.
                tmpl.family = kern::KAF_INET6;
                h = lkup_hostnm(host_name.c_str(), &tmpl);
                if (h) {
                    host_v6_unversioned = true;
                } else {
                    tmpl.family = kern::KAF_INET;
                    h = lkup_hostnm(host_name.c_str(), &tmpl);
                }
            } else {
                h = lkup_hostnm(host_name.c_str(), &tmpl);
            }
            if (!h) {
                nwad_error(arg, "unknown host name (%s) in: -i ", host_name.c_str());
                return 1;
            }
            host.take(h);
            p += hlen;
        }
    }

    // The IPv4 addresses of a host name first looked up as IPv6.
    HostCopy host4;
    // Copied after the protocol and host are parsed, so both templates share the protocol text. If
    // the IPv4 lookup fails, this copy still holds the IPv6 address, but host4 is not valid and
    // enter skips it.
    nwad tmpl4 = tmpl;
    if (host_v6_unversioned) {
        tmpl4.family = kern::KAF_INET;
        host4.take(lkup_hostnm(host_name.c_str(), &tmpl4));
    }
    auto enter = [&](int low, int high) {
        if (enter_nwad(&tmpl, low, high, arg, host.get())) return 1;
        if (host4.valid && enter_nwad(&tmpl4, low, high, arg, host4.get())) return 1;
        return 0;
    };

    // Ports.
    if (!*p) return enter(-1, -1);
    // Only a ':' with something behind it may follow the protocol or host, so "tcp:" and "[::1]x"
    // both end here.
    if (*p != ':' || !p[1]) {
        nwad_error(arg, "unacceptable port specification in: -i ");
        return 1;
    }
    p++;
    // Each element is entered before the next is parsed: ":80,100-110" makes the ranges 80 to 80
    // and 100 to 110. A comma at the very end is accepted, an empty element before a comma is not.
    while (*p) {
        if (*p == ',') {
            nwad_error(arg, "invalid service name: -i ");
            return 1;
        }
        int low, high;
        const char* e = parse_port_part(p, false, tmpl.proto, arg, &low);
        if (!e) return 1;
        high = low;
        if (*e == '-') {
            if (!e[1] || e[1] == ',') {
                nwad_error(arg, "unacceptable port specification in: -i ");
                return 1;
            }
            e = parse_port_part(e + 1, true, tmpl.proto, arg, &high);
            if (!e) return 1;
            if (high < low) {
                nwad_error(arg, "unacceptable port specification in: -i ");
                return 1;
            }
        }
        if (enter(low, high)) return 1;
        p = *e == ',' ? e + 1 : e;
    }
    return 0;
}

}  // namespace

// Stops at the first entry that fits, newest first, and marks only that one as found. Lf must be
// set, since its protocol is compared with any entry that names one.
int is_nw_addr(const unsigned char* addr, int port, int family) {
    for (nwad* n = Nwad; n; n = n->next) {
        if (n->proto && strcasecmp(n->proto, Lf->proto)) continue;
        if (n->family && n->family != family) continue;
        if (family == kern::KAF_INET6) {
            // An all-zero address in the entry stands for any address of the family.
            if (!all_zero(n->addr, 16) && memcmp(n->addr, addr, 16)) continue;
        } else if (family == kern::KAF_INET) {
            if (!all_zero(n->addr, 4) && memcmp(n->addr, addr, 4)) continue;
        } else {
            continue;
        }
        // Both ends of the range are included, and a single port is stored with low equal to high.
        if (n->low_port != -1 && (port < n->low_port || port > n->high_port)) continue;
        n->found = 1;
        return 1;
    }
    return 0;
}

void clear_network_addresses() {
    // arg_text and proto are shared between entries: each is freed once.
    std::set<char*> texts;
    while (Nwad) {
        nwad* next = Nwad->next;
        // Collected rather than freed at once, because entries still on the list may hold the same
        // pointers.
        texts.insert(Nwad->arg_text);
        texts.insert(Nwad->proto);
        free(Nwad);
        Nwad = next;
    }
    // The set may contain a null, from an entry without a protocol, which free ignores.
    for (char* t : texts) free(t);
    na = 0;
}

// Host and port naming of Internet socket end points: the NAME text
// "local->foreign", each end "host:port". Hosts, services and portmapper
// registrations are looked up at most once per run and cached for the life
// of the process.
#pragma once

// One named port of the port hash tables.
struct porttab {
    int port;       // host byte order
    int name_len;   // strlen(name)
    int completed;  // portmapper tables: the service part has been added
    char* name;     // owned
    porttab* next;
};

// Builds Lf's end-point text in Namech and returns it, or null when Lf has
// neither end.
const char* inaddr_text();
// Builds Lf's end-point text in Namech and writes it to stdout; returns 1,
// or 0 without writing when Lf has neither end.
int printinaddr();
// The host text of a 4-byte (IPv4) or 16-byte (family 28) address; the text
// belongs to the host cache and stays valid for the run.
char* gethostnm(const unsigned char* address, int family);
// The text of `port` (> 0) for protocol index 0 (TCP) or 1 (UDP); `remote`
// is 0 for an end on this host (portmapper names may apply). The text is an
// entry's name, or a number in a static buffer valid until the next call.
char* lkup_port(int port, int protocol_index, int remote);
// A service name for `port` or null; `table_searched` is 1 when the caller
// has searched the protocol's service table already. A name from the
// services database must be copied before the next lookup.
char* lkup_svcnam(int bucket, int port, int protocol_index, int table_searched);
// Loads the whole services database into the TCP and UDP service tables.
void fill_porttab();
// Loads this host's portmapper registrations into the portmapper tables.
void fill_portmap();
// Completes the name of portmapper entry `entry` with `service` (not null).
void update_portmap(porttab* entry, const char* service);

// Forget every cached host text, port name and portmapper registration, as
// if the run had just begun (tests use this between cases).
void clear_host_cache();
void clear_port_tables();

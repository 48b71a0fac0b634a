// Looking up many sockets of one process at once: each socket on its own,
// with the same exact requests as one by one (sock_info.h), but shared out
// to threads that have all ended when a call returns.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/live/sock_info.h"

struct SocketQuery {
    int fd = -1;  // the process's descriptor of the socket
    uint64_t ino = 0;
    // What a duplicate of the descriptor told: false when no duplicate was
    // had or it is not socket `ino` (the descriptor was replaced).
    bool identified = false;
    int type = 0, domain = 0, protocol = 0;
    // The local and remote addresses of a socket that inet_diag is asked
    // about (TCP, UDP, UDP-Lite); the remote one all zero when unconnected.
    sockaddr_storage local{}, remote{};
    bool found = false;  // the exact request answered for inode `ino`
    bool asked = false;  // that request was sent (identify_sockets())
    // The socket's own network namespace: its inode (0 when Linux did not
    // tell), and a descriptor of it when it is not the process's (-1 else).
    uint64_t netns = 0;
    int nsfd = -1;
    // A UNIX-domain socket's queue lengths, as the duplicate told them
    // (`queues`) when they are wanted; a listening socket's are 0.
    bool queues_wanted = true;
    bool queues = false;
    uint32_t rqueue = 0, wqueue = 0;
};

// A diagnostics socket of the network namespace the calling thread is in
// (the program's own, unless it has entered another) whose every receive
// has a time-out; -1 when none can be made.
int timed_diag_socket();

// How many of the first `scan` descriptors of process `pid` (in number
// order) are UNIX-domain sockets, counted up to `enough`, as duplicates of
// them tell (socket calls only); `*more` tells whether the process has
// descriptors past those looked at. 0 when none can be told.
int unix_sockets_among_first(int pid, size_t scan, int enough, bool* more);

// Whether the socket is asked about by its addresses through inet_diag.
bool asked_by_address(const SocketQuery& q);

// Fills the identity (addresses, network namespace) of each query from a
// duplicate of its descriptor in the process of `pidfd`. Only socket calls
// are made on a duplicate, the first of which refuses a descriptor that is
// no longer a socket. A descriptor of the socket's namespace is kept in
// `nsfd` when that is not `process_netns`.
void identify_socket(int pidfd, uint64_t process_netns, SocketQuery* q);
// The queue lengths of UNIX-domain socket `ino`, held as descriptor `fd` by
// the process of `pidfd`, from a duplicate of the descriptor (socket calls
// only); false when the descriptor is no longer that socket.
bool unix_queues(int pidfd, int fd, uint64_t ino, uint32_t* rqueue, uint32_t* wqueue);
// Many at once, shared out to threads. With `asking` (its `nlfd` a
// diagnostics socket of this program's network namespace, which must be
// `process_netns`), each Internet socket of that namespace that is asked
// about by its addresses is looked up by the thread that identified it, at
// once, as lookup_sockets() would (`asked` set, the answers added to
// `asking->out`): the threads are started once for both.
struct EarlyLookups {
    int nlfd = -1;
    SockMap* out = nullptr;
};
void identify_sockets(int pidfd, uint64_t process_netns, std::vector<SocketQuery>* queries,
                      const EarlyLookups* asking = nullptr);

// Sends the exact request of each query of `which` (indexes into
// `queries`): a UNIX-domain socket by inode, an Internet one by addresses,
// and adds the answers to `out`. With `in_threads`, the requests are shared
// out to threads, each with a diagnostics socket of its own in this
// program's network namespace; otherwise they go through `nlfd`.
// `beside`, when given, runs in the calling thread meanwhile, before it
// takes requests of its own.
void lookup_sockets(int nlfd, bool in_threads, std::vector<SocketQuery>* queries,
                    const std::vector<size_t>& which, SockMap* out,
                    const std::function<void()>& beside);

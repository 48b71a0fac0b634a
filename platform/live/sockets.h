// The live sockets: a Linux socket inode of a process, presented as the
// kernel objects the socket decoder reads (socket, protocol switch, domain,
// Internet or UNIX-domain control block, TCP control block, address).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kernel_layout.h"
#include "platform/live/sock_info.h"

class LiveArena;

// The kernel address of a socket object for socket inode `sock_ino` held by
// process `pid` as descriptor `fd` (-1 when not known: it is then found
// among the process's descriptors), built in `arena` from the socket
// diagnostics of the process's network namespace. Returns 0 when nothing
// can be built.
kern::KAddr live_socket_object(LiveArena& arena, int pid, int fd, uint64_t sock_ino);

// A socket descriptor of a process: its number and the socket's inode.
struct SocketFd {
    int fd = -1;
    uint64_t ino = 0;
};

// Describes the sockets `socks` of process `pid` before live_socket_object
// is asked for them one by one: the same requests, made together and
// shared out to threads that have all ended when it returns. The objects
// built afterwards are the same.
void live_sockets_prefetch(LiveArena& arena, int pid, const std::vector<SocketFd>& socks);

// A socket whose record a source read from the kernel itself, in the
// network namespace of inode `netns`: entered into the current snapshot,
// where that namespace is never dumped nor looked up in. A record already
// entered for `ino` is kept.
void live_socket_known(LiveArena& arena, uint64_t netns, uint64_t ino, const LiveSock& s);
// Many such records at once, moved from `socks` (those entered).
struct KnownSocket {
    uint64_t netns;
    uint64_t ino;
    LiveSock sock;
};
void live_sockets_known(LiveArena& arena, std::vector<KnownSocket>& socks);
// The socket object of socket `ino` of namespace `netns`, built from the
// records entered with live_socket_known (an empty record when none was).
kern::KAddr live_known_socket_object(LiveArena& arena, uint64_t netns, uint64_t ino);

// The walk is to describe the sockets of many processes: the dumps of this
// program's own network namespace are read from now on by background
// threads, to be taken when the first socket past the few looked up one by
// one asks for them. The objects built are the same.
void live_sockets_dump_ahead(LiveArena& arena);
// Whether those dumps are still being read: the walk's next socket past the
// few looked up one by one waits for them.
bool live_sockets_dumps_pending(LiveArena& arena);

// One process is to be listed: while its descriptors are read, the
// UNIX-domain dump of this program's own network namespace is read by a
// background thread, when the process `pid` is in that namespace. The next
// snapshot's namespace takes it, for the peers of that process's
// UNIX-domain sockets when they are too many to look up one by one.
// live_sockets_unix_ahead_cancel() gives it up (the process holds no
// socket) without waiting for the thread. The objects built are the same.
// Where the program of one process's UNIX-domain sockets can be loaded (a
// real user of root) and the process has many descriptors, those sockets
// are read from the kernel's socket objects instead, by a background
// thread (platform/bpf/process_sockets.h): the records the dump would
// give, with their peers', without walking the namespace's sockets.
// live_sockets_wait_kernel_reads() waits for every such thread to end
// (before the program forks).
void live_sockets_unix_ahead(int pid);
void live_sockets_unix_ahead_cancel();
void live_sockets_wait_kernel_reads();

// While true (the default), the sockets of the first few processes asked
// about in a snapshot are looked up one by one instead of dumping their
// namespace; false dumps every namespace at its first socket. Both give
// the same objects.
extern bool live_socket_lookups;
// While true (the default), live_sockets_unix_ahead() reads the process's
// sockets from the kernel where it can; false keeps to the dumps and
// lookups. Both give the same objects.
extern bool live_socket_kernel_reads;

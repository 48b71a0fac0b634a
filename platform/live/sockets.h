// The live sockets: a Linux socket inode of a process, presented as the
// kernel objects the socket decoder reads (socket, protocol switch, domain,
// Internet or UNIX-domain control block, TCP control block, address).
#pragma once

#include <cstdint>

#include "platform/kernel_layout.h"

class LiveArena;

// The kernel address of a socket object for socket inode `sock_ino` held by
// process `pid`, built in `arena` from the socket diagnostics of the
// process's network namespace. Returns 0 when nothing can be built.
kern::KAddr live_socket_object(LiveArena& arena, int pid, uint64_t sock_ino);

// While true (the default), the sockets of the first few processes asked
// about in a snapshot are looked up one by one instead of dumping their
// namespace; false dumps every namespace at its first socket. Both give
// the same objects.
extern bool live_socket_lookups;

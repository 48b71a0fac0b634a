// The sockets one process holds, as the kernel's socket objects tell them:
// a small BPF program walks the process's descriptors and writes, for each
// socket, the record the socket diagnostics give (with a UNIX-domain
// socket's peer, and the peer's own record). A single process's listing
// reads its sockets this way instead of walking the whole namespace's.
#pragma once

#include <vector>

#include "platform/bpf/records.h"
#include "platform/live/sock_info.h"
#include "platform/live/sockets.h"

// The record of one end of a socket as the BPF programs wrote it.
LiveSock sock_of_end(const vr_sock_end& e);

// The sockets of process `pid` and the peers of its UNIX-domain sockets,
// each with the inode of its own network namespace, appended to `out` (a
// socket held twice is there once). False when the program cannot be
// loaded or run: only a real user of root loads it, and the kernel must
// take a process to iterate over (Linux 6.1 and later). The program is
// loaded once for the program's life; calls may come from any thread.
bool bpf_process_sockets(int pid, std::vector<KnownSocket>* out);
// Whether bpf_process_sockets() may work: the real user is root, and no
// load of the program has failed.
bool process_sockets_readable();

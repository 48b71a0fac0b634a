// The UNIX-domain sockets one process holds, as the kernel's socket objects
// tell them: a small BPF program walks the process's descriptors and
// writes, for each such socket, the record the socket diagnostics give
// (with its peer, and the peer's own record). A single process's listing
// reads them this way instead of dumping every socket of the namespace.
#pragma once

#include <vector>

#include "platform/bpf/records.h"
#include "platform/live/sock_info.h"
#include "platform/live/sockets.h"

// The record of one end of a socket as the BPF programs wrote it.
LiveSock sock_of_end(const vr_sock_end& e);

// The UNIX-domain sockets of process `pid` and their peers, each with the
// inode of its own network namespace, appended to `out` (a
// socket held twice is there once). False when the program cannot be
// loaded or run: only a real user of root loads it, and the kernel must
// take a process to iterate over (Linux 6.1 and later). The program is
// loaded once for the program's life; calls may come from any thread.
bool bpf_process_sockets(int pid, std::vector<KnownSocket>* out);
// Whether bpf_process_sockets() may work: the real user is root, and no
// load of the program has failed.
bool process_sockets_readable();

// The socket dumps of this program's own network namespace made ahead of
// time: once a walk is seen to describe the sockets of many processes, its
// Internet and UNIX-domain dumps and its other socket tables are read by
// background threads, each dump through a diagnostics socket of its own,
// while the walk builds its first tables. The records are those that
// diag_collect() and proc_collect() give, one part at a time, each part
// made into a map by the threads that read it. A single
// process's listing may have the UNIX-domain dump alone read ahead, while
// its descriptors are read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/live/sock_info.h"

class SocketDumpsAhead {
public:
    // Starts the threads, for the parts among `parts` (SOCKS_INET,
    // SOCKS_UNIX, SOCKS_OTHER); the others are given up at once.
    explicit SocketDumpsAhead(int parts = SOCKS_INET | SOCKS_UNIX | SOCKS_OTHER);
    // The dumps of parts SOCKS_INET and SOCKS_UNIX among `parts` of another
    // namespace, through `diag_sockets` (diagnostics sockets made in it),
    // which it takes: each thread has one of them, and there are no more
    // threads than sockets.
    SocketDumpsAhead(int parts, std::vector<int> diag_sockets);
    ~SocketDumpsAhead();
    SocketDumpsAhead(const SocketDumpsAhead&) = delete;
    SocketDumpsAhead& operator=(const SocketDumpsAhead&) = delete;

    // Whether part `part` (SOCKS_INET, SOCKS_UNIX, SOCKS_OTHER, or several
    // of them) is read to its end and answered, without waiting.
    bool ready(int part) const;
    // Waits for part `part` (one of SOCKS_INET, SOCKS_UNIX, SOCKS_OTHER)
    // and moves its records to `*out`, a map the reading threads made of
    // them (where a dump gave an inode twice, its later record): for
    // SOCKS_INET and SOCKS_UNIX the dumps', for SOCKS_OTHER those of the
    // tables. False when the part did not answer or was given up (the
    // caller then reads it itself); a part is taken once.
    bool take(int part, SockMap* out);
    // Whether the UNIX-domain dump is kept as it came (it alone is read
    // ahead, without the queue lengths), and, waiting for it, moves it to
    // `*raw` (see diag_unix_dump_raw()); false as take() is.
    bool keeps_unix_raw() const;
    bool take_unix_raw(std::string* raw);
    // Ends the threads and waits for them; the parts not yet read are
    // given up.
    void stop();
    // Tells the threads to end without waiting for them (stop() or the
    // destructor waits); the parts not yet read are given up.
    void cancel();

private:
    SocketDumpsAhead(int parts, std::vector<int>* diag_sockets);
    struct State;
    std::unique_ptr<State> st_;
};

// Ends the threads of every dump ahead (before the program forks).
void stop_socket_dumps();

/*
 * Turns the BPF program's record stream for one process into the listing's sockets. A request
 * loads the program on first use, attaches it to the wanted pid, reads the whole output into a
 * string and only then parses it, so a failed load or read leaves the caller's list untouched. A
 * malformed record ends the parse with false, but sockets appended before it stay in the list.
 */
#include "platform/bpf/process_sockets.h"

#include <bpf/bpf.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <unordered_set>

#include "platform/bpf/bpf_iterators.h"
#include "platform/bpf/light_skeleton.h"

LiveSock sock_of_end(const vr_sock_end& e) {
    LiveSock s;
    s.linux_family = int(e.family);
    s.kind = e.family == AF_INET || e.family == AF_INET6 ? LiveSock::Inet
             : e.family == AF_UNIX                       ? LiveSock::Unix
             : e.family == AF_NETLINK                    ? LiveSock::Netlink
             : e.family == AF_PACKET                     ? LiveSock::Packet
                                                         : LiveSock::Other;
    s.type = int(e.type);
    s.protocol = int(e.protocol);
    s.state = int(e.state);
    std::memcpy(s.laddr, e.laddr, sizeof s.laddr);
    std::memcpy(s.faddr, e.faddr, sizeof s.faddr);
    s.lport = int(e.lport);
    s.fport = int(e.fport);
    s.rqueue = e.rqueue;
    s.wqueue = e.wqueue;
    s.shutdown = uint8_t(e.shutdown);
    if (s.kind == LiveSock::Unix) {
        uint32_t n = std::min<uint32_t>(e.path_len, VR_UNIX_PATH);
        s.has_path = n > 0;
        // The length is explicit because an abstract name begins with a NUL byte, which a C-string
        // copy would take for the end.
        s.path.assign(e.path, n);
        s.peer = e.peer_ino;
        s.peer_known = true;
    }
    return s;
}

namespace {

std::atomic<bool> load_failed{false};

// The loaded program, or -1 when it cannot be had. Loading needs the
// rights over the whole kernel that only root has: a set-id install loads
// it for a real user of root alone.
int program() {
    // Initialised once even when several threads call; a failure is kept too, so the load is not
    // tried again.
    static const int prog = [] {
        int fd = getuid() == 0 ? vrix_process_sockets_load() : -1;
        if (fd < 0) load_failed = true;
        return fd;
    }();
    return prog;
}

// Runs the program over process `pid`: its records, or false.
bool run(int prog, int pid, std::string* out) {
    int link = bpf_process_link(prog, pid);
    if (link < 0) return false;
    bool ok = bpf_read_iterator(bpf_iter_create(link), out);
    close(link);
    return ok;
}

}  // namespace

bool process_sockets_readable() { return getuid() == 0 && !load_failed; }

bool bpf_process_sockets(int pid, std::vector<KnownSocket>* out) {
    int prog = pid > 0 ? program() : -1;
    std::string recs;
    if (prog < 0 || !run(prog, pid, &recs)) return false;
    std::unordered_set<uint64_t> seen;
    for (size_t at = 0; at + sizeof(vr_head) <= recs.size();) {
        const auto* h = reinterpret_cast<const vr_head*>(recs.data() + at);
        // A zero length would keep the loop in place, and one past the buffer would read beyond
        // it.
        if (h->len < sizeof(vr_head) || h->len % 8 || h->len > recs.size() - at) return false;
        at += h->len;
        if (h->kind != VR_SOCK || h->len < offsetof(vr_sock, peer)) continue;
        // Copied whole: a record without a peer is shorter.
        vr_sock rec{};
        std::memcpy(&rec, h, std::min<size_t>(h->len, sizeof rec));
        if (h->len < sizeof rec) rec.has_peer = 0;
        if (seen.insert(rec.self.ino).second)
            out->push_back(KnownSocket{rec.netns, rec.self.ino, sock_of_end(rec.self)});
        // When the process holds both ends, each comes as itself and as the other's peer; `seen`
        // lets the first through. A peer not yet accepted has no socket, hence inode 0, and is
        // left out.
        if (rec.has_peer && rec.peer.ino && seen.insert(rec.peer.ino).second)
            out->push_back(KnownSocket{rec.peer_netns, rec.peer.ino, sock_of_end(rec.peer)});
    }
    return true;
}

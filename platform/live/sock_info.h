// What Linux tells about the sockets of one network namespace, before they
// are turned into kernel objects: one record per socket inode.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/live/inode_index.h"
#include "platform/live/page_allocator.h"

// A UNIX-domain socket's bound name. Most sockets have none, and a table
// holds every socket of a namespace, so it is one pointer, with its bytes
// (its length, then the name; an abstract name begins with a NUL byte)
// allocated only when it is set.
class SockPath {
public:
    SockPath() = default;
    SockPath(const SockPath& o) { assign(o.data(), o.size()); }
    SockPath(SockPath&&) noexcept = default;
    SockPath& operator=(const SockPath& o) {
        if (this != &o) assign(o.data(), o.size());
        return *this;
    }
    SockPath& operator=(SockPath&&) noexcept = default;
    SockPath& operator=(std::string_view s) {
        assign(s.data(), s.size());
        return *this;
    }
    void assign(const char* p, size_t n) {
        if (!n) {
            bytes_.reset();
            return;
        }
        std::unique_ptr<char[]> b(new char[sizeof(size_t) + n]);
        std::memcpy(b.get(), &n, sizeof n);
        std::memcpy(b.get() + sizeof n, p, n);
        bytes_ = std::move(b);
    }
    size_t size() const {
        size_t n = 0;
        if (bytes_) std::memcpy(&n, bytes_.get(), sizeof n);
        return n;
    }
    const char* data() const { return bytes_ ? bytes_.get() + sizeof(size_t) : ""; }
    bool empty() const { return !bytes_; }
    operator std::string() const { return std::string(data(), size()); }

private:
    std::unique_ptr<char[]> bytes_;
};

// The fields are as narrow as what Linux tells them in: a namespace's
// table holds one record per socket of the namespace.
struct LiveSock {
    enum Kind : uint8_t { Inet, Unix, Netlink, Packet, Other };
    Kind kind = Other;
    uint8_t shutdown = 0;       // Linux sk_shutdown bits: 1 receive, 2 send
    bool has_path = false;      // UNIX domain: bound to `path`
    bool peer_known = false;    // the source could tell the peer (netlink did)
    uint16_t linux_family = 0;  // Linux AF_* number
    uint16_t type = 0;          // SOCK_* (same numbers on both systems); 0 unknown
    uint16_t protocol = 0;      // IPPROTO_* for Internet sockets, netlink protocol
    uint16_t state = 0;         // Linux TCP_* state (TCP), unix socket state
    uint16_t lport = 0;         // host byte order
    uint16_t fport = 0;
    uint8_t laddr[16] = {};  // IPv4 addresses use the first 4 bytes
    uint8_t faddr[16] = {};
    uint32_t rqueue = 0;  // bytes waiting to be read
    uint32_t wqueue = 0;  // bytes waiting to be sent
    uint64_t peer = 0;    // UNIX domain: the peer's inode, 0 none
    SockPath path;
};
static_assert(sizeof(LiveSock) == 72, "a socket record stays small");

// Records by socket inode. A namespace's table holds every socket of the
// namespace and is asked once or twice per descriptor, so it is flat: the
// records lie in the order they were entered (a record keeps its index for
// the table's life, and none is removed), in chunks that stay where they
// are as the table grows, found through an open-addressed index of that
// order, one probe in most lookups. Linux numbers the sockets it makes one
// after another, and a process's sockets are mostly made together and
// asked for together: eight neighbouring inodes share one cache line of
// the index. A caller can keep what it derives from a record in an array
// of its own under the same index.
class SockMap {
public:
    using value_type = std::pair<uint64_t, LiveSock>;
    static constexpr size_t npos = ~size_t(0);

    template <bool Const>
    class Iter {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = SockMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        Iter() = default;
        reference operator*() const { return map_->at_index(i_); }
        pointer operator->() const { return &map_->at_index(i_); }
        Iter& operator++() {
            ++i_;
            return *this;
        }
        Iter operator++(int) {
            Iter was = *this;
            ++i_;
            return was;
        }
        bool operator==(const Iter& o) const { return i_ == o.i_; }
        size_t index() const { return i_; }

    private:
        friend class SockMap;
        using Map = std::conditional_t<Const, const SockMap, SockMap>;
        Iter(Map* m, size_t i) : map_(m), i_(i) {}
        Map* map_ = nullptr;
        size_t i_ = 0;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    size_t size() const { return size_; }
    bool empty() const { return !size_; }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }
    value_type& at_index(size_t i) { return chunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]; }
    const value_type& at_index(size_t i) const { return chunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]; }

    // Room in the index for `n` records (their chunks are taken as they
    // fill).
    void reserve(size_t n) { index_.reserve(n); }

    // The index of the record of `ino`; npos when there is none.
    size_t index_of(uint64_t ino) const { return index_.find(ino, ino_of()); }
    iterator find(uint64_t ino) {
        size_t at = index_of(ino);
        return at == npos ? end() : iterator(this, at);
    }
    const_iterator find(uint64_t ino) const {
        size_t at = index_of(ino);
        return at == npos ? end() : const_iterator(this, at);
    }
    size_t count(uint64_t ino) const { return index_of(ino) != npos; }
    // Asks the processor for the part of the index where `ino` is looked
    // up, ahead of the lookup.
    void prefetch(uint64_t ino) const { index_.prefetch(ino); }

    // Enters a record made of `args` unless `ino` has one already.
    template <class... Args>
    std::pair<iterator, bool> try_emplace(uint64_t ino, Args&&... args) {
        size_t at = index_.find_or_enter(ino, size_, ino_of());
        if (at != npos) return {iterator(this, at), false};
        if (size_ == chunks_.size() * CHUNK) {
            chunks_.emplace_back();
            chunks_.back().reserve(CHUNK);
        }
        chunks_.back().emplace_back(std::piecewise_construct, std::forward_as_tuple(ino),
                                    std::forward_as_tuple(std::forward<Args>(args)...));
        return {iterator(this, size_++), true};
    }
    template <class S>
    std::pair<iterator, bool> emplace(uint64_t ino, S&& s) {
        return try_emplace(ino, std::forward<S>(s));
    }
    template <class S>
    std::pair<iterator, bool> insert_or_assign(uint64_t ino, S&& s) {
        size_t at = index_of(ino);
        if (at == npos) return try_emplace(ino, std::forward<S>(s));
        at_index(at).second = std::forward<S>(s);
        return {iterator(this, at), false};
    }
    LiveSock& operator[](uint64_t ino) { return try_emplace(ino).first->second; }
    void swap(SockMap& o) noexcept {
        chunks_.swap(o.chunks_);
        std::swap(size_, o.size_);
        std::swap(index_, o.index_);
    }

private:
    static constexpr size_t CHUNK_BITS = 9;
    static constexpr size_t CHUNK = size_t(1) << CHUNK_BITS;

    // What the index asks: the inode of the record at a position.
    struct InoOf {
        const SockMap* map;
        uint64_t operator()(size_t at) const { return map->at_index(at).first; }
    };
    InoOf ino_of() const { return {this}; }

    // Each of CHUNK records, filled in turn; in pages of their own, as a
    // map of a dump is made by the thread that read it and kept by the
    // walk's thread.
    using Chunk = std::vector<value_type, PageAllocator<value_type>>;
    std::vector<Chunk> chunks_;
    size_t size_ = 0;
    InodeIndex index_;
};

// Records in the order a dump gave them, a later one of an inode standing
// for an earlier one; in pages of their own (see page_allocator.h).
using SockRecords =
    std::vector<std::pair<uint64_t, LiveSock>, PageAllocator<std::pair<uint64_t, LiveSock>>>;

// Linux TCP states.
enum LinuxTcpState {
    LTCP_ESTABLISHED = 1,
    LTCP_SYN_SENT,
    LTCP_SYN_RECV,
    LTCP_FIN_WAIT1,
    LTCP_FIN_WAIT2,
    LTCP_TIME_WAIT,
    LTCP_CLOSE,
    LTCP_CLOSE_WAIT,
    LTCP_LAST_ACK,
    LTCP_LISTEN,
    LTCP_CLOSING,
    LTCP_NEW_SYN_RECV
};

// Queries the socket diagnostics netlink interface through `nlfd` (a
// NETLINK_SOCK_DIAG socket of the namespace): TCP, MPTCP, UDP and UDP-Lite
// over IPv4 and IPv6, and UNIX-domain sockets with names, peers and queues.
// An MPTCP socket's record is the MPTCP socket's own, not that of the TCP
// subflow that Linux lists under the same inode.
// Dumps the parts named in `parts`, adds to `out`, and returns the parts
// that answered (SOCKS_INET, SOCKS_UNIX).
constexpr int SOCKS_INET = 1;   // TCP, UDP, UDP-Lite
constexpr int SOCKS_UNIX = 2;   // UNIX domain
constexpr int SOCKS_OTHER = 4;  // raw, ping, netlink, packet
int diag_collect(int nlfd, int parts, SockMap* out);
// The dumps diag_collect() makes for `parts`, in its order: one per
// (family, protocol) of Internet sockets, and (family AF_UNIX) one of every
// UNIX-domain socket. Made side by side, each through a diagnostics socket
// of its own, their records are merged in this order, a later one taking
// the place of an earlier one of the same inode.
struct DiagDump {
    int family = 0;
    int protocol = 0;
    bool required = false;  // its part counts as answered only when it answers
};
std::vector<DiagDump> diag_dumps(int parts);
// Makes dump `d` through `nlfd`, appending its records to `out`; false when
// the kernel did not answer it to its end or `stop` (when given) was set
// meanwhile.
bool diag_dump(int nlfd, const DiagDump& d, SockRecords* out, const std::atomic<bool>* stop);
// The parts that answered, from what each of `dumps` returned.
int diag_answered(const std::vector<DiagDump>& dumps, const std::vector<bool>& ok);
// The MPTCP sockets alone, over IPv4 and IPv6; false when the kernel does
// not answer for them.
bool diag_mptcp_dump(int nlfd, SockMap* out);

// A UNIX-domain dump kept as the messages came (`raw`), to be turned into
// records later: all of them, or only those of the inodes in `only`. The
// records are those diag_collect() gives.
// A dump is given up between two of its replies once `stop` (when given)
// is set. With `queues` false, the dump leaves out the queue lengths, which
// cost Linux the most to tell (the records then say 0): they can be had
// from a duplicate of a descriptor of the socket (unix_queues()).
bool diag_unix_dump_raw(int nlfd, std::string* raw, const std::atomic<bool>* stop = nullptr,
                        bool queues = true);
void unix_records(const std::string& raw, const std::unordered_set<uint64_t>* only, SockMap* out);

// Exact lookups through `nlfd`, one socket each and no dump; they give the
// same record as the dump. The UNIX-domain socket of inode `ino`, and the
// Internet socket of `protocol` (TCP, UDP, UDP-Lite) with these local and
// remote addresses (sockaddr_in or sockaddr_in6; the remote one all zero
// when unconnected) on interface `ifindex` (0 any). Each adds the socket to
// `out` and is true only when the socket found is inode `ino`.
bool diag_unix_one(int nlfd, uint64_t ino, SockMap* out);
bool diag_inet_one(int nlfd, int protocol, const sockaddr_storage& local,
                   const sockaddr_storage& remote, uint32_t ifindex, uint64_t ino, SockMap* out);

// Parsers of the /proc/PID/net tables; each adds the sockets of `text`.
// Internet tables (tcp, tcp6, udp, udp6, udplite, udplite6, raw, raw6,
// icmp, icmp6): `family` AF_INET or AF_INET6, `protocol` the IPPROTO_*
// number (0 for raw, whose local port field holds the protocol), `type`
// the SOCK_* type.
void parse_proc_inet(std::string_view text, int family, int protocol, int type, SockMap* out);
void parse_proc_unix(std::string_view text, SockMap* out);
void parse_proc_netlink(std::string_view text, SockMap* out);
void parse_proc_packet(std::string_view text, SockMap* out);

// Reads the tables of `netdir` (/proc/PID/net, which describes the network
// namespace of PID) for the parts named in `parts` (SOCKS_* bits): raw,
// ping, netlink and packet sockets always come from there; the others when
// the diagnostics could not be asked. A socket already in `out` is kept as
// it is.
void proc_collect(const std::string& netdir, int parts, SockMap* out);

// A socket that no table lists (an unbound TCP socket, an unbound netlink
// socket, a family without a table), described from a duplicate of the
// descriptor of `pid` that holds inode `ino` (socket calls only), or, when
// no duplicate can be had, from the socket's protocol name. `fd` is that
// descriptor, or -1 when it is to be found among the process's. False when
// no such descriptor is found.
bool sock_from_protoname(int pid, int fd, uint64_t ino, LiveSock* out);
// The type, domain and protocol of `dup`, a duplicate of a process's
// descriptor, when it is socket `ino`. The first call is a socket call, which
// a descriptor that is not a socket refuses, so no file system is asked.
bool sock_identity(int dup, uint64_t ino, int* type, int* domain, int* protocol);
// The network namespace of the socket `dup` (SIOCGSKNS): its inode, and a
// descriptor of it in `*nsfd` (to be closed by the caller); 0 when Linux
// does not tell it (no right over that namespace).
uint64_t sock_netns(int dup, int* nsfd);
// The kind for a kernel protocol name ("TCP", "UDPv6", "UNIX", "NETLINK"...).
void sock_kind_of_protoname(std::string_view name, LiveSock* out);

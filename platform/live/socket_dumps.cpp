#include "platform/live/socket_dumps.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/live/parallel.h"
#include "platform/live/socket_lookup.h"

namespace {

// The dumps ahead alive now (touched by the listing's thread only).
std::vector<SocketDumpsAhead*>& dumps_alive() {
    static std::vector<SocketDumpsAhead*> all;
    return all;
}

// Which of the three parts a dump belongs to.
int part_of(const DiagDump& d) { return d.family == AF_UNIX ? SOCKS_UNIX : SOCKS_INET; }

// The records of the `count` dumps' lists at `lists`, merged in their
// order (a later record of an inode takes an earlier one's place) into the
// map that the walk's thread then takes whole; the lists are emptied.
SockMap map_of(SockRecords* lists, size_t count) {
    size_t total = 0;
    for (size_t k = 0; k < count; ++k) total += lists[k].size();
    SockMap map;
    map.reserve(total);
    for (size_t k = 0; k < count; ++k) {
        for (auto& [ino, s] : lists[k]) map.insert_or_assign(ino, std::move(s));
        lists[k] = SockRecords();
    }
    return map;
}

// The order the dumps are handed out in: the ones that walk the most
// sockets first (TCP, then the UNIX domain, then UDP), so that the slowest
// starts at once; diag_dumps()' own order is kept for merging.
int cost_rank(const DiagDump& d) {
    if (d.family == AF_INET && d.protocol == IPPROTO_TCP) return 0;
    if (d.family == AF_UNIX) return 1;
    if (d.protocol == IPPROTO_TCP) return 2;
    if (d.protocol == IPPROTO_UDP) return 3;
    return 4;
}

}  // namespace

struct SocketDumpsAhead::State {
    std::atomic<bool> stopping{false};
    mutable std::mutex mu;
    std::condition_variable cv;  // a part is complete
    int done = 0;                // the parts read to their end (or given up)
    int answered = 0;            // those of them that answered
    int taken = 0;
    SockMap inet, unix_socks, other;
    int parts = 0;  // those asked for
    // The UNIX-domain dump alone is kept as it came, for only some of its
    // records to be made.
    bool unix_raw_kept() const { return parts == SOCKS_UNIX && !sockets_given; }
    std::string unix_raw;
    std::thread thread;
    // The diagnostics sockets the threads take, when given (another
    // namespace's): -1 for a thread that finds none left.
    bool sockets_given = false;
    std::vector<int> sockets;
    int diag_socket() {
        if (!sockets_given) return timed_diag_socket();
        std::lock_guard<std::mutex> lk(mu);
        if (sockets.empty()) return -1;
        int fd = sockets.back();
        sockets.pop_back();
        return fd;
    }

    void finish(int part, bool ok, SockMap* records) {
        {
            std::lock_guard<std::mutex> lk(mu);
            SockMap& to = part == SOCKS_INET ? inet : part == SOCKS_UNIX ? unix_socks : other;
            if (ok) {
                to.swap(*records);
                answered |= part;
            }
            done |= part;
        }
        cv.notify_all();
        *records = SockMap();
    }

    void run();
};

void SocketDumpsAhead::State::run() {
    if (unix_raw_kept()) {
        int nl = timed_diag_socket();
        std::string raw;
        // Without the queue lengths, which the few sockets it is read for
        // tell themselves.
        bool ok = nl >= 0 && diag_unix_dump_raw(nl, &raw, &stopping, false);
        if (nl >= 0) close(nl);
        {
            std::lock_guard<std::mutex> lk(mu);
            if (ok) unix_raw.swap(raw);
        }
        SockMap none;
        finish(SOCKS_UNIX, ok, &none);
        finish(SOCKS_INET, false, &none);
        finish(SOCKS_OTHER, false, &none);
        return;
    }
    const std::vector<DiagDump> dumps = diag_dumps(parts & (SOCKS_INET | SOCKS_UNIX));
    std::vector<size_t> order(dumps.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return cost_rank(dumps[a]) < cost_rank(dumps[b]); });
    // One job per dump, and a last one for the other tables.
    const size_t jobs = dumps.size() + ((parts & SOCKS_OTHER) ? 1 : 0);
    std::vector<SockRecords> found(dumps.size());
    std::vector<char> ok(dumps.size(), 0);
    size_t inet_dumps = 0;
    for (const DiagDump& d : dumps) inet_dumps += part_of(d) == SOCKS_INET;
    std::atomic<size_t> inet_left{inet_dumps};
    ClaimCounter claims(jobs, 1);
    unsigned extra = jobs ? std::min<unsigned>(unsigned(jobs - 1), extra_reading_threads()) : 0;
    if (sockets_given)
        extra = std::min<unsigned>(extra, sockets.empty() ? 0 : unsigned(sockets.size() - 1));
    run_workers(extra, [&](unsigned) {
        int nl = -1;
        size_t b, e;
        while (!stopping.load() && claims.claim(&b, &e)) {
            if (b == dumps.size()) {
                SockMap tables;
                proc_collect("/proc/self/net", SOCKS_OTHER, &tables);
                finish(SOCKS_OTHER, true, &tables);
                continue;
            }
            size_t i = order[b];
            if (nl < 0) nl = diag_socket();
            ok[i] = nl >= 0 && diag_dump(nl, dumps[i], &found[i], &stopping);
            if (part_of(dumps[i]) == SOCKS_UNIX) {
                SockMap records = map_of(&found[i], 1);
                finish(SOCKS_UNIX, ok[i], &records);
            } else if (inet_left.fetch_sub(1) == 1) {
                // The last Internet dump merges them all, in their order: a
                // later dump's record of an inode takes the earlier's place.
                // Only the Internet dumps' results are read: the counter
                // orders each of them before this, while a UNIX-domain dump
                // may still be writing its own.
                std::vector<bool> answered(dumps.size(), false);
                for (size_t k = 0; k < dumps.size(); ++k)
                    if (part_of(dumps[k]) == SOCKS_INET) answered[k] = ok[k] != 0;
                bool inet_ok = (diag_answered(dumps, answered) & SOCKS_INET) != 0;
                // diag_dumps() puts the Internet dumps first.
                SockMap merged = map_of(found.data(), inet_dumps);
                finish(SOCKS_INET, inet_ok, &merged);
            }
        }
        if (nl >= 0) close(nl);
    });
    // Given up: the parts not read are done, without records.
    SockMap none;
    for (int part : {SOCKS_INET, SOCKS_UNIX, SOCKS_OTHER}) {
        std::unique_lock<std::mutex> lk(mu);
        bool open = !(done & part);
        lk.unlock();
        if (open) finish(part, false, &none);
    }
}

SocketDumpsAhead::SocketDumpsAhead(int parts, std::vector<int> diag_sockets)
    : SocketDumpsAhead(parts & (SOCKS_INET | SOCKS_UNIX), &diag_sockets) {}

SocketDumpsAhead::SocketDumpsAhead(int parts) : SocketDumpsAhead(parts, nullptr) {}

SocketDumpsAhead::SocketDumpsAhead(int parts, std::vector<int>* diag_sockets)
    : st_(std::make_unique<State>()) {
    dumps_alive().push_back(this);
    State* st = st_.get();
    st->parts = parts;
    if (diag_sockets) {
        st->sockets_given = true;
        st->sockets.swap(*diag_sockets);
    }
    with_signals_blocked([st] {
        try {
            st->thread = std::thread([st] { st->run(); });
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> lk(st->mu);
            st->done = SOCKS_INET | SOCKS_UNIX | SOCKS_OTHER;  // nothing read ahead
        }
    });
}

SocketDumpsAhead::~SocketDumpsAhead() {
    stop();
    auto& all = dumps_alive();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void SocketDumpsAhead::stop() {
    cancel();
    if (st_->thread.joinable()) st_->thread.join();
    for (int fd : st_->sockets) close(fd);  // those no thread took
    st_->sockets.clear();
}

void SocketDumpsAhead::cancel() { st_->stopping = true; }

bool SocketDumpsAhead::ready(int part) const {
    std::lock_guard<std::mutex> lk(st_->mu);
    return (st_->done & st_->answered & part) == part;
}

bool SocketDumpsAhead::take(int part, SockMap* out) {
    std::unique_lock<std::mutex> lk(st_->mu);
    if (st_->taken & part) return false;
    st_->cv.wait(lk, [&] { return (st_->done & part) != 0; });
    st_->taken |= part;
    if (!(st_->answered & part)) return false;
    if (part == SOCKS_UNIX && st_->unix_raw_kept()) {
        unix_records(st_->unix_raw, nullptr, out);
        st_->unix_raw = std::string();
        return true;
    }
    SockMap& from = part == SOCKS_INET   ? st_->inet
                    : part == SOCKS_UNIX ? st_->unix_socks
                                         : st_->other;
    out->swap(from);
    from = SockMap();
    return true;
}

bool SocketDumpsAhead::keeps_unix_raw() const { return st_->unix_raw_kept(); }

bool SocketDumpsAhead::take_unix_raw(std::string* raw) {
    std::unique_lock<std::mutex> lk(st_->mu);
    if (!st_->unix_raw_kept() || (st_->taken & SOCKS_UNIX)) return false;
    st_->cv.wait(lk, [&] { return (st_->done & SOCKS_UNIX) != 0; });
    st_->taken |= SOCKS_UNIX;
    if (!(st_->answered & SOCKS_UNIX)) return false;
    raw->swap(st_->unix_raw);
    st_->unix_raw = std::string();
    return true;
}

void stop_socket_dumps() {
    for (SocketDumpsAhead* d : dumps_alive()) d->stop();
}

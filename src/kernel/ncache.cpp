// The local name cache: the kernel's (vnode, parent vnode, name) entries
// copied once per cycle into an open-addressing table keyed by vnode, with
// parent links, so that a vnode's path can be built up to its file system's
// root.
#include "kernel/ncache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "app/driver.h"
#include "app/settings.h"
#include "kernel/access.h"
#include "kernel/file.h"
#include "kernel/mount.h"
#include "records/records.h"
#include "sys/guarded.h"

l_nch* Ncache = nullptr;
l_nch** Nchash = nullptr;
int Mch = 0;

namespace {

uint32_t* khp = nullptr;    // the kernel's bucket heads
size_t khpl = 0;            // their size in bytes
l_nch* lc = nullptr;        // the entry being built, reused when one is skipped
size_t lcl = 0;             // its allocated size
kern::KAddr* nc = nullptr;  // vnodes known to be file-system roots
int nca = 0;
int ncn = 0;

constexpr size_t NCH_HEADER = offsetof(l_nch, name);

int ncache_hash(kern::KAddr vnode) {
    // Arithmetic shift of the signed address; the product wraps as the
    // 32-bit signed product would.
    int32_t shifted = static_cast<int32_t>(vnode) >> 2;
    return static_cast<int>((static_cast<uint32_t>(shifted) * 31415u) & static_cast<uint32_t>(Mch));
}

void release_local_cache() {
    while (Ncache) {
        l_nch* next = Ncache->next;
        std::free(Ncache);
        Ncache = next;
    }
    std::free(Nchash);
    Nchash = nullptr;
    Mch = 0;
}

// Makes lc hold at least `size` bytes.
void size_lc(size_t size) {
    if (lc && lcl >= size) return;
    auto* p = static_cast<l_nch*>(std::realloc(lc, size));
    if (!p) {
        std::fprintf(stderr, "%s: can't allocate %d local name cache bytes\n", Pn,
                     static_cast<int>(size));
        Exit(1);
    }
    lc = p;
    lcl = size;
}

// Copies one kernel entry at `addr` into a new local entry (not yet on
// Ncache); null when the entry is not kept.
l_nch* copy_entry(kern::KAddr addr, const kern::namecache& e) {
    if (!e.nc_vp || !e.nc_nlen) return nullptr;
    int len = e.nc_nlen;
    size_lc(static_cast<size_t>(len) + NCH_HEADER + 1);
    if ((len == 1 && e.nc_name[0] == '.') ||
        (len == 2 && e.nc_name[0] == '.' && e.nc_name[1] == '.'))
        return nullptr;
    if (len <= static_cast<int>(kern::NC_NAME_INLINE)) {
        std::memcpy(lc->name, e.nc_name, len);
    } else {
        std::memcpy(lc->name, e.nc_name, kern::NC_NAME_INLINE);
        kern::KAddr rest = addr + kern::NC_NAME_OFFSET + kern::NC_NAME_INLINE;
        if (kread(rest, lc->name + kern::NC_NAME_INLINE, len - kern::NC_NAME_INLINE))
            return nullptr;
    }
    lc->name[len] = '\0';
    lc->vnode = e.nc_vp;
    lc->parent_vnode = e.nc_dvp;
    lc->parent = nullptr;
    lc->name_length = len;
    lc->next = nullptr;
    l_nch* kept = lc;
    lc = nullptr;
    lcl = 0;
    return kept;
}

// What the load learns of one kernel entry address that a chain reaches
// within the chain limit.
struct ChainNode {
    uint64_t depth;        // the first position at which any chain reaches it
    uint32_t bucket;       // the last bucket whose chain reaches it there
    kern::KAddr next = 0;  // its chain link
    bool readable = false;
    bool on_path = false;  // being counted (a loop when met again)
    uint64_t rest = 0;     // entries from it to its chain's end, at most limit + 1; 0: not yet
};

// Reads the kernel's chains; returns the number of entries kept.
//
// Each bucket follows its own chain, counting its entries, to a null link,
// an entry that cannot be read, or the chain limit, ten times the bucket
// count, where it warns that the chain is too long. Chains may share their
// tails, and a damaged cache may cross-link them or loop anywhere, so
// following every bucket's chain one after the other could cost the bucket
// count times the limit in reads. The same result is had with each entry
// read once: a walk of all chains at once, a position at a time, finds the
// first position at which some chain reaches each entry (an entry is kept
// when that is within the limit), and each chain's length is then counted
// from its entries' lengths to the end, a loop counting as past the limit.
// Entries are put on Ncache by bucket and then position, the order in
// which chains that share no entry are copied one after the other.
int read_chains(uint32_t buckets) {
    const uint64_t limit = 10ull * buckets;
    const uint64_t past_limit = limit + 1;
    std::unordered_map<kern::KAddr, ChainNode> nodes;

    // The entries at the current position of some chain, with the last
    // bucket that reaches each there.
    std::vector<kern::KAddr> level;
    auto reach = [&](kern::KAddr addr, uint64_t depth, uint32_t bucket,
                     std::vector<kern::KAddr>* into) {
        auto [it, fresh] = nodes.try_emplace(addr, ChainNode{depth, bucket});
        if (fresh)
            into->push_back(addr);
        else if (it->second.depth == depth && it->second.bucket < bucket)
            it->second.bucket = bucket;
    };
    for (uint32_t b = 0; b < buckets; b++)
        if (khp[b]) reach(khp[b], 1, b, &level);

    struct Kept {
        uint32_t bucket;
        uint64_t depth;
        l_nch* entry;
    };
    std::vector<Kept> kept;
    for (uint64_t depth = 1; !level.empty() && depth <= limit; depth++) {
        std::vector<kern::KAddr> following;
        for (kern::KAddr addr : level) {
            kern::namecache e;
            if (kread(addr, &e, sizeof(e))) continue;
            ChainNode& n = nodes.at(addr);
            n.readable = true;
            n.next = e.nc_hash_next;
            if (l_nch* entry = copy_entry(addr, e)) kept.push_back({n.bucket, depth, entry});
            // What lies past the limit stays out of the table.
            if (n.next && depth < limit) reach(n.next, depth + 1, n.bucket, &following);
        }
        level.swap(following);
    }

    // Each chain's length: the entries from its head to its end, counted
    // once for all chains through an entry. An entry first reached past the
    // limit is not in the table: any chain through it is too long.
    std::vector<kern::KAddr> path;
    auto length_from = [&](kern::KAddr head) {
        uint64_t rest = 0;
        for (kern::KAddr at = head;;) {
            auto it = nodes.find(at);
            if (it == nodes.end() || it->second.on_path) {
                rest = past_limit;
                break;
            }
            ChainNode& n = it->second;
            if (n.rest) {
                rest = n.rest;
                break;
            }
            n.on_path = true;
            path.push_back(at);
            if (!n.readable || !n.next) break;
            at = n.next;
        }
        while (!path.empty()) {
            ChainNode& n = nodes.at(path.back());
            path.pop_back();
            rest = std::min(past_limit, rest + 1);
            n.rest = rest;
            n.on_path = false;
        }
        return rest;
    };
    for (uint32_t b = 0; b < buckets; b++)
        if (khp[b] && length_from(khp[b]) > limit && !Fwarn)
            std::fprintf(stderr, "%s: WARNING: name cache hash chain too long\n", Pn);

    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        return a.bucket != b.bucket ? a.bucket < b.bucket : a.depth < b.depth;
    });
    for (const Kept& k : kept) {
        k.entry->next = Ncache;
        Ncache = k.entry;
    }
    return static_cast<int>(kept.size());
}

void build_table(int n) {
    int p = 1;
    while (p < n) p <<= 1;
    Mch = 2 * p - 1;
    int slots = 2 * p + n;
    Nchash = static_cast<l_nch**>(std::calloc(static_cast<size_t>(slots), sizeof(l_nch*)));
    if (!Nchash) {
        if (!Fwarn)
            std::fprintf(stderr, "%s: no space for %d local name cache hash pointers\n", Pn, slots);
        Exit(1);
    }
    for (l_nch* e = Ncache; e; e = e->next) {
        int h = ncache_hash(e->vnode);
        for (; Nchash[h]; h++) {
            l_nch* o = Nchash[h];
            if (o->vnode == e->vnode && o->name_length == e->name_length &&
                std::memcmp(o->name, e->name, e->name_length) == 0) {
                e->parent_vnode = 0;  // a duplicate: kept on the list, not hashed
                break;
            }
        }
        if (!Nchash[h]) Nchash[h] = e;
    }
    for (l_nch* e = Ncache; e; e = e->next)
        if (e->parent_vnode) e->parent = ncache_addr(e->parent_vnode);
}

int in_root_table(kern::KAddr vnode) {
    for (int i = 0; i < ncn; i++)
        if (nc[i] == vnode) return 1;
    return 0;
}

void add_root(kern::KAddr vnode) {
    if (ncn >= nca) {
        auto* p = static_cast<kern::KAddr*>(std::realloc(nc, sizeof(kern::KAddr) * (nca + 10)));
        if (!p) {
            std::fprintf(stderr, "%s: no space for root node table\n", Pn);
            Exit(1);
        }
        nc = p;
        nca += 10;
    }
    nc[ncn++] = vnode;
}

// The mount record of Lf's mount directory, with its path and inode set.
const mounts* mount_of_lf() {
    for (const mounts* m = readmnt(); m; m = m->next)
        if (m->mount_point && m->inode && std::strcmp(m->mount_point, Lf->mount_dir) == 0) return m;
    return nullptr;
}

// The fallback root test: the mount point joined with `path` is Lf's inode.
int root_by_stat(const char* path) {
    if (!Lf || Lf->node_kind != NODE_INODE || !Lf->inode || !Lf->mount_dir || !*Lf->mount_dir)
        return 0;
    size_t ml = std::strlen(Lf->mount_dir), pl = std::strlen(path);
    if (ml + pl + 2 > KMAXPATHLEN) return 0;
    if (!mount_of_lf()) return 0;
    char joined[KMAXPATHLEN + 1];
    std::snprintf(joined, sizeof(joined), "%s%s%s", Lf->mount_dir,
                  Lf->mount_dir[ml - 1] == '/' ? "" : "/", path);
    struct stat sb;
    return statsafely(joined, &sb) == 0 && static_cast<uint32_t>(sb.st_ino) == Lf->inode;
}

}  // namespace

void ncache_load() {
    if (!Fncache) return;
    release_local_cache();

    kern::KAddr size_addr = 0;
    uint32_t buckets = 0;
    get_Nl_value("ncsize", nullptr, &size_addr);
    if (!size_addr || kread(size_addr, &buckets, kern::KWORD)) {
        if (!Fwarn)
            std::fprintf(stderr, "%s: WARNING: can't read name cache hash size: %s\n", Pn,
                         print_kptr(size_addr, nullptr, 0));
        return;
    }
    if (!buckets) {
        if (!Fwarn)
            std::fprintf(stderr, "%s: WARNING: name cache hash size length error: %#lx\n", Pn, 0ul);
        return;
    }
    kern::KAddr table_addr = 0, table = 0;
    get_Nl_value("ncache", nullptr, &table_addr);
    if (!table_addr || kread(table_addr, &table, kern::KWORD) || !table) {
        if (!Fwarn) {
            char abuf[32];
            std::fprintf(stderr, "%s: WARNING: unusable name cache hash pointer: (%s)=%s\n", Pn,
                         print_kptr(table_addr, abuf, sizeof(abuf)), print_kptr(table, nullptr, 0));
        }
        return;
    }

    // The bucket count comes from kernel memory: the copy of the heads
    // grows only as far as they are really there.
    size_t bytes = static_cast<size_t>(buckets) * kern::KWORD;
    void* heads = khp;
    int copied = kread_table(table, bytes, &heads, &khpl);
    khp = static_cast<uint32_t*>(heads);
    if (copied == 2) {
        std::fprintf(stderr, "%s: can't allocate %lu bytes for name cache hash table\n", Pn,
                     static_cast<unsigned long>(bytes));
        Exit(1);
    }
    if (copied) {
        std::fprintf(stderr, "%s: can't read name cache hash pointers from: %s\n", Pn,
                     print_kptr(table, nullptr, 0));
        return;
    }

    int n = 0;
    try {
        n = read_chains(buckets);
    } catch (const std::bad_alloc&) {
        // The chains' bookkeeping grows with the entries a damaged cache
        // links, whatever their number.
        std::fprintf(stderr, "%s: no space to follow the name cache hash chains\n", Pn);
        Exit(1);
    }
    if (!RptTm) {
        std::free(khp);
        khp = nullptr;
        khpl = 0;
    }
    if (n == 0) {
        if (!Fwarn) std::fprintf(stderr, "%s: WARNING: unusable name cache size: %d\n", Pn, 0);
        return;
    }
    build_table(n);
}

l_nch* ncache_addr(kern::KAddr vnode) {
    if (!Nchash) return nullptr;
    for (int h = ncache_hash(vnode); Nchash[h]; h++)
        if (Nchash[h]->vnode == vnode) return Nchash[h];
    return nullptr;
}

char* ncache_lookup(char* buffer, int length, int* full) {
    buffer[0] = '\0';
    *full = 0;
    l_nch* e = Nchash ? ncache_addr(Lf->node_addr) : nullptr;
    if (e) {
        if (e->name_length > length - 1) return nullptr;
        char* cp = buffer + length - e->name_length - 1;
        std::memcpy(cp, e->name, static_cast<size_t>(e->name_length) + 1);
        int room = length - e->name_length - 1;
        // Each step uses at least two bytes of the room, so even a damaged
        // cache whose parent links loop ends here.
        while (e->parent) {
            e = e->parent;
            if (e->name_length + 1 > room) return cp;
            cp -= e->name_length + 1;
            std::memcpy(cp, e->name, e->name_length);
            cp[e->name_length] = '/';
            room -= e->name_length + 1;
        }
        if (ncache_isroot(e->parent_vnode, cp)) *full = 1;
        return cp;
    }
    if (Lf->mount_dir && Lf->dev_known && Lf->node_kind == NODE_INODE &&
        mount_point_is(Lf->mount_dir, Lf->dev, Lf->inode))
        return buffer;
    return nullptr;
}

int ncache_isroot(kern::KAddr vnode, const char* path) {
    if (!vnode) return 0;
    if (in_root_table(vnode)) return 1;
    kern::vnode v;
    int root = 0;
    if (kread(vnode, &v, sizeof(v)) == 0 && v.v_type == kern::VDIR && (v.v_flag & kern::VROOT))
        root = 1;
    else
        root = root_by_stat(path);
    if (root) add_root(vnode);
    return root;
}

/*
 * Walks the graph of kernel objects that starts at the process table and the name cache, and
 * copies the bytes it reads into an image at their own addresses. snapshot_source() seeds a Walker
 * with the processes. Pointers to follow go through want(), which queues an (address, kind) pair
 * the first time it is met, and run() pops pairs until none is left or a limit is hit. visit()
 * copies one object and queues what it points at. Copying goes through copy_some(), which keeps
 * the limits and counts. The name cache is walked after the first run(), and a second run() drains
 * the vnodes it adds.
 */
#include "platform/image/snapshot.h"

#include <algorithm>
#include <unordered_set>

using kern::KAddr;

namespace {

// What an address is followed as: the same address may be reached as two
// kinds of object in a damaged source, and each is copied once.
enum class Kind : uint8_t {
    Proc,
    Filedesc,
    Ofiles,
    Ofileflags,
    File,
    Vnode,
    Inode,
    Specinfo,
    Lockf,
    Nfsnode,
    Mfsnode,
    Pfsnode,
    Isonode,
    Nullnode,
    Fdescnode,
    Mount,
    Vmspace,
    MapEntry,
    VmObject,
    Socket,
    Protosw,
    Domain,
    Inpcb,
    Tcpcb,
    Unpcb,
    SockaddrUn,
    Pipe,
    Kqueue,
    Namecache,
    // Word marks the word behind a named symbol and Bytes the table of name cache heads. Neither
    // is queued: they exist so that seen_ can tell whether the address was already copied in that
    // role.
    Word,
    Bytes
};

class Walker {
public:
    Walker(KernelSource& src, ImageBuilder& out, SnapshotStats& stats, const SnapshotLimits& lim)
        : src_(src), out_(out), stats_(stats), lim_(lim) {}

    // Only queues the three pointers; nothing is read until run(). Null pointers drop out in
    // first(), so an entry without a descriptor table or address space needs no check here.
    void process(const kern::kinfo_proc& p) {
        want(p.p_paddr, Kind::Proc);
        want(p.p_fd, Kind::Filedesc);
        want(p.p_vmspace, Kind::Vmspace);
    }

    // Copies the symbol's word; returns it through *word when readable.
    bool symbol_word(KAddr addr, uint32_t* word) {
        if (!addr) return false;
        // An address already copied as a Word, such as one that two symbol names share, is read
        // again for its value but not placed or counted twice.
        if (first(addr, Kind::Word)) return copy(addr, word, kern::KWORD);
        return src_.read(addr, word, kern::KWORD) == kern::KWORD;
    }

    // Copies the table of heads and then each chain inline, queueing the vnodes that the entries
    // name. The caller must call run() afterwards, or those vnodes are never copied.
    void name_cache(uint32_t buckets, KAddr table) {
        if (!table || !buckets) return;
        // The count comes from the source and sizes the allocation below, so it is cut first. With
        // the default limit, a count of 0xffffffff becomes 4194304 heads, or 16 MiB.
        if (buckets > lim_.max_buckets) {
            buckets = lim_.max_buckets;
            stats_.truncated = true;
        }
        std::vector<KAddr> heads(buckets);
        if (!first(table, Kind::Bytes)) return;
        size_t got = copy_some(table, heads.data(), heads.size() * sizeof(KAddr));
        // A short read keeps whole pointers only: if 6 of 8 bytes were readable, one head remains
        // and the cut one is dropped.
        heads.resize(got / sizeof(KAddr));
        for (KAddr head : heads) {
            uint32_t n = 0;
            // first() ends a chain that loops or runs into an entry already copied, and max_chain
            // bounds one that does neither. An unreadable entry ends its own bucket, and the next
            // bucket is still walked.
            for (KAddr e = head; e && n < lim_.max_chain && first(e, Kind::Namecache); ++n) {
                kern::namecache nc;
                if (!fetch(e, &nc)) break;
                want(nc.nc_vp, Kind::Vnode);
                want(nc.nc_dvp, Kind::Vnode);
                // The inline name ends at offset 34 + 16 = 50, so a 20-byte name has 4 more bytes
                // from e + 50. The length is a single byte, so the rest is at most 255 - 16 = 239
                // bytes and fits the buffer. The buffer itself is not used: the copy matters for
                // what it places in the image.
                if (nc.nc_nlen > kern::NC_NAME_INLINE) {
                    char rest[256];
                    copy(e + kern::NC_NAME_OFFSET + kern::NC_NAME_INLINE, rest,
                         nc.nc_nlen - kern::NC_NAME_INLINE);
                }
                e = nc.nc_hash_next;
            }
        }
    }

    // Takes the newest pair first, so the walk goes depth first. It may be called again after more
    // pairs are queued. Once a limit is hit it stops with pairs still waiting, and later calls do
    // nothing.
    void run() {
        while (!todo_.empty() && !exhausted_) {
            auto [addr, kind] = todo_.back();
            todo_.pop_back();
            visit(addr, kind);
        }
    }

private:
    // The kind fills the low 8 bits below the 32-bit address, so two kinds at one address never
    // collide: address 0x1000 as Filedesc, whose value is 1, gives 0x100001. The kind must stay
    // one byte wide for this to hold.
    static uint64_t key(KAddr addr, Kind kind) { return uint64_t(addr) << 8 | uint8_t(kind); }
    // True the first time a non-null (address, kind) is met.
    bool first(KAddr addr, Kind kind) { return addr && seen_.insert(key(addr, kind)).second; }
    void want(KAddr addr, Kind kind) {
        if (first(addr, kind)) todo_.emplace_back(addr, kind);
    }

    // Copies what is readable of `len` bytes at `addr` into the image and
    // `buf`; returns the count read.
    size_t copy_some(KAddr addr, void* buf, size_t len) {
        // The test uses the length asked for, before reading, so the byte total cannot pass
        // max_bytes even when the whole range is readable. One request that does not fit ends all
        // later copying, including smaller ones that would still fit.
        if (exhausted_ || stats_.objects >= lim_.max_objects ||
            stats_.bytes + len > lim_.max_bytes) {
            exhausted_ = stats_.truncated = true;
            return 0;
        }
        size_t got = src_.read(addr, buf, len);
        // The readable part is placed even when the read is short, so an object can be in the
        // image in part while copy() reports failure.
        if (got) out_.place(addr, buf, got);
        stats_.bytes += got;
        ++stats_.objects;
        if (got < len) ++stats_.holes;
        return got;
    }
    bool copy(KAddr addr, void* buf, size_t len) { return copy_some(addr, buf, len) == len; }
    // Reads a whole packed structure. On false, *obj may be filled in part or not at all, so
    // callers must not follow its pointers.
    template <class T>
    bool fetch(KAddr addr, T* obj) {
        return copy(addr, obj, sizeof *obj);
    }
    // An object needed for its contents: copied on the first meeting, read
    // again (not copied) on later ones.
    template <class T>
    bool look(KAddr addr, Kind kind, T* obj) {
        if (!addr) return false;
        // Protocol switches and domains are shared by many sockets. A plain fetch() would copy
        // them again for each socket, and a plain want() would not give the caller their contents.
        if (first(addr, kind)) return fetch(addr, obj);
        return src_.read(addr, obj, sizeof *obj) == sizeof *obj;
    }

    void visit(KAddr a, Kind kind) {
        switch (kind) {
            case Kind::Proc: {
                kern::kinfo_proc p;
                fetch(a, &p);
                break;
            }
            case Kind::Filedesc:
                filedesc(a);
                break;
            case Kind::File:
                file(a);
                break;
            case Kind::Vnode:
                vnode(a);
                break;
            case Kind::Inode: {
                kern::inode in;
                if (!fetch(a, &in)) break;
                want(in.i_dev, Kind::Specinfo);
                locks(in.i_lockf);
                break;
            }
            case Kind::Isonode: {
                kern::iso_node in;
                if (fetch(a, &in)) want(in.i_dev, Kind::Specinfo);
                break;
            }
            case Kind::Nullnode: {
                kern::null_node nn;
                if (fetch(a, &nn)) want(nn.null_lowervp, Kind::Vnode);
                break;
            }
            case Kind::Specinfo: {
                kern::specinfo o;
                fetch(a, &o);
                break;
            }
            case Kind::Nfsnode: {
                kern::nfsnode o;
                fetch(a, &o);
                break;
            }
            case Kind::Mfsnode: {
                kern::mfsnode o;
                fetch(a, &o);
                break;
            }
            case Kind::Pfsnode: {
                kern::pfsnode o;
                fetch(a, &o);
                break;
            }
            case Kind::Fdescnode: {
                kern::fdescnode o;
                fetch(a, &o);
                break;
            }
            case Kind::Mount: {
                kern::mount o;
                fetch(a, &o);
                break;
            }
            case Kind::Vmspace:
                vmspace(a);
                break;
            case Kind::VmObject: {
                kern::vm_object o;
                if (!fetch(a, &o)) break;
                // The handle is taken for a vnode only in a vnode-backed object. Shadow chains go
                // through the queue rather than a loop, so seen_ and the object and byte limits
                // bound them, not max_chain.
                if (o.type == kern::OBJT_VNODE) want(o.handle, Kind::Vnode);
                want(o.backing_object, Kind::VmObject);
                break;
            }
            case Kind::Socket:
                socket(a);
                break;
            case Kind::Inpcb: {
                kern::inpcb pcb;
                if (!fetch(a, &pcb)) break;
                want(pcb.inp_ppcb, Kind::Tcpcb);
                // This usually leads back to the socket that queued the block, where first() stops
                // it.
                want(pcb.inp_socket, Kind::Socket);
                break;
            }
            case Kind::Tcpcb: {
                kern::tcpcb o;
                fetch(a, &o);
                break;
            }
            case Kind::Unpcb: {
                kern::unpcb u;
                if (!fetch(a, &u)) break;
                want(u.unp_socket, Kind::Socket);
                want(u.unp_vnode, Kind::Vnode);
                want(u.unp_conn, Kind::Unpcb);
                want(u.unp_addr, Kind::SockaddrUn);
                break;
            }
            case Kind::SockaddrUn: {
                kern::sockaddr_un o;
                if (!fetch(a, &o)) break;
                // A longer path continues right after the address.
                size_t len = std::min<size_t>(o.sun_len, kern::SUN_LEN_MAX);
                // The length is already capped at 110 and the structure holds 106 bytes, so at
                // most 4 are left, the size of rest. A length of 108 copies 2 more bytes; 106 or
                // less copies none.
                if (len > sizeof(o)) {
                    char rest[kern::SUN_PATH_MORE];
                    copy(a + (KAddr)sizeof(o), rest, len - sizeof(o));
                }
                break;
            }
            case Kind::Pipe: {
                kern::pipe p;
                if (fetch(a, &p)) want(p.pipe_peer, Kind::Pipe);
                break;
            }
            case Kind::Kqueue: {
                kern::kqueue o;
                fetch(a, &o);
                break;
            }
            default:
                break;  // copied where they are met
        }
    }

    void filedesc(KAddr a) {
        kern::filedesc fd;
        if (!fetch(a, &fd)) return;
        want(fd.fd_cdir, Kind::Vnode);
        want(fd.fd_rdir, Kind::Vnode);
        want(fd.fd_jdir, Kind::Vnode);
        // A negative slot count is treated as zero, since converting it straight to unsigned would
        // give a huge one.
        uint32_t n = uint32_t(std::max<int32_t>(fd.fd_nfiles, 0));
        if (n > lim_.max_descriptors) {
            n = lim_.max_descriptors;
            stats_.truncated = true;
        }
        if (!n) return;
        // Tables shared by several descriptor structures are copied once. Files are queued only
        // for the whole pointers that were read, and empty slots drop out in want().
        if (first(fd.fd_ofiles, Kind::Ofiles)) {
            std::vector<KAddr> files(n);
            size_t got = copy_some(fd.fd_ofiles, files.data(), n * sizeof(KAddr));
            for (size_t i = 0; i < got / sizeof(KAddr); ++i) want(files[i], Kind::File);
        }
        if (first(fd.fd_ofileflags, Kind::Ofileflags)) {
            std::vector<uint8_t> flags(n);
            copy_some(fd.fd_ofileflags, flags.data(), n);
        }
    }

    // f_type decides what f_data points at. With a type not listed here the file structure is
    // copied but its data pointer is not followed.
    void file(KAddr a) {
        kern::file f;
        if (!fetch(a, &f)) return;
        switch (f.f_type) {
            case kern::DTYPE_VNODE:
            case kern::DTYPE_FIFO:
                want(f.f_data, Kind::Vnode);
                break;
            case kern::DTYPE_SOCKET:
                want(f.f_data, Kind::Socket);
                break;
            case kern::DTYPE_PIPE:
                want(f.f_data, Kind::Pipe);
                break;
            case kern::DTYPE_KQUEUE:
                want(f.f_data, Kind::Kqueue);
                break;
            default:
                break;
        }
    }

    // Two fields choose how to read two pointers: v_tag gives the kind of node behind v_data, and
    // v_type says whether v_un is a socket or a device record. For other types v_un is not
    // followed.
    void vnode(KAddr a) {
        kern::vnode v;
        if (!fetch(a, &v)) return;
        want(v.v_mount, Kind::Mount);
        switch (v.v_tag) {
            case kern::VT_UFS:
                want(v.v_data, Kind::Inode);
                break;
            case kern::VT_NFS:
                want(v.v_data, Kind::Nfsnode);
                break;
            case kern::VT_MFS:
                want(v.v_data, Kind::Mfsnode);
                break;
            case kern::VT_PROCFS:
                want(v.v_data, Kind::Pfsnode);
                break;
            case kern::VT_ISOFS:
                want(v.v_data, Kind::Isonode);
                break;
            case kern::VT_NULL:
                want(v.v_data, Kind::Nullnode);
                break;
            case kern::VT_FDESC:
                want(v.v_data, Kind::Fdescnode);
                break;
            default:
                break;
        }
        if (v.v_type == kern::VSOCK) want(v.v_un, Kind::Socket);
        if (v.v_type == kern::VCHR || v.v_type == kern::VBLK) want(v.v_un, Kind::Specinfo);
    }

    void locks(KAddr head) {
        uint32_t n = 0;
        // Locks are copied inline. A list LOCK1, LOCK2, LOCK1 ends after two copies, when first()
        // refuses the third step.
        for (KAddr l = head; l && n < lim_.max_chain && first(l, Kind::Lockf); ++n) {
            kern::lockf lf;
            if (!fetch(l, &lf)) return;
            l = lf.lf_next;
        }
    }

    void vmspace(KAddr a) {
        kern::vmspace vm;
        if (!fetch(a, &vm)) return;
        // The entries chain from the header's next link back to the header.
        uint32_t n = 0;
        // The header is the first member of the structure, so its address is a itself, and
        // reaching a again is the normal end. The other conditions stop damaged chains that never
        // come back.
        for (KAddr e = vm.vm_map_header.next;
             e && e != a && n < lim_.max_chain && first(e, Kind::MapEntry); ++n) {
            kern::vm_map_entry entry;
            if (!fetch(e, &entry)) return;
            // The object of a sub-map entry is another map, so reading it as a VmObject would copy
            // the wrong structure. The chain still goes on past such an entry.
            if (!(entry.eflags & kern::MAP_ENTRY_IS_SUB_MAP)) want(entry.object, Kind::VmObject);
            e = entry.next;
        }
    }

    // The socket does not say what its control block is; the address family does, and it is two
    // pointers away. The protocol switch and domain are therefore read at once, and if either
    // cannot be read the block is left out.
    void socket(KAddr a) {
        kern::socket so;
        if (!fetch(a, &so)) return;
        kern::protosw proto;
        kern::domain dom;
        if (!look(so.so_proto, Kind::Protosw, &proto)) return;
        if (!look(proto.pr_domain, Kind::Domain, &dom)) return;
        if (dom.dom_family == kern::KAF_INET || dom.dom_family == kern::KAF_INET6)
            want(so.so_pcb, Kind::Inpcb);
        else if (dom.dom_family == kern::KAF_UNIX)
            want(so.so_pcb, Kind::Unpcb);
    }

    KernelSource& src_;
    ImageBuilder& out_;
    SnapshotStats& stats_;
    const SnapshotLimits& lim_;
    bool exhausted_ = false;  // the object or byte limit is reached: copy no more
    // Keys of all pairs met, whether or not their copy succeeded, so an unreadable object is not
    // tried again through want().
    std::unordered_set<uint64_t> seen_;
    std::vector<std::pair<KAddr, Kind>> todo_;
};

}  // namespace

bool snapshot_source(KernelSource& src, const std::vector<std::string>& symbols, ImageBuilder* out,
                     SnapshotStats* stats, std::string* err, const SnapshotLimits& limits) {
    SnapshotStats local;
    SnapshotStats& st = stats ? *stats : local;
    // Counts from an earlier call are cleared even if this one fails. A caller that passes no
    // stats still gets working limits, because the walker counts in the local copy.
    st = SnapshotStats();
    std::vector<kern::kinfo_proc> procs;
    if (!src.processes(&procs)) {
        if (err) *err = src.error();
        return false;
    }
    Walker walker(src, *out, st, limits);
    for (const kern::kinfo_proc& p : procs) {
        // The table entry itself goes into the image here, while the walker queues the objects it
        // points at.
        out->process(p);
        walker.process(p);
    }
    st.processes = procs.size();
    // The processes' objects first: a source may build its name cache from
    // what has been read (the live one does), so the cache comes after.
    walker.run();

    KAddr size_addr = 0, table_addr = 0;
    uint32_t buckets = 0, table = 0;
    bool have_size = false, have_table = false;
    for (const std::string& name : symbols) {
        KAddr value = 0;
        // Names the source lacks are skipped and leave no trace in the image. Those found are
        // recorded even if the word at their address cannot be read.
        if (name.empty() || !src.symbol(name, &value)) continue;
        out->symbol(name, value);
        uint32_t word = 0;
        bool readable = walker.symbol_word(value, &word);
        if (name == NCACHE_SIZE_SYMBOL) {
            size_addr = value;
            have_size = readable;
            buckets = word;
        } else if (name == NCACHE_TABLE_SYMBOL) {
            table_addr = value;
            have_table = readable;
            table = word;
        }
    }
    // The walk waits until the loop is over because the two symbols may come in either order, and
    // both words must have been read.
    if (have_size && have_table && size_addr && table_addr) walker.name_cache(buckets, table);
    walker.run();
    return true;
}

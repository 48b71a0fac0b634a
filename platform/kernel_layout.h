// Kernel objects as the listing reads them: FreeBSD 4.9 i386 structures,
// reduced to the members the listing uses and placed at offsets this project
// fixes here once. Every object has the byte count that the listing passes to
// kread(); both sources (live and image) and every test build objects from
// these definitions.
//
// All fields are little-endian and fixed-width; kernel addresses are 32-bit
// (KAddr). Structures are byte-packed with explicit padding so that each
// member's offset is exactly the one documented beside it, and the size and
// the offsets are checked at compile time. Bytes that the listing does not
// read are reserved (zero in the live source).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kern {

using KAddr = uint32_t;  // a kernel address
using KDev = uint32_t;   // a device number: major = bits 8-15, minor = the rest

#pragma pack(push, 1)

// ---- process table ---------------------------------------------------------

// Process status values of kinfo_proc::p_stat.
constexpr uint8_t SIDL = 1, SRUN = 2, SSLEEP = 3, SSTOP = 4, SZOMB = 5;
constexpr size_t COMMLEN = 16;

// One process of kvm_getprocs(): 1064 bytes.
struct kinfo_proc {
    KAddr p_paddr;             //  0 kernel address of the process itself
    KAddr p_fd;                //  4 its descriptor table (filedesc)
    KAddr p_vmspace;           //  8 its address space (vmspace)
    int32_t p_pid;             // 12
    int32_t p_ppid;            // 16
    int32_t p_pgid;            // 20 process group ID
    uint32_t p_ruid;           // 24 real user ID
    uint8_t p_stat;            // 28 status (SIDL ... SZOMB; 0 = empty slot)
    uint8_t pad0[3];           // 29
    char p_comm[COMMLEN + 1];  // 32 command name, NUL-terminated
    uint8_t pad1[3];           // 49
    uint32_t p_uid;            // 52 effective user ID
    uint8_t reserved[1008];    // 56
};

// Descriptor table of a process: 60 bytes.
struct filedesc {
    KAddr fd_ofiles;       //  0 array of fd_nfiles file pointers
    KAddr fd_ofileflags;   //  4 array of fd_nfiles per-descriptor flag bytes
    KAddr fd_cdir;         //  8 current directory vnode
    KAddr fd_rdir;         // 12 root directory vnode
    KAddr fd_jdir;         // 16 jail root vnode
    int32_t fd_nfiles;     // 20 number of descriptor slots
    int32_t fd_lastfile;   // 24 highest descriptor in use
    int32_t fd_freefile;   // 28
    uint16_t fd_cmask;     // 32
    int16_t fd_refcnt;     // 34 reference count
    uint8_t reserved[24];  // 36
};

// Per-descriptor flag bits (fd_ofileflags bytes).
constexpr uint8_t UF_EXCLOSE = 0x01, UF_MAPPED = 0x02;

// Address space of a process: 192 bytes. The map's header entry is embedded;
// its next pointer starts the chain of map entries, which ends back at the
// header's own address.
struct vm_map_entry {
    KAddr prev;            //  0
    KAddr next;            //  4 next entry
    uint32_t start;        //  8
    uint32_t end;          // 12
    KAddr object;          // 16 memory object (vm_object) or sub-map
    uint32_t offset;       // 20
    uint32_t eflags;       // 24 entry flags
    uint8_t reserved[20];  // 28
};
constexpr uint32_t MAP_ENTRY_IS_SUB_MAP = 2;

struct vmspace {
    vm_map_entry vm_map_header;  //   0 the map's header entry (48 bytes)
    int32_t vm_map_nentries;     //  48 count of map entries
    uint8_t pad0[48];            //  52
    int32_t vm_tsize;            // 100 text size in pages
    int32_t vm_dsize;            // 104 data size in pages
    int32_t vm_ssize;            // 108 stack size in pages
    uint8_t reserved[80];        // 112
};

// Memory object: 92 bytes.
constexpr uint8_t OBJT_DEFAULT = 0, OBJT_SWAP = 1, OBJT_VNODE = 2, OBJT_DEVICE = 3;
struct vm_object {
    uint8_t type;          // 0 object type (OBJT_*)
    uint8_t pad0[3];       // 1
    KAddr backing_object;  // 4 the object this one shadows
    KAddr handle;          // 8 the vnode of a vnode-backed object
    uint8_t reserved[80];  // 12
};

// ---- file structures ---------------------------------------------------------

constexpr int16_t DTYPE_VNODE = 1, DTYPE_SOCKET = 2, DTYPE_PIPE = 3, DTYPE_FIFO = 4,
                  DTYPE_KQUEUE = 5;

// File structure: 56 bytes.
struct file {
    uint32_t f_flag;       //  0 flags (KFREAD, KFWRITE, ...)
    int16_t f_type;        //  4 descriptor type (DTYPE_*)
    uint8_t pad0[2];       //  6
    KAddr f_ops;           //  8 operations vector
    int32_t f_count;       // 12 reference count
    KAddr f_data;          // 16 vnode, socket, pipe or kqueue
    uint8_t pad1[4];       // 20
    uint64_t f_offset;     // 24 file offset
    uint8_t reserved[24];  // 32
};

// File flag bits of file::f_flag (prefixed K so as not to meet the C
// library's fcntl macros of the same names).
constexpr uint32_t KFREAD = 0x0001, KFWRITE = 0x0002, KFNONBLOCK = 0x0004, KFAPPEND = 0x0008,
                   KFSHLOCK = 0x0010, KFEXLOCK = 0x0020, KFASYNC = 0x0040, KFFSYNC = 0x0080,
                   KFNOFOLLOW = 0x0100, KFHASLOCK = 0x4000, KFMARK = 0x1000, KFDEFER = 0x2000,
                   KFDIRECT = 0x00010000;

// ---- vnodes and file-system nodes ----------------------------------------------

// Vnode types (v_type).
enum : uint32_t { VNON = 0, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO, VBAD };
// File-system tags (v_tag).
enum : uint32_t {
    VT_NON = 0,
    VT_UFS,
    VT_NFS,
    VT_MFS,
    VT_PC,
    VT_LFS,
    VT_LOFS,
    VT_FDESC,
    VT_PORTAL,
    VT_NULL,
    VT_UMAP,
    VT_KERNFS,
    VT_PROCFS,
    VT_AFS,
    VT_ISOFS,
    VT_UNION,
    VT_MSDOSFS,
    VT_DEVFS,
    VT_TFS,
    VT_VFS,
    VT_CODA,
    VT_NTFS,
    VT_HPFS,
    VT_NWFS,
    VT_SMBFS,
    VT_UDF
};
constexpr uint8_t VROOT = 0x01;  // v_flag: root of its file system

// Vnode: 168 bytes.
struct vnode {
    uint8_t v_flag;         //  0 flag bits (VROOT)
    uint8_t pad0[3];        //  1
    int32_t v_usecount;     //  4
    KAddr v_mount;          //  8 mount structure
    uint32_t v_type;        // 12 vnode type (V*)
    uint32_t v_tag;         // 16 file-system tag (VT_*)
    KAddr v_data;           // 20 file-system node
    KAddr v_un;             // 24 socket of a VSOCK vnode, specinfo of a device
    uint8_t reserved[140];  // 28
};

// UFS inode: 256 bytes.
struct inode {
    KAddr i_dev;            //  0 device reference (specinfo)
    uint32_t i_number;      //  4 inode number
    KAddr i_lockf;          //  8 head of the byte-range lock list
    int16_t i_nlink;        // 12 link count
    uint8_t pad0[2];        // 14
    uint64_t i_size;        // 16 size
    KDev i_rdev;            // 24 raw device number
    uint8_t reserved[228];  // 28
};

// Device record behind a device reference: 68 bytes.
struct specinfo {
    uint32_t si_flags;     // 0
    KDev si_udev;          // 4 the device number
    uint8_t reserved[60];  // 8
};

// Byte-range lock: 52 bytes.
// (Prefixed LF_ so as not to meet the C library's fcntl macros.)
constexpr int16_t LF_RDLCK = 1, LF_UNLCK = 2, LF_WRLCK = 3;
constexpr int16_t LF_WAIT = 0x010, LF_FLOCK = 0x020, LF_POSIX = 0x040;
struct lockf {
    int16_t lf_flags;      //  0 LF_POSIX (owner is a process) or LF_FLOCK (owner is a file)
    int16_t lf_type;       //  2 LF_RDLCK or LF_WRLCK
    int64_t lf_start;      //  4 first byte
    int64_t lf_end;        // 12 last byte; -1 = to the end of the file
    KAddr lf_id;           // 20 owner: a process or a file structure
    KAddr lf_inode;        // 24 the inode locked
    KAddr lf_next;         // 28 next lock on the list
    uint8_t reserved[20];  // 32
};

// NFS node: 332 bytes. The attribute copy's members the listing reads.
struct nfsnode {
    uint8_t pad0[16];       //  0
    uint32_t na_fsid;       // 16 file-system ID
    uint32_t na_fileid;     // 20 file ID
    uint64_t na_size;       // 24 size
    KDev na_rdev;           // 32 raw device
    int16_t na_nlink;       // 36 link count
    uint8_t reserved[294];  // 38
};

// MFS node: 44 bytes.
struct mfsnode {
    KAddr mfs_vnode;       // 0
    KAddr mfs_baseoff;     // 4 base address of the memory file system
    int32_t mfs_size;      // 8 its size
    uint8_t reserved[32];  // 12
};

// procfs node: 32 bytes.
enum : uint32_t {
    Proot = 0,
    Pcurproc,
    Pproc,
    Pfile,
    Pmem,
    Pregs,
    Pfpregs,
    Pdbregs,
    Pctl,
    Pstatus,
    Pnote,
    Pnotepg,
    Pmap,
    Ptype,
    Pcmdline,
    Prlimit
};
struct pfsnode {
    KAddr pfs_next;       //  0
    int32_t pfs_pid;      //  4 process ID
    uint32_t pfs_type;    //  8 node type (P*)
    uint32_t pfs_mode;    // 12
    uint32_t pfs_flags;   // 16
    uint32_t pfs_fileno;  // 20 file number
    uint8_t reserved[8];  // 24
};

// ISO 9660 node: 140 bytes.
struct iso_node {
    KAddr i_dev;            //  0 device reference (specinfo)
    uint32_t i_number;      //  4 inode number
    uint32_t i_size;        //  8 size
    int16_t i_nlink;        // 12 link count
    uint8_t reserved[126];  // 14
};

// Null (overlay) node: 52 bytes.
struct null_node {
    uint8_t pad0[8];       //  0 hash links
    KAddr null_lowervp;    //  8 the lower vnode it overlays
    KAddr null_vnode;      // 12 its own vnode
    uint8_t reserved[36];  // 16
};

// fdesc node: 24 bytes (only its readability is tested).
struct fdescnode {
    uint8_t reserved[24];
};

// Mount structure: 356 bytes. Holds a copy of the file-system statistics.
constexpr size_t MFSNAMELEN = 16;
constexpr size_t MNTNAMELEN = 116;
struct mount {
    uint8_t pad0[100];               //   0 list links, operations, ...
    int32_t f_fsid[2];               // 100 file-system ID
    char f_fstypename[MFSNAMELEN];   // 108 type name
    char f_mntonname[MNTNAMELEN];    // 124 mounted-on path
    char f_mntfromname[MNTNAMELEN];  // 240 mounted-from name
};

// One entry of the getmntinfo() mount list: 256 bytes.
constexpr size_t STATFS_NAMELEN = 110;
struct statfs {
    uint32_t f_flags;                    //   0 mount flags
    int32_t f_type;                      //   4 file-system type number (0: none)
    int32_t f_fsid[2];                   //   8 file-system ID
    uint32_t f_owner;                    //  16
    char f_fstypename[MFSNAMELEN];       //  20 type name
    char f_mntonname[STATFS_NAMELEN];    //  36 mounted-on path
    char f_mntfromname[STATFS_NAMELEN];  // 146 mounted-from name
};

// ---- sockets -----------------------------------------------------------------

constexpr int16_t SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_RAW = 3, SOCK_RDM = 4, SOCK_SEQPACKET = 5;
// Socket state bits (so_state).
constexpr int16_t SS_NOFDREF = 0x001, SS_ISCONNECTED = 0x002, SS_ISCONNECTING = 0x004,
                  SS_ISDISCONNECTING = 0x008, SS_CANTSENDMORE = 0x010, SS_CANTRCVMORE = 0x020,
                  SS_RCVATMARK = 0x040, SS_PRIV = 0x080, SS_NBIO = 0x100, SS_ASYNC = 0x200,
                  SS_ISCONFIRMING = 0x400;
// Address families (prefixed K: the kernel's numbers, not the C library's).
constexpr int KAF_UNSPEC = 0, KAF_UNIX = 1, KAF_INET = 2, KAF_ROUTE = 17, KAF_KEY = 30,
              KAF_INET6 = 28;

// Socket: 180 bytes.
struct socket {
    int16_t so_type;        //  0 socket type (SOCK_*)
    int16_t so_options;     //  2
    int16_t so_linger;      //  4
    int16_t so_state;       //  6 state bits (SS_*)
    KAddr so_pcb;           //  8 protocol control block
    KAddr so_proto;         // 12 protocol switch
    uint32_t so_rcv_cc;     // 16 receive buffer byte count
    uint32_t so_snd_cc;     // 20 send buffer byte count
    uint8_t reserved[156];  // 24
};

// Protocol switch: 52 bytes.
struct protosw {
    int16_t pr_type;       // 0 socket type
    uint8_t pad0[2];       // 2
    KAddr pr_domain;       // 4 domain
    int16_t pr_protocol;   // 8 protocol number
    uint8_t reserved[42];  // 10
};

// Domain: 44 bytes.
struct domain {
    int32_t dom_family;    // 0 address family
    KAddr dom_name;        // 4
    uint8_t reserved[36];  // 8
};

// Internet control block (IPv4 and IPv6 alike): 176 bytes. An IPv4 address
// sits in the last 4 bytes of its 16-byte field.
constexpr uint8_t INP_IPV4 = 0x1, INP_IPV6 = 0x2;
struct inpcb {
    uint8_t pad0[16];       //  0 list links
    uint16_t inp_fport;     // 16 foreign port, network byte order
    uint16_t inp_lport;     // 18 local port, network byte order
    uint8_t inp_faddr[16];  // 20 foreign address
    uint8_t inp_laddr[16];  // 36 local address
    KAddr inp_ppcb;         // 52 TCP control block
    KAddr inp_socket;       // 56 owning socket
    uint8_t inp_vflag;      // 60 INP_IPV4 / INP_IPV6
    uint8_t pad1[3];        // 61
    KAddr inp_vnet;         // 64 the network stack the socket is of; 0 the
                            //    one the listing runs in (and asks names of)
    uint8_t reserved[108];  // 68
};
using in6pcb = inpcb;

// TCP control block: 236 bytes.
struct tcpcb {
    uint8_t pad0[16];       //  0
    int32_t t_state;        // 16 connection state
    uint8_t reserved[216];  // 20
};

// UNIX-domain control block: 144 bytes.
struct unpcb {
    KAddr unp_socket;       //  0 owning socket
    KAddr unp_vnode;        //  4 bound vnode
    uint32_t unp_ino;       //  8
    KAddr unp_conn;         // 12 connected peer's control block
    uint8_t pad0[8];        // 16
    KAddr unp_addr;         // 24 bound address (sockaddr_un)
    uint8_t reserved[116];  // 28
};

// UNIX-domain address: 106 bytes. A path longer than sun_path (Linux allows
// 108 bytes) continues right after the object: sun_len counts the whole
// address, at most SUN_LEN_MAX.
constexpr size_t SUN_PATH_MORE = 4;
constexpr uint8_t SUN_LEN_MAX = 2 + 104 + SUN_PATH_MORE;
struct sockaddr_un {
    uint8_t sun_len;     // 0 length of the whole address
    uint8_t sun_family;  // 1 AF_UNIX
    char sun_path[104];  // 2 path bytes, not always NUL-terminated
};

// ---- pipes, kqueues ----------------------------------------------------------

// Pipe: 160 bytes.
struct pipe {
    uint32_t cnt;           //  0 bytes in the buffer
    uint32_t in;            //  4 in index
    uint32_t out;           //  8 out index
    uint32_t size;          // 12 buffer size
    KAddr pipe_peer;        // 16 the other end
    uint8_t reserved[140];  // 20
};

// kqueue: 192 bytes.
struct kqueue {
    uint8_t pad0[16];       //  0
    int32_t kq_count;       // 16 event count
    int32_t kq_state;       // 20 state bits
    uint8_t reserved[168];  // 24
};

// ---- name cache ----------------------------------------------------------------

// Name cache entry: 52 bytes. The first 16 bytes of the name are part of the
// read; a longer name continues right after them in kernel memory (at the
// entry's address + NC_NAME_OFFSET + 16).
constexpr size_t NC_NAME_OFFSET = 34;
constexpr size_t NC_NAME_INLINE = 16;
struct namecache {
    KAddr nc_hash_next;            //  0 hash-chain link
    KAddr nc_hash_prev;            //  4
    KAddr nc_src_next;             //  8
    KAddr nc_src_prev;             // 12
    KAddr nc_dst_next;             // 16
    KAddr nc_dst_prev;             // 20
    KAddr nc_dvp;                  // 24 parent directory vnode
    KAddr nc_vp;                   // 28 vnode
    uint8_t nc_flag;               // 32
    uint8_t nc_nlen;               // 33 name length
    char nc_name[NC_NAME_INLINE];  // 34 first bytes of the name
    uint8_t reserved[2];           // 50
};

#pragma pack(pop)

// Byte counts: those the listing passes to kread().
static_assert(sizeof(kinfo_proc) == 1064);
static_assert(sizeof(filedesc) == 60);
static_assert(sizeof(vmspace) == 192);
static_assert(sizeof(vm_map_entry) == 48);
static_assert(sizeof(vm_object) == 92);
static_assert(sizeof(file) == 56);
static_assert(sizeof(vnode) == 168);
static_assert(sizeof(inode) == 256);
static_assert(sizeof(specinfo) == 68);
static_assert(sizeof(lockf) == 52);
static_assert(sizeof(nfsnode) == 332);
static_assert(sizeof(mfsnode) == 44);
static_assert(sizeof(pfsnode) == 32);
static_assert(sizeof(iso_node) == 140);
static_assert(sizeof(null_node) == 52);
static_assert(sizeof(fdescnode) == 24);
static_assert(sizeof(mount) == 356);
static_assert(sizeof(statfs) == 256);
static_assert(sizeof(socket) == 180);
static_assert(sizeof(protosw) == 52);
static_assert(sizeof(domain) == 44);
static_assert(sizeof(inpcb) == 176);
static_assert(sizeof(tcpcb) == 236);
static_assert(sizeof(unpcb) == 144);
static_assert(sizeof(sockaddr_un) == 106);
static_assert(sizeof(pipe) == 160);
static_assert(sizeof(kqueue) == 192);
static_assert(sizeof(namecache) == 52);
static_assert(offsetof(namecache, nc_name) == NC_NAME_OFFSET);

// Offsets of the members, checked so that a careless edit cannot move them.
static_assert(offsetof(kinfo_proc, p_comm) == 32 && offsetof(kinfo_proc, p_uid) == 52);
static_assert(offsetof(vmspace, vm_tsize) == 100);
static_assert(offsetof(file, f_offset) == 24);
static_assert(offsetof(inode, i_rdev) == 24);
static_assert(offsetof(lockf, lf_next) == 28);
static_assert(offsetof(nfsnode, na_nlink) == 36);
static_assert(offsetof(mount, f_mntfromname) == 240);
static_assert(offsetof(statfs, f_mntfromname) == 146);
static_assert(offsetof(inpcb, inp_vflag) == 60 && offsetof(inpcb, inp_vnet) == 64);
static_assert(offsetof(unpcb, unp_addr) == 24);

// Sizes of the words the name cache code reads.
constexpr size_t KWORD = 4;  // name cache size, hash table pointer, bucket head

}  // namespace kern

// Process and open-file records: what the walker fills and the output prints.
#pragma once

#include <cstdint>

#include "platform/kernel_layout.h"

// Selection kinds: what the command line asks for (Selflags) and what a
// process or file matched (sel_kinds).
constexpr uint16_t SEL_BY_COMMAND = 0x001;
constexpr uint16_t SEL_BY_FD = 0x002;
constexpr uint16_t SEL_BY_NETADDR = 0x004;
constexpr uint16_t SEL_BY_INET = 0x008;
constexpr uint16_t SEL_BY_NFS = 0x010;
constexpr uint16_t SEL_BY_LINKS = 0x020;
constexpr uint16_t SEL_BY_NAME = 0x040;
constexpr uint16_t SEL_BY_PGID = 0x080;
constexpr uint16_t SEL_BY_PID = 0x100;
constexpr uint16_t SEL_BY_UID = 0x200;
constexpr uint16_t SEL_BY_UNIX = 0x400;
constexpr uint16_t SEL_ALL_KINDS = 0x75f;

// lproc::state bits.
constexpr uint16_t LP_SELECTED = 0x1;
constexpr uint16_t LP_HAS_FILES = 0x2;

// lfile::node_kind values.
constexpr uint8_t NODE_NONE = 0;
constexpr uint8_t NODE_INODE = 1;
constexpr uint8_t NODE_PROTO = 2;

// lfile::fs_values bits.
constexpr uint8_t FSV_FILE_ADDR = 1;
constexpr uint8_t FSV_FILE_COUNT = 2;
constexpr uint8_t FSV_FILE_FLAGS = 4;
constexpr uint8_t FSV_NODE_ID = 8;

// Node type codes (Ntype, lfile::node_type).
constexpr int N_REGLR = 0;
constexpr int N_BLK = 5;
constexpr int N_CHR = 9;
constexpr int N_FIFO = 14;
constexpr int N_NFS = 21;
constexpr int N_PROC = 26;

constexpr int AF_INET6_KERNEL = kern::KAF_INET6;  // 28

// One end of an Internet socket.
struct inaddr {
    int family;  // 0 = no address
    int port;
    uint8_t addr[16];  // IPv4 uses the first 4 bytes
};

// One open file of a process. A listing holds one per open file of every
// process it lists until it prints them, so the fields are ordered and
// sized to leave no holes.
struct lfile {
    char* dev_text;         // owned
    const char* mount_dir;  // not owned
    const char* mount_dev;  // not owned
    char* name;             // owned
    char* name_addition;    // owned
    lfile* next;
    uint64_t offset;
    uint64_t size;
    uint32_t dev;
    uint32_t rdev;
    uint32_t inode;
    int32_t nlink;
    kern::KAddr node_addr;
    kern::KAddr file_addr;
    int32_t file_count;
    uint32_t file_flags;
    uint32_t fd_flags;
    kern::KAddr node_id_addr;
    int tcp_state;
    uint32_t recv_queue;
    uint32_t send_queue;
    inaddr local;
    inaddr foreign;
    char fd_text[8];
    char proto[8];
    char type_text[8];
    uint16_t sel_kinds;
    char access;
    char lock;
    uint8_t node_kind;
    uint8_t fs_values;
    int8_t node_type;
    int8_t tcp_kind;
    uint8_t dev_known : 1;
    uint8_t nlink_known : 1;
    uint8_t offset_known : 1;
    uint8_t rdev_known : 1;
    uint8_t size_known : 1;
    uint8_t recv_queue_known : 1;
    uint8_t send_queue_known : 1;
    // An Internet socket of another network stack than the one the listing
    // runs in, whose portmapper names its ports.
    uint8_t other_stack : 1;
    // A descriptor number past 9999 shows only its last three digits in
    // fd_text ("*NNN"); its thousands are kept here, little-endian, so that
    // output for programs can give the whole number (fd_number).
    uint8_t fd_thousands[3];
};
static_assert(sizeof(lfile) == 200, "lfile fills the padding it had, no more");

struct lproc {
    char* command;  // owned
    uint16_t sel_kinds;
    uint16_t state;
    int pid;
    int pgid;
    int ppid;
    uint32_t uid;
    // The files the column listing shows, counted when they were measured
    // on the walk's way out of the process (0 until then).
    int32_t listed_files;
    lfile* files;
    // Once the walk has passed the process, its file records are kept in
    // this block instead (see packed.h), and `files` is empty except while
    // a printing pass has them unpacked.
    char* packed;  // owned
};

// The kernel's path length limit; Namech holds KMAXPATHLEN + 1 bytes.
constexpr int KMAXPATHLEN = 1024;

extern lproc* Lproc;
extern int Nlproc;
extern lproc* Lp;
extern lfile* Lf;
extern lfile* Plf;
extern char* Namech;
extern int Namechl;
extern int Ntype;

void alloc_lproc(int pid, int pgid, int ppid, uint32_t uid, const char* command, int state,
                 int sel_kinds);
void alloc_lfile(const char* fdname, int fdnum);
// A file record from the free list (or a new block of them), not filled
// in; null when memory runs out.
lfile* new_lfile();
// Gives `lf` the initial values every file record starts from.
void init_lfile(lfile* lf);
// The descriptor number of `lf`, or -1 when its FD text names another entry
// (cwd, rtd, txt, ...).
long long fd_number(const lfile* lf);
// Releases the texts that `lf` holds (device text, name, name addition)
// and empties them.
void release_file_texts(lfile* lf);
// Releases a file record that no process list holds (the spare one).
void free_lfile(lfile* lf);
void link_lfile();
void free_lproc(lproc* lp);
// Releases the file records on lp->files; the texts of unpacked records
// stay with the packed block they point into.
void free_lfiles(lproc* lp);
// Puts the records from `first` to `last` (a chain linked by `next`), whose
// texts are none of theirs to release, back for reuse at once.
void free_lfile_chain(lfile* first, lfile* last);
int comppid(const void* a, const void* b);
void enter_dev_ch(const char* text);
void enter_nm(const char* text);
void add_nma(const char* text, int len);
void ent_inaddr(const uint8_t* la, int lport, const uint8_t* fa, int fport, int family);
void alloc_fflbuf(char** buf, int* size, int len);

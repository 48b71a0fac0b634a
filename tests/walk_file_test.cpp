// File structure dispatch, pipes and kqueues, seen through whole listings
// of built kernel images.
#include <gtest/gtest.h>

#include "support/kernel_fixture.h"

using namespace kern;

// Each test lays out file structures and the objects they point to in a built kernel image, then
// compares the whole listing with literal text. A structure's position in s.proc.files is its
// descriptor number, so the order of insertion decides which expected row it produces. Fixed
// addresses are used wherever the listing prints an address. Good, null and unreadable objects
// stand side by side in one process, which shows that a bad descriptor costs only its own row and
// that the walk goes on to the next.
class WalkFile : public ImageListingTest {};

namespace {

// Places `obj` at `at`, an address the listing shows.
template <class T>
KAddr put_at(KernelFixture& s, KAddr at, const T& obj) {
    // Returning the address lets a placement be nested in the call that needs it, as in_root()
    // does with the vnode below.
    s.image.put(at, obj);
    return at;
}

}  // namespace

TEST_F(WalkFile, FileStructures) {
    KernelScene s;
    s.proc.comm = "files";
    // Without a current directory there is no cwd row, leaving only the numbered descriptors.
    s.proc.cwd = 0;
    KAddr v = s.in_root(put_at(s, 0x00c00000,
                               [&] {
                                   vnode vn{};
                                   vn.v_mount = s.root_mnt;
                                   vn.v_type = VREG;
                                   vn.v_tag = VT_UFS;
                                   vn.v_data = s.inode({.number = 5, .size = 42, .dev = 0x400});
                                   return vn;
                               }()),
                        "f");
    const KAddr ops = 0xc0300000;
    struct Case {
        uint32_t flags;
        int16_t type;
        KAddr data;
        // The share count, shown under FCT; with 0 the structure counts as unused, whatever its
        // other fields hold.
        int32_t count;
        KAddr ops;
    };
    // The first four cases differ only in flags and give the access letters blank, r, w and u;
    // KFNONBLOCK leaves the letter alone and shows only as NB under FILE-FLAG.
    const Case cases[] = {
        {0, DTYPE_VNODE, v, 1, ops},
        {KFREAD, DTYPE_VNODE, v, 1, ops},
        {KFWRITE, DTYPE_VNODE, v, 1, ops},
        {KFREAD | KFWRITE | KFNONBLOCK, DTYPE_VNODE, v, 1, ops},
        {KFREAD, DTYPE_VNODE, v, 0, ops},        // no longer in use
        {KFREAD, DTYPE_FIFO, v, 1, 0xc0301234},  // a type not decoded
        {KFREAD, 0, 0, 1, 0xc0305678},           // type 0 with operations
        {KFREAD, -1, 0, 1, 0xc0305678},          // a negative type
        {KFREAD, 0, 0, 1, 0},                    // nothing at all
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        // The 77 is the file offset, which stays out of both listings because these files have a
        // size to show. Addresses step by 0x40, so case 5 lies at 0x00b00140.
        s.proc.files.push_back(
            s.file(c.flags, c.type, c.data, 77, c.count, c.ops, 0x00b00000 + 0x40 * KAddr(i)));
    }
    // Inserted after the loop so that the addresses still follow the case index. Cases 4 to 8 move
    // up to descriptors 5 to 9: case 5, at 0x00b00140, is listed as descriptor 6.
    s.proc.files.insert(s.proc.files.begin() + 4, 0x00fff000);  // unreadable
    // The 16-bit type -1 is sign-extended and prints as 0xffffffff, while a zero type prints as a
    // bare 0.
    expect_listing(s.list(),
                   R"(COMMAND PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
files    10 root    0   VREG    4,0       42    5 /f
files    10 root    1r  VREG    4,0       42    5 /f
files    10 root    2w  VREG    4,0       42    5 /f
files    10 root    3u  VREG    4,0       42    5 /f
files    10 root    4                             can't read file struct from 0x00fff000
files    10 root    5                             no more information
files    10 root    6r                            0x00b00140 file struct, ty=0x4, op=0xc0301234
files    10 root    7r                            0x00b00180 file struct, ty=0, op=0xc0305678
files    10 root    8r                            0x00b001c0 file struct, ty=0xffffffff, op=0xc0305678
files    10 root    9r                            no more information
)");
    // The file-structure columns: address, share count, flags, node address.
    expect_listing(
        s.run({"+fcfgn"}),
        R"(COMMAND PID USER   FD   TYPE  FILE-ADDR FCT FILE-FLAG    NODE-ID DEVICE SIZE/OFF NODE NAME
files    10 root    0   VREG 0x00b00000   1           0x00c00000    4,0       42    5 /f
files    10 root    1r  VREG 0x00b00040   1         R 0x00c00000    4,0       42    5 /f
files    10 root    2w  VREG 0x00b00080   1         W 0x00c00000    4,0       42    5 /f
files    10 root    3u  VREG 0x00b000c0   1    R,W,NB 0x00c00000    4,0       42    5 /f
files    10 root    4                                                                 can't read file struct from 0x00fff000
files    10 root    5                                                                 no more information
files    10 root    6r       0x00b00140   1         R 0x00c00000                      0x00b00140 file struct, ty=0x4, op=0xc0301234
files    10 root    7r       0x00b00180   1         R 0x00000000                      0x00b00180 file struct, ty=0, op=0xc0305678
files    10 root    8r       0x00b001c0   1         R 0x00000000                      0x00b001c0 file struct, ty=0xffffffff, op=0xc0305678
files    10 root    9r       0x00b00200   1         R 0x00000000                      no more information
)");
}

TEST_F(WalkFile, Pipes) {
    KernelScene s;
    s.proc.comm = "pipes";
    s.proc.cwd = 0;
    auto pipe_at = [&](KAddr at, uint32_t cnt, uint32_t in, uint32_t out, uint32_t size,
                       KAddr peer) {
        // The qualifier keeps the structure apart from the POSIX function pipe().
        kern::pipe p{};
        p.cnt = cnt;
        p.in = in;
        p.out = out;
        p.size = size;
        p.pipe_peer = peer;
        s.image.put(at, p);
        return at;
    };
    // Both addresses are chosen first because each end names the other as its peer.
    const KAddr rd = 0x00a00000, wr = 0x00a00100;
    pipe_at(rd, 12, 12, 0, 16384, wr);
    pipe_at(wr, 0, 0, 0, 0, rd);
    const KAddr lone = pipe_at(0x00a00200, 0, 0, 0, 4096, 0);
    // With no peer the NAME text starts at the separator: ", cnt=5, in=7, out=2". Counters that
    // are zero are left out, as out is for the first pipe.
    const KAddr busy = pipe_at(0x00a00300, 5, 7, 2, 512, 0);
    // The fourth argument is the offset, 3 and 4 here, which only the -o listing shows, as 0t3 and
    // 0t4.
    s.proc.files = {
        s.file(KFREAD, DTYPE_PIPE, rd, 3), s.file(KFWRITE, DTYPE_PIPE, wr, 4),
        s.file(KFREAD, DTYPE_PIPE, lone),  s.file(KFREAD, DTYPE_PIPE, busy),
        s.file(KFREAD, DTYPE_PIPE, 0),     s.file(KFREAD, DTYPE_PIPE, 0x00fff000),
    };
    // Added once, since the two runs below list the same process.
    s.process(s.proc);

    // SIZE/OFF is the pipe's buffer size, not the bytes waiting: 16384 for the first pipe although
    // cnt is 12. A size of 0 is still printed.
    expect_listing(s.run({}),
                   R"(COMMAND PID USER   FD   TYPE   DEVICE SIZE/OFF NODE NAME
pipes    10 root    0r  PIPE 0xa00000    16384      ->0x00a00100, cnt=12, in=12
pipes    10 root    1w  PIPE 0xa00100        0      ->0x00a00000
pipes    10 root    2r  PIPE 0xa00200     4096      
pipes    10 root    3r  PIPE 0xa00300      512      , cnt=5, in=7, out=2
pipes    10 root    4r                              can't read DTYPE_PIPE pipe struct: 0x00000000
pipes    10 root    5r                              can't read DTYPE_PIPE pipe struct: 0x00fff000
)");
    expect_listing(s.run({"-o"}),
                   R"(COMMAND PID USER   FD   TYPE   DEVICE OFFSET NODE NAME
pipes    10 root    0r  PIPE 0xa00000    0t3      ->0x00a00100, cnt=12, in=12
pipes    10 root    1w  PIPE 0xa00100    0t4      ->0x00a00000
pipes    10 root    2r  PIPE 0xa00200    0t0      
pipes    10 root    3r  PIPE 0xa00300    0t0      , cnt=5, in=7, out=2
pipes    10 root    4r                            can't read DTYPE_PIPE pipe struct: 0x00000000
pipes    10 root    5r                            can't read DTYPE_PIPE pipe struct: 0x00fff000
)");
}

TEST_F(WalkFile, Kqueues) {
    KernelScene s;
    s.proc.comm = "kq";
    s.proc.cwd = 0;
    kern::kqueue kq{};
    kq.kq_count = 3;
    kq.kq_state = 0x12;
    KAddr k1 = put_at(s, 0x00d00000, kq);
    // Reusing kq does not disturb the first kqueue: its row must still show count=3 and
    // state=0x12.
    kq.kq_count = 0;
    kq.kq_state = 0;
    KAddr k2 = put_at(s, 0x00d00100, kq);
    s.proc.files = {
        s.file(KFREAD | KFWRITE, DTYPE_KQUEUE, k1),
        s.file(KFREAD | KFWRITE, DTYPE_KQUEUE, k2),
        s.file(KFREAD | KFWRITE, DTYPE_KQUEUE, 0x00fff000),
        s.file(KFREAD | KFWRITE, DTYPE_KQUEUE, 0),
    };
    // Unlike a pipe, a kqueue that cannot be read keeps its TYPE and its address under DEVICE, and
    // its NAME is empty instead of carrying a message.
    expect_listing(s.list(),
                   R"(COMMAND PID USER   FD     TYPE     DEVICE SIZE/OFF NODE NAME
kq       10 root    0u  KQUEUE 0x00d00000               count=3, state=0x12
kq       10 root    1u  KQUEUE 0x00d00100               count=0, state=0
kq       10 root    2u  KQUEUE 0x00fff000               
kq       10 root    3u  KQUEUE 0x00000000               
)");
}

// A descriptor table built from a plan (decided by the thread that read the
// answers) is the table built from the answers alone, byte for byte and
// address for address.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/live/fd_reads.h"
#include "platform/live/live_kernel.h"
#include "platform/live/process_objects.h"
#include "platform/live/sockets.h"

namespace {

FdReads answers(int fd, const std::string& link, uint32_t flags, int shares = -1) {
    FdReads r;
    r.fd = fd;
    r.link.ok = true;
    r.link.text = link;
    r.info.ok = true;
    r.parsed.flags = flags;
    r.parsed.pos = uint64_t(fd) * 100;
    r.shares = shares;
    return r;
}

FdReads file(int fd, const std::string& link, uint64_t ino, uint32_t nlink, uint32_t flags,
             int shares = -1) {
    FdReads r = answers(fd, link, flags, shares);
    r.stat.done = r.stat.ok = true;
    r.stat.attrs.known = true;
    r.stat.attrs.mode = S_IFREG | 0644;
    r.stat.attrs.dev = makedev(8, 1);
    r.stat.attrs.ino = ino;
    r.stat.attrs.size = 4096;
    r.stat.attrs.nlink = nlink;
    r.parsed.ino = ino;
    return r;
}

FdReads with_kind(FdReads r, LinkKind kind, uint64_t ino) {
    r.kind = kind;
    r.kind_ino = ino;
    return r;
}

struct Case {
    FdReads reads;
    FdPlan::Kind planned;  // what the plan makes of it
};

// The mount ID of the root directory's mount; -1 when unknown.
int root_mount_id() {
    struct statx sx {};
    if (statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return -1;
    return int(sx.stx_mnt_id);
}

// Every kind of descriptor a plan tells, and those it leaves to the answers.
std::vector<Case> cases() {
    const uint64_t NETNS = 4026531840;
    // On a mount that this process's mountinfo lists, by the fdinfo's
    // mount ID (which comes before the attributes' own).
    FdReads on_root = file(0, "/srv/data", 42, 1, O_RDONLY);
    on_root.parsed.mnt_id = root_mount_id();
    on_root.stat.mnt_id = 999999;
    // Two files statx could not tell about: fdinfo's inodes tell them apart.
    FdReads no_attrs = answers(13, "/srv/unstatted", O_RDONLY);
    no_attrs.stat.done = true;
    no_attrs.stat.err = EACCES;
    no_attrs.parsed.ino = 66;
    no_attrs.parsed.mnt_id = on_root.parsed.mnt_id;
    FdReads other_no_attrs = no_attrs;
    other_no_attrs.fd = 14;
    other_no_attrs.parsed.ino = 67;
    FdReads locked = file(10, "/srv/locked", 77, 1, O_RDWR);
    LinuxLock posix;
    posix.kind = LinuxLock::POSIX;
    posix.write = true;
    posix.start = 0;
    posix.end = 99;
    LinuxLock flock = posix;
    flock.kind = LinuxLock::FLOCK;
    locked.parsed.locks = {posix, flock};
    FdReads socket = with_kind(answers(4, "socket:[900001]", O_RDWR), LinkKind::SOCKET, 900001);
    socket.sock_netns = NETNS;
    FdReads epoll = answers(5, "anon_inode:[eventpoll]", O_RDONLY | O_CLOEXEC);
    epoll.parsed.epoll_targets = 3;
    FdReads unreadable;
    unreadable.fd = 6;
    unreadable.link.err = EACCES;
    FdReads closed = answers(7, "/srv/gone", O_RDONLY);
    closed.info = ReadAnswer{false, ENOENT, ""};
    FdReads not_statted = answers(8, "/srv/not-statted", O_RDONLY);
    not_statted.parsed.ino = 55;
    FdReads not_asked = file(11, "/srv/data", 42, 1, O_RDONLY, FdReads::NOT_ASKED);
    return {
        {on_root, FdPlan::FILE},
        {file(1, "/srv/data", 42, 1, O_RDONLY | O_CLOEXEC, 0), FdPlan::FILE},  // dup of 0
        {with_kind(answers(2, "pipe:[700]", O_RDONLY), LinkKind::PIPE, 700), FdPlan::PIPE},
        {with_kind(answers(3, "pipe:[700]", O_WRONLY | O_NONBLOCK), LinkKind::PIPE, 700),
         FdPlan::PIPE},
        {socket, FdPlan::SOCKET},
        {epoll, FdPlan::KQUEUE},
        {unreadable, FdPlan::ANSWERS},
        {closed, FdPlan::ANSWERS},
        {not_statted, FdPlan::ANSWERS},
        {file(9, "/srv/old (deleted)", 43, 0, O_WRONLY | O_APPEND), FdPlan::FILE},
        {locked, FdPlan::FILE},
        {not_asked, FdPlan::ANSWERS},
        {with_kind(answers(12, "socket:[900002]", O_RDWR), LinkKind::SOCKET, 900002),
         FdPlan::SOCKET},          // its namespace to be looked up
        {no_attrs, FdPlan::FILE},  // statx failed: fdinfo tells the inode
        {other_no_attrs, FdPlan::FILE},
    };
}

ProcFdReads table_reads() {
    ProcFdReads r;
    r.listed = true;
    r.cwd_link = ReadAnswer{true, 0, "/srv"};
    r.root_link = ReadAnswer{true, 0, "/"};
    for (Case& c : cases()) r.fds.push_back(std::move(c.reads));
    return r;
}

// The bytes at `addr` as far as they can be read, up to `len`.
std::vector<uint8_t> bytes(const LiveKernel& k, kern::KAddr addr, size_t len) {
    std::vector<uint8_t> b(len);
    b.resize(k.arena.read(addr, b.data(), len));
    return b;
}

// What a walk reads of the table in slot `slot`: the table, its arrays,
// each file structure and the object behind it.
std::vector<std::vector<uint8_t>> walk(const LiveKernel& k, kern::KAddr slot) {
    std::vector<std::vector<uint8_t>> seen;
    kern::filedesc fdt{};
    EXPECT_TRUE(k.arena.get(slot + proc_slot::FILEDESC, &fdt));
    seen.push_back(bytes(k, slot + proc_slot::FILEDESC, sizeof fdt));
    seen.push_back(bytes(k, fdt.fd_ofiles, size_t(fdt.fd_nfiles) * sizeof(kern::KAddr)));
    seen.push_back(bytes(k, fdt.fd_ofileflags, size_t(fdt.fd_nfiles)));
    for (int fd = 0; fd < fdt.fd_nfiles; ++fd) {
        kern::KAddr fa = 0;
        k.arena.get(fdt.fd_ofiles + kern::KAddr(fd) * sizeof(kern::KAddr), &fa);
        kern::file f{};
        if (!fa || !k.arena.get(fa, &f)) continue;
        seen.push_back(bytes(k, fa, sizeof f));
        seen.push_back(bytes(k, f.f_data, 256));
    }
    return seen;
}

}  // namespace

TEST(DescriptorPlan, TellsEachKindAndLeavesTheRestToTheAnswers) {
    ProcFdReads r = table_reads();
    plan_descriptors(&r);
    const std::vector<Case> want = cases();
    ASSERT_EQ(r.plan.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("fd " + std::to_string(want[i].reads.fd));
        EXPECT_EQ(r.plan[i].fd, want[i].reads.fd);
        EXPECT_EQ(r.plan[i].kind, want[i].planned);
    }
    EXPECT_TRUE(r.plan[1].cloexec);
    EXPECT_EQ(r.plan[1].shares, 0);
    EXPECT_TRUE(r.plan[3].write_end);
    EXPECT_FALSE(r.plan[2].write_end);
    EXPECT_EQ(r.plan[3].flag, kern::KFWRITE | kern::KFNONBLOCK);
    EXPECT_EQ(r.plan[4].netns, r.fds[4].sock_netns);
    EXPECT_EQ(r.plan[5].epoll_targets, 3);
    EXPECT_EQ(r.plan[9].offset, 900u);

    ProcFdReads unlisted;
    unlisted.fds = r.fds;
    plan_descriptors(&unlisted);
    EXPECT_TRUE(unlisted.plan.empty());  // a table that was not read is not planned
}

TEST(DescriptorPlan, BuildsTheTableTheAnswersBuild) {
    LinuxProcess p;
    p.pid = 4242;
    ProcFdReads plain = table_reads();
    ProcFdReads planned = table_reads();
    plan_descriptors(&planned);

    // Two kernels made alike, one table each; their sockets are told the
    // same records.
    auto build = [&](LiveKernel& k, const ProcFdReads& reads) {
        LiveSock s;
        s.kind = LiveSock::Unix;
        s.linux_family = AF_UNIX;
        s.type = SOCK_STREAM;
        live_socket_known(k.arena, reads.fds[4].sock_netns, 900001, s);
        kern::KAddr slot = k.arena.alloc_proc_slot();
        build_descriptor_table(k, p, slot, &reads);
        return slot;
    };
    // A proc file system to read this process's mounts from.
    LiveKernel from_answers(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    LiveKernel from_plan(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root_mount_id(), 0);
    kern::KAddr slot_a = build(from_answers, plain);
    std::vector<std::vector<uint8_t>> a = walk(from_answers, slot_a);
    kern::KAddr slot_b = build(from_plan, planned);
    std::vector<std::vector<uint8_t>> b = walk(from_plan, slot_b);
    EXPECT_EQ(slot_a, slot_b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(from_answers.run_objects(), from_plan.run_objects());

    // And that table is the one described: the vanished descriptor is not
    // there, the duplicate shares its file structure, the locks are held.
    kern::filedesc fdt{};
    ASSERT_TRUE(from_plan.arena.get(slot_b + proc_slot::FILEDESC, &fdt));
    ASSERT_EQ(fdt.fd_nfiles, 15);
    std::vector<kern::KAddr> files(15);
    ASSERT_EQ(from_plan.arena.read(fdt.fd_ofiles, files.data(), 15 * sizeof(kern::KAddr)),
              15 * sizeof(kern::KAddr));
    EXPECT_EQ(files[7], 0u);
    EXPECT_NE(files[6], 0u);
    EXPECT_EQ(files[0], files[1]);
    kern::file f13{}, f14{};
    ASSERT_TRUE(from_plan.arena.get(files[13], &f13) && from_plan.arena.get(files[14], &f14));
    EXPECT_NE(f13.f_data, f14.f_data);
    kern::file f0{}, pipe_w{}, kq{};
    ASSERT_TRUE(from_plan.arena.get(files[0], &f0));
    EXPECT_EQ(f0.f_count, 2);
    ASSERT_TRUE(from_plan.arena.get(files[3], &pipe_w));
    EXPECT_EQ(pipe_w.f_type, kern::DTYPE_PIPE);
    EXPECT_EQ(pipe_w.f_offset, 300u);
    ASSERT_TRUE(from_plan.arena.get(files[5], &kq));
    EXPECT_EQ(kq.f_type, kern::DTYPE_KQUEUE);
    uint8_t flags[15] = {};
    ASSERT_EQ(from_plan.arena.read(fdt.fd_ofileflags, flags, 15), 15u);
    EXPECT_EQ(flags[1], kern::UF_EXCLOSE);
    EXPECT_EQ(flags[0], 0);
    // The file on the root mount is a vnode of that mount, not of a
    // made-up one.
    kern::vnode v{};
    ASSERT_TRUE(from_plan.arena.get(f0.f_data, &v));
    EXPECT_EQ(v.v_tag, kern::VT_UFS);
    close(from_answers.proc_fd());
    close(from_plan.proc_fd());
}

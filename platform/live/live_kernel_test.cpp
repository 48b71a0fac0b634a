// The live kernel's vnodes: a file met again is the same vnode, and each
// lookup leaves the vnode, its inode and its names as that lookup tells
// them, whatever lookups came before it.
#include "platform/live/live_kernel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

namespace {

FileAttrs regular_file(uint64_t ino, uint64_t size, uint32_t nlink = 1) {
    FileAttrs a;
    a.known = true;
    a.mode = S_IFREG | 0644;
    a.dev = makedev(8, 1);
    a.ino = ino;
    a.size = size;
    a.nlink = nlink;
    return a;
}

}  // namespace

TEST(LiveKernelVnodes, EachLookupLeavesWhatItTells) {
    LiveKernel k(-1);
    LiveMount* one = k.made_up_mount("/one", "one", "ext4");
    LiveMount* two = k.made_up_mount("/two", "two", "ext4");
    ASSERT_TRUE(one && two);
    // Both mounts show inode 5 of one device (a bind mount): one inode
    // behind their two vnodes, whose size is what the last lookup said.
    // Lookups of other files come between.
    struct Step {
        const char* what;
        LiveMount* m;
        uint64_t ino;
        uint64_t size;
        uint32_t nlink;
        const char* path;
        bool named;
        int same_as;   // the step whose vnode this one gives, -1: a new one
        int names;     // name cache entries after it
        int dirs = 0;  // directories it makes (met for the first time)
    };
    const std::vector<Step> steps = {
        {"first lookup", one, 5, 10, 1, "/one/d/f", true, -1, 2},
        {"the same again", one, 5, 10, 1, "/one/d/f", true, 0, 2},
        {"through the other mount", two, 5, 20, 1, "/two/d/f", true, -1, 4},
        {"the first again, after the other changed the inode", one, 5, 10, 1, "/one/d/f", true, 0,
         4},
        {"a file beside it", one, 6, 50, 1, "/one/d/h", true, -1, 5},
        {"the first again, after a file was added", one, 5, 10, 1, "/one/d/f", true, 0, 5},
        {"grown", one, 5, 30, 1, "/one/d/f", true, 0, 5},
        {"back to its first size", one, 5, 10, 1, "/one/d/f", true, 0, 5},
        {"removed: no name", one, 5, 10, 0, "/one/d/f", false, 0, 4},
        {"named again", one, 5, 10, 1, "/one/d/f", true, 0, 5},
        {"renamed", one, 5, 10, 1, "/one/e/g", true, 0, 6, 1},
        {"the first name again", one, 5, 10, 1, "/one/d/f", true, 0, 6},
        {"another file where it was", one, 7, 70, 1, "/one/d/f", true, -1, 7},
        {"the first there again", one, 5, 10, 1, "/one/d/f", true, 0, 7},
    };
    std::vector<kern::KAddr> got;
    for (int cycle = 0; cycle < 2; ++cycle) {
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& s = steps[i];
            SCOPED_TRACE(std::string(s.what) + ", cycle " + std::to_string(cycle));
            size_t objects = k.run_objects();
            kern::KAddr v =
                k.vnode_for(*s.m, regular_file(s.ino, s.size, s.nlink), s.path, s.named);
            ASSERT_NE(v, 0u);
            if (cycle == 0) {
                got.push_back(v);
                if (s.same_as >= 0) {
                    EXPECT_EQ(v, got[size_t(s.same_as)]);
                    EXPECT_EQ(k.run_objects(), objects + size_t(s.dirs));
                } else {
                    for (size_t j = 0; j < i; ++j) EXPECT_NE(v, got[j]);
                }
            } else {
                // Held across the cycle: the same address.
                EXPECT_EQ(v, got[i]);
            }
            if (s.ino == steps[0].ino) EXPECT_EQ(k.inode_of(v), k.inode_of(got[0]));
            kern::inode ip{};
            ASSERT_TRUE(k.arena.get(k.inode_of(v), &ip));
            EXPECT_EQ(ip.i_size, s.size);
            EXPECT_EQ(ip.i_nlink, int16_t(s.nlink));
            kern::vnode vn{};
            ASSERT_TRUE(k.arena.get(v, &vn));
            EXPECT_EQ(vn.v_mount, s.m->addr);
            EXPECT_EQ(vn.v_type, uint32_t(kern::VREG));
            if (cycle == 0) {
                EXPECT_EQ(k.name_entries(), size_t(s.names));
            }
        }
        k.new_snapshot();
    }
}

// Pipes: the two ends of one pipe inode are each other's peer and keep
// their addresses while some snapshot shows the pipe; one that two
// snapshots in a row left out is given back, and asking for it again
// (right after it was the one asked for last) makes it anew, readable like
// any other.
TEST(LiveKernelPipes, EndsAreFoundAgainUntilThePipeIsGivenBack) {
    LiveKernel k(-1);
    auto peer_of = [&](kern::KAddr end) {
        kern::pipe p{};
        EXPECT_TRUE(k.arena.get(end, &p)) << "end at " << end;
        return p.pipe_peer;
    };
    struct Step {
        const char* what;
        uint64_t ino;
        bool write_end;
        int same_as;    // the step whose pipe this one is, -1: a new one
        int snapshots;  // snapshots begun before it
    };
    const std::vector<Step> steps = {
        {"read end of the first pipe", 100, false, -1, 0},
        {"its write end", 100, true, 0, 0},
        {"another pipe", 200, false, -1, 0},
        {"the first again, between others", 100, true, 0, 0},
        {"the second, in the next snapshot", 200, true, 2, 1},
        {"the second, in the snapshot after", 200, false, 2, 1},
        {"the first, left out of two snapshots: made anew", 100, false, -1, 1},
        {"and its other end", 100, true, 6, 0},
        {"the first, after three snapshots without any pipe", 100, true, -1, 3},
        {"its read end", 100, false, 8, 0},
    };
    std::vector<kern::KAddr> base;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        for (int n = 0; n < s.snapshots; ++n) k.new_snapshot();
        size_t objects = k.run_objects();
        kern::KAddr end = k.pipe_end(s.ino, s.write_end);
        ASSERT_NE(end, 0u);
        kern::KAddr read_end = s.write_end ? end - kern::KAddr(sizeof(kern::pipe)) : end;
        base.push_back(read_end);
        if (s.same_as >= 0) {
            EXPECT_EQ(read_end, base[size_t(s.same_as)]);
            EXPECT_EQ(k.run_objects(), objects);
        } else {
            EXPECT_EQ(k.run_objects(), objects + 1);
        }
        kern::KAddr other = s.write_end ? read_end : read_end + kern::KAddr(sizeof(kern::pipe));
        EXPECT_EQ(peer_of(end), other);
        EXPECT_EQ(peer_of(other), end);
    }
}

// Many pipes: each keeps its pair while it is shown, however the table
// grows, and all are given back once no snapshot shows them.
TEST(LiveKernelPipes, ManyPipesKeepTheirEnds) {
    LiveKernel k(-1);
    const size_t before = k.run_objects();
    constexpr uint64_t PIPES = 3000;
    std::vector<kern::KAddr> first(PIPES);
    for (int cycle = 0; cycle < 2; ++cycle) {
        for (uint64_t i = 0; i < PIPES; ++i) {
            // Inodes as Linux hands them out, with gaps.
            kern::KAddr end = k.pipe_end(1000 + 3 * i, cycle == 1);
            kern::KAddr base = cycle ? end - kern::KAddr(sizeof(kern::pipe)) : end;
            if (cycle == 0)
                first[i] = base;
            else
                ASSERT_EQ(base, first[i]) << "pipe " << i;
        }
        EXPECT_EQ(k.run_objects(), before + PIPES);
        k.new_snapshot();
    }
    for (int n = 0; n < 2; ++n) k.new_snapshot();
    EXPECT_EQ(k.run_objects(), before);
}

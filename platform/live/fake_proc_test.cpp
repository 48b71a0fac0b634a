// The live source over a made-up /proc tree: malformed and missing files
// and dangling links are read failures or unknown values, never a crash.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "platform/live/live_source.h"
#include "support/run.h"

namespace {

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

void make_dir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

template <class T>
T get(LiveSource& s, kern::KAddr a) {
    T t{};
    EXPECT_EQ(s.read(a, &t, sizeof t), sizeof t);
    return t;
}

class FakeProc : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tmp_.file("proc");
        make_dir(root_);
        // A well-formed process with a few descriptors.
        std::string p = root_ + "/4000100";
        make_dir(p);
        write_file(p + "/stat", "4000100 (ok proc) S 1 4000100 4000100 0 -1 0\n");
        write_file(p + "/status", "Name:\tok\nUid:\t7\t8\t8\t8\nVmExe:\t40 kB\n");
        make_dir(p + "/fd");
        make_dir(p + "/fdinfo");
        target_ = tmp_.file("target.txt");
        write_file(target_, "12345");
        symlink(target_.c_str(), (p + "/fd/0").c_str());
        write_file(p + "/fdinfo/0", "pos:\t3\nflags:\t02\nmnt_id:\t999\n");
        symlink("pipe:[77]", (p + "/fd/1").c_str());
        write_file(p + "/fdinfo/1", "pos:\t0\nflags:\t01\n");
        symlink("/no/such/file", (p + "/fd/2").c_str());
        write_file(p + "/fdinfo/2", "garbage\n\n\x01\x02");
        symlink("socket:[5]", (p + "/fd/7").c_str());
        write_file(p + "/fdinfo/7", "flags:\t04002\n");
        symlink("pipe:[78]", (p + "/fd/9").c_str());  // no fdinfo: closed meanwhile
        symlink(tmp_.path().c_str(), (p + "/cwd").c_str());
        write_file(p + "/maps", "not a maps line\n00400000-00401000 r-xp 00000000 zz:yy 5 /x\n");
        // Processes whose files are broken.
        make_dir(root_ + "/200");
        write_file(root_ + "/200/stat", "200 (no close paren S 1 2 3");
        write_file(root_ + "/200/status", "Uid:\t0\t0\t0\t0\n");
        make_dir(root_ + "/300");
        write_file(root_ + "/300/stat", "300 (nostatus) R 1 300 300");
        make_dir(root_ + "/notapid");
    }
    TempDir tmp_;
    std::string root_, target_;
};

}  // namespace

TEST_F(FakeProc, BrokenProcessesAreLeftOutAndBrokenDescriptorsStay) {
    LiveSource src(root_);
    ASSERT_TRUE(src.ok());
    std::vector<kern::kinfo_proc> procs;
    ASSERT_TRUE(src.processes(&procs));
    ASSERT_EQ(procs.size(), 1u);
    const kern::kinfo_proc& k = procs[0];
    EXPECT_EQ(k.p_pid, 4000100);
    EXPECT_STREQ(k.p_comm, "ok proc");
    EXPECT_EQ(k.p_ruid, 7u);
    EXPECT_EQ(k.p_uid, 8u);

    auto fdt = get<kern::filedesc>(src, k.p_fd);
    EXPECT_EQ(fdt.fd_refcnt, 1);
    ASSERT_EQ(fdt.fd_nfiles, 8);
    EXPECT_EQ(fdt.fd_rdir, 0u) << "no root link: no root vnode";
    EXPECT_NE(fdt.fd_cdir, 0u);
    std::vector<uint32_t> files(8);
    ASSERT_EQ(src.read(fdt.fd_ofiles, files.data(), 32), 32u);

    // A file on a mount that no mountinfo lists: described from its statx,
    // on a made-up mount.
    auto f0 = get<kern::file>(src, files[0]);
    EXPECT_EQ(f0.f_type, kern::DTYPE_VNODE);
    EXPECT_EQ(f0.f_offset, 3u);
    EXPECT_EQ(f0.f_flag & (kern::KFREAD | kern::KFWRITE), kern::KFREAD | kern::KFWRITE);
    auto v0 = get<kern::vnode>(src, f0.f_data);
    EXPECT_EQ(v0.v_type, uint32_t(kern::VREG));
    ASSERT_EQ(v0.v_tag, uint32_t(kern::VT_UFS));
    EXPECT_EQ(get<kern::inode>(src, v0.v_data).i_size, 5u);

    auto f1 = get<kern::file>(src, files[1]);
    EXPECT_EQ(f1.f_type, kern::DTYPE_PIPE);
    EXPECT_NE(get<kern::pipe>(src, f1.f_data).pipe_peer, 0u);

    // A dangling link with a garbage fdinfo: a descriptor of unknown mode
    // whose vnode has no file-system node.
    auto f2 = get<kern::file>(src, files[2]);
    EXPECT_EQ(f2.f_flag & (kern::KFREAD | kern::KFWRITE), kern::KFREAD);
    auto v2 = get<kern::vnode>(src, f2.f_data);
    EXPECT_EQ(v2.v_type, uint32_t(kern::VNON));
    EXPECT_EQ(v2.v_data, 0u);

    // A socket that no socket table knows.
    auto f7 = get<kern::file>(src, files[7]);
    EXPECT_EQ(f7.f_type, kern::DTYPE_SOCKET);
    EXPECT_EQ(f7.f_flag & kern::KFNONBLOCK, kern::KFNONBLOCK);
    for (int i : {3, 4, 5, 6}) EXPECT_EQ(files[size_t(i)], 0u);

    // Maps lines that do not parse give no entries.
    auto vs = get<kern::vmspace>(src, k.p_vmspace);
    EXPECT_EQ(vs.vm_map_nentries, 1);
    EXPECT_EQ(vs.vm_tsize, 10);
}

TEST_F(FakeProc, MissingProcRootFailsCleanly) {
    LiveSource src(tmp_.file("absent"));
    EXPECT_FALSE(src.ok());
    EXPECT_NE(src.error().find("absent"), std::string::npos);
    std::vector<kern::kinfo_proc> procs;
    EXPECT_FALSE(src.processes(&procs));
    char buf[4];
    EXPECT_EQ(src.read(0x20000000, buf, 4), 0u);
    EXPECT_EQ(src.read(0, buf, 4), 0u);
}

// Which descriptor tables a walk of the whole process list has read, its
// own and those read ahead, is seen by the opening of each process's
// descriptor directory. A walk that passes processes over does not have
// them read; one that reads a row has at most as many again read ahead.
TEST(FakeProcReadAhead, TablesAreReadAheadOnlyAlongARowOfTablesAskedFor) {
    struct Walk {
        const char* what;
        std::vector<size_t> tables;   // entries whose tables the walk reads
        std::vector<size_t> allowed;  // and those that may be read besides
    };
    const std::vector<Walk> walks = {
        {"every table", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}},
        {"a few, apart", {1, 5, 9}, {}},
        {"two, one apart", {0, 2}, {}},
        {"a short row", {2, 3, 4}, {}},
        {"a row, then one apart", {0, 1, 2, 3, 4, 10}, {5, 6, 7, 8, 9}},
        {"a row passing one over", {2, 3, 4, 5, 7, 8}, {6, 9, 10, 11}},
    };
    for (const Walk& w : walks) {
        SCOPED_TRACE(w.what);
        TempDir tmp;
        std::string root = tmp.file("proc"), target = tmp.file("t");
        write_file(target, "x");
        make_dir(root);
        int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(in, 0);
        std::map<int, size_t> entry_of;  // watch -> process entry
        for (size_t i = 0; i < 12; ++i) {
            std::string pid = std::to_string(5001 + i), p = root + "/" + pid;
            make_dir(p);
            write_file(p + "/stat", pid + " (p) S 1 " + pid + " " + pid + " 0 -1 0\n");
            write_file(p + "/status", "Uid:\t0\t0\t0\t0\n");
            make_dir(p + "/fd");
            make_dir(p + "/fdinfo");
            ASSERT_EQ(symlink(target.c_str(), (p + "/fd/3").c_str()), 0);
            write_file(p + "/fdinfo/3", "pos:\t0\nflags:\t0\n");
            int wd = inotify_add_watch(in, (p + "/fd").c_str(), IN_OPEN);
            ASSERT_GE(wd, 0);
            entry_of[wd] = i;
        }
        {
            LiveSource src(root);
            std::vector<kern::kinfo_proc> procs;
            ASSERT_TRUE(src.processes(&procs));
            ASSERT_EQ(procs.size(), 12u);
            for (size_t i : w.tables)
                EXPECT_EQ(get<kern::filedesc>(src, procs[i].p_fd).fd_nfiles, 4);
        }  // the source's threads have ended
        std::set<size_t> opened;
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0)
            for (char* e = buf; e < buf + n;
                 e += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(e)->len)
                if (entry_of.count(reinterpret_cast<inotify_event*>(e)->wd))
                    opened.insert(entry_of[reinterpret_cast<inotify_event*>(e)->wd]);
        close(in);
        for (size_t i : w.tables) EXPECT_TRUE(opened.count(i)) << "table " << i << " not read";
        std::set<size_t> may(w.tables.begin(), w.tables.end());
        may.insert(w.allowed.begin(), w.allowed.end());
        for (size_t i : opened)
            EXPECT_TRUE(may.count(i)) << "table " << i << " read, never asked for";
    }
}

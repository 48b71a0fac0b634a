#include "output/name.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "kernel/access.h"
#include "platform/image/image_builder.h"
#include "platform/kvm.h"
#include "records/records.h"
#include "records/records_testing.h"
#include "support/run.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(PrintFflags, NamesFileAndDescriptorFlags) {
    struct Case {
        int hex;
        uint32_t file_flags;
        uint32_t fd_flags;
        const char* text;
    } cases[] = {
        {0, 0x3, 0x1, "R,W;CX"},
        {0, 0x4, 0, "NB"},
        {0, 0x103, 0, "R,W,0x100"},
        {0, 0, 0x1, ";CX"},
        {0, 0, 0, ""},
        {0, 0xf0cf, 0x3, "R,W,NB,AP,ASYN,FSYN,MK,DF,LCK,NTTY;CX,0x2"},
        {0, 0x10000, 0, "0x10000"},
        {0, 0, 0x6, ";0x6"},
        {1, 0x3, 0x1, "0x3;0x1"},
        {1, 0, 0, "0x0;0x0"},
    };
    for (const auto& c : cases) {
        FsvFlagX = c.hex;
        EXPECT_STREQ(print_fflags(c.file_flags, c.fd_flags), c.text)
            << std::hex << c.file_flags << " " << c.fd_flags << " hex " << c.hex;
    }
    FsvFlagX = 0;
}

TEST(Endnm, PointsAtTheEndOfTheBuildBuffer) {
    char buffer[KMAXPATHLEN + 1] = {};
    Namech = buffer;
    Namechl = sizeof buffer;
    int remaining = 0;
    EXPECT_EQ(endnm(&remaining), buffer);
    EXPECT_EQ(remaining, 1025);
    strcpy(buffer, "pipe");
    EXPECT_EQ(endnm(&remaining), buffer + 4);
    EXPECT_EQ(remaining, 1021);
    Namech = nullptr;
}

class PrintName : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        Ffield = 0;
        Ftcptpi = 0;
        Fhost = 0;
        Fport = 0;
        alloc_lproc(1, 1, 1, 0, "p", LP_SELECTED, SEL_ALL_KINDS);
        alloc_lfile(nullptr, 3);
    }
    void TearDown() override {
        RecordsTest::TearDown();
        Ftcptpi = TCPTPI_DEFAULT;
        Fhost = Fport = 1;
    }
    std::string name(int nl = 1) {
        CaptureStdout();
        printname(nl);
        fflush(stdout);
        return GetCapturedStdout();
    }
};

TEST_F(PrintName, StoredNameAndAddition) {
    EXPECT_EQ(name(), "\n");
    EXPECT_EQ(name(0), "");
    add_nma("(deleted)", 9);
    EXPECT_EQ(name(), "(deleted)\n");
    enter_nm("/tmp/f");
    EXPECT_EQ(name(), "/tmp/f (deleted)\n");
    EXPECT_EQ(name(0), "/tmp/f (deleted)");
}

TEST_F(PrintName, MountPointAndDevice) {
    // Without a name-cache path: the mount point and the device in parentheses.
    Lf->mount_dir = "/usr";
    Lf->mount_dev = "/dev/ad0s1f";
    EXPECT_EQ(name(), "/usr (/dev/ad0s1f)\n");
    Lf->mount_dir = nullptr;
    EXPECT_EQ(name(), "(/dev/ad0s1f)\n");
    Lf->mount_dir = "/mnt";
    Lf->mount_dev = nullptr;
    EXPECT_EQ(name(), "/mnt\n");
    add_nma("x", 1);
    EXPECT_EQ(name(), "/mnt x\n");
}

TEST_F(PrintName, StoredNameWinsOverMountPoint) {
    enter_nm("pipe");
    Lf->mount_dir = "/usr";
    Lf->mount_dev = "/dev/ad0s1f";
    EXPECT_EQ(name(), "pipe\n");
}

TEST_F(PrintName, HostileTextsAreEscaped) {
    enter_nm("a\x1b]0;owned\x07");
    add_nma("\xff\n", 2);
    EXPECT_EQ(name(), "a^[]0;owned^G ^?\\n\n");
    alloc_lfile(nullptr, 0);  // the same record, emptied
    Lf->mount_dir = "/m\tp";
    Lf->mount_dev = "dev\r";
    EXPECT_EQ(name(), "/m\\tp (dev\\r)\n");
}

TEST_F(PrintName, SocketEndsAndTcpState) {
    const uint8_t local[4] = {127, 0, 0, 1};
    const uint8_t foreign[4] = {10, 1, 2, 3};
    ent_inaddr(local, 80, foreign, 4242, 2);
    EXPECT_EQ(name(), "127.0.0.1:80->10.1.2.3:4242\n");

    enter_nm("TCP");  // a stored name comes first, the ends after a space
    EXPECT_EQ(name(), "TCP 127.0.0.1:80->10.1.2.3:4242\n");

    Ftcptpi = 2;
    Lf->tcp_kind = 0;
    Lf->tcp_state = 4;
    std::string out = name(0);  // the TCP information ends the line itself
    EXPECT_EQ(out, "TCP 127.0.0.1:80->10.1.2.3:4242 (ESTABLISHED)\n");

    Ffield = 1;  // field output leaves the TCP information to its own field
    EXPECT_EQ(name(0), "TCP 127.0.0.1:80->10.1.2.3:4242");
    Ffield = 0;

    Lf->tcp_kind = -1;
    Lf->recv_queue_known = 1;
    EXPECT_EQ(name(), "TCP 127.0.0.1:80->10.1.2.3:4242\n");  // queues not asked for
}

// The path of a file on a mounted file system, from a kernel name cache in
// an image: /usr/lib/libc.so.7 (root vnode 0x9000 is the file system's root),
// and home/me, whose top directory 0x9100 is no root.
class NameCachePath : public PrintName {
protected:
    void SetUp() override {
        PrintName::SetUp();
        Fncache = 1;
        Fwarn = 1;
        kern::vnode root{};
        root.v_type = kern::VDIR;
        root.v_flag = kern::VROOT;
        img_.put(0x9000, root);
        kern::vnode dir{};
        dir.v_type = kern::VDIR;
        img_.put(0x9100, dir);
        img_.symbol("_nchash", 0x1000);
        img_.symbol("_nchashtbl", 0x1004);
        img_.put_u32(0x1000, 1);
        img_.put_u32(0x1004, 0x2000);
        img_.put_u32(0x2000, 0x3000);
        const struct {
            kern::KAddr addr, vp, dvp;
            const char* name;
        } entries[] = {{0x3000, 0xa100, 0x9000, "lib"},
                       {0x3100, 0xa200, 0xa100, "libc.so.7"},
                       {0x3200, 0xa300, 0x9100, "me"},
                       {0x3300, 0xa400, 0x9000, "/abs"}};
        for (size_t i = 0; i < std::size(entries); ++i) {
            kern::namecache nc{};
            nc.nc_hash_next = i + 1 < std::size(entries) ? entries[i + 1].addr : 0;
            nc.nc_vp = entries[i].vp;
            nc.nc_dvp = entries[i].dvp;
            nc.nc_nlen = static_cast<uint8_t>(strlen(entries[i].name));
            memcpy(nc.nc_name, entries[i].name, nc.nc_nlen);
            img_.put(entries[i].addr, nc);
        }
        std::string err, path = dir_.file("kimage");
        ASSERT_TRUE(img_.write(path, &err)) << err;
        Kd = kvm_open(nullptr, path.c_str(), nullptr, O_RDONLY, nullptr);
        ASSERT_NE(Kd, nullptr);
        build_Nl(Drive_Nl);
        kvm_nlist(Kd, Nl);
        NcacheReload = 1;  // the first lookup of the cycle loads the cache
    }
    void TearDown() override {
        if (Kd) kvm_close(Kd);
        Kd = nullptr;
        PrintName::TearDown();
    }
    ImageBuilder img_;
    TempDir dir_;
};

TEST_F(NameCachePath, MountPointJoinedWithThePath) {
    Lf->mount_dev = "/dev/ad0s1f";
    Lf->mount_dir = "/usr";
    Lf->node_addr = 0xa200;
    EXPECT_EQ(name(), "/usr/lib/libc.so.7\n");
    EXPECT_EQ(NcacheReload, 0);
    Lf->mount_dir = "/";  // no second slash after the root
    EXPECT_EQ(name(), "/lib/libc.so.7\n");
    Lf->mount_dir = "/mnt/";
    EXPECT_EQ(name(), "/mnt/lib/libc.so.7\n");
    Lf->mount_dir = "/usr";
    Lf->node_addr = 0xa400;  // a path that begins with a slash gets none added
    EXPECT_EQ(name(), "/usr/abs\n");
}

TEST_F(NameCachePath, PartialAndMissingPaths) {
    Lf->mount_dir = "/home";
    Lf->mount_dev = "/dev/ad0s1g";
    Lf->node_addr = 0xa300;  // the path does not reach the root
    EXPECT_EQ(name(), "/home -- me\n");
    Lf->node_addr = 0xbad00;  // not in the cache: the device in parentheses
    EXPECT_EQ(name(), "/home (/dev/ad0s1g)\n");
    Lf->mount_dir = nullptr;  // a full path without a mount point
    Lf->node_addr = 0xa200;
    EXPECT_EQ(name(), " -- lib/libc.so.7\n");
}

}  // namespace

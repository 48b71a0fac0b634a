// The mount-structure cache: one record per kernel mount structure, read
// once, with its names cut at their fields.
#include "kernel/vnode.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kernel/access.h"
#include "platform/image/image_builder.h"
#include "support/run.h"

namespace {

// Opens an image holding `img` as the kernel memory for the test's reads.
class MountCache : public ::testing::Test {
protected:
    void open(const ImageBuilder& img) {
        std::string err;
        ASSERT_TRUE(img.write(dir_.file("k.img"), &err)) << err;
        Kd = kvm_open(nullptr, dir_.file("k.img").c_str(), nullptr, 0, nullptr);
        ASSERT_NE(Kd, nullptr);
    }
    void TearDown() override {
        if (Kd) kvm_close(Kd);
        Kd = nullptr;
    }

private:
    TempDir dir_;
};

kern::mount make_mount(const char* type, const char* on, const char* from, int32_t dev) {
    kern::mount m{};
    m.f_fsid[0] = dev;
    m.f_fsid[1] = 7;
    std::memcpy(m.f_fstypename, type, std::min(std::strlen(type), sizeof m.f_fstypename));
    std::strncpy(m.f_mntonname, on, sizeof m.f_mntonname - 1);
    std::strncpy(m.f_mntfromname, from, sizeof m.f_mntfromname - 1);
    return m;
}

}  // namespace

TEST_F(MountCache, ReadOnceKeptByAddress) {
    ImageBuilder img;
    img.put(0x1000, make_mount("ufs", "/usr", "/dev/ad0s1f", 0x405));
    img.put(0x2000, make_mount("abcdefghijklmnop", "/x", "x", 0));  // type name fills its field
    img.put(0x3000, make_mount("", "/y", "y", 0));
    open(img);

    l_vfs* before = Lvfs;
    l_vfs* usr = readvfs(0x1000);
    ASSERT_NE(usr, nullptr);
    EXPECT_EQ(Lvfs, usr);
    EXPECT_EQ(usr->next, before);
    EXPECT_EQ(usr->addr, 0x1000u);
    EXPECT_EQ(usr->fsid[0], 0x405);
    EXPECT_EQ(usr->fsid[1], 7);
    EXPECT_STREQ(usr->typnm, "ufs");
    EXPECT_STREQ(usr->dir, "/usr");
    EXPECT_STREQ(usr->fsname, "/dev/ad0s1f");
    // The second request is served from the cache.
    EXPECT_EQ(readvfs(0x1000), usr);
    EXPECT_EQ(Lvfs, usr);

    l_vfs* longtype = readvfs(0x2000);
    ASSERT_NE(longtype, nullptr);
    EXPECT_STREQ(longtype->typnm, "abcdefghijklmno");
    l_vfs* notype = readvfs(0x3000);
    ASSERT_NE(notype, nullptr);
    EXPECT_STREQ(notype->typnm, "");

    // An unreadable mount structure is neither returned nor cached.
    l_vfs* head = Lvfs;
    EXPECT_EQ(readvfs(0x9000), nullptr);
    EXPECT_EQ(Lvfs, head);
}

// Device names on the running system: the /dev scan names open devices by
// their /dev path, and a device node elsewhere by what it is like.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/devholder.h"
#include "support/run.h"

namespace {

// The listing lines of `out` (the header gives the column edges), each as
// its TYPE, DEVICE and NAME.
struct Line {
    std::string type, device, name;
};
std::vector<Line> lines_of(const std::string& out) {
    std::vector<std::string> rows = split_lines(out);
    std::vector<Line> v;
    if (rows.empty()) return v;
    const std::string& h = rows[0];
    size_t type_end = h.find("TYPE") + 4, dev_end = h.find("DEVICE") + 6, name_at = h.find("NAME");
    auto field = [](const std::string& row, size_t end) {
        size_t start = row.rfind(' ', end - 1);
        return row.substr(start + 1, end - start - 1);
    };
    for (size_t i = 1; i < rows.size(); i++) {
        const std::string& r = rows[i];
        if (r.size() < name_at) continue;
        v.push_back({field(r, type_end), field(r, dev_end), r.substr(name_at)});
    }
    return v;
}

TEST(DevtableLive, OpenDevicesAreNamedByTheirDevPath) {
    TempDir dir;
    DevHolder h(dir.file("data"));
    ASSERT_GT(h.pid(), 0) << h.error();
    RunResult r = run_vrix({"-Di", "-p", std::to_string(h.pid())});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat null_sb, pts_sb;
    ASSERT_EQ(stat("/dev/null", &null_sb), 0);
    ASSERT_EQ(stat(h.pts().c_str(), &pts_sb), 0);
    bool null_seen = false, pts_seen = false;
    for (const Line& l : lines_of(r.out)) {
        if (l.name == "/dev/null") {
            null_seen = true;
            EXPECT_EQ(l.type, "VCHR");
            EXPECT_EQ(l.device, std::to_string(major(null_sb.st_rdev)) + "," +
                                    std::to_string(minor(null_sb.st_rdev)));
        }
        if (l.name.rfind(h.pts(), 0) == 0) {
            pts_seen = true;
            EXPECT_EQ(l.type, "VCHR");
            // The terminal is named by its path, and never said to be like
            // itself although it is on a file system of its own.
            EXPECT_EQ(l.name, h.pts());
        }
    }
    EXPECT_TRUE(null_seen) << r.out;
    EXPECT_TRUE(pts_seen) << r.out;
}

TEST(DevtableLive, DeviceNodeOutsideDevSaysWhatItIsLike) {
    if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    TempDir dir;
    std::string node = dir.file("mynull");
    struct stat null_sb;
    ASSERT_EQ(stat("/dev/null", &null_sb), 0);
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, null_sb.st_rdev), 0);
    int fd = open(node.c_str(), O_RDONLY);
    if (fd < 0) GTEST_SKIP() << "device nodes cannot be opened in " << dir.path();
    RunResult r = run_vrix({"-Di", "-a", "-p", std::to_string(getpid()), "-d", std::to_string(fd)});
    close(fd);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Line> ls = lines_of(r.out);
    ASSERT_EQ(ls.size(), 1u) << r.out;
    EXPECT_EQ(ls[0].type, "VCHR");
    // Its own name, then the /dev device of the same number.
    EXPECT_EQ(ls[0].name, node + " (like character special /dev/null)") << r.out;
}

}  // namespace

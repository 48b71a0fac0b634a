// Process and descriptor selection over built kernel images: -p, -g, -u,
// -c and -d alone and together, under OR and under -a, the exclusions, and
// the not-located reports with -V.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/kernel_fixture.h"

using namespace kern;

namespace {

class SelectProcess : public ImageListingTest {};

// Five processes, each with its current directory (the root) and two
// descriptors on regular files of the root file system:
//   PID 10 "abc"  uid 0   pgid 7
//   PID 11 "xab"  uid 5   pgid 7
//   PID 12 "AB"   uid 6   pgid 12
//   PID 13 "ab"   uid 5   pgid 13
//   PID 14 "zzz"  uid 0   pgid 14
struct Scene : KernelScene {
    Scene() {
        struct P {
            int pid, pgid;
            uint32_t uid;
            const char* comm;
        } procs[] = {{10, 7, 0, "abc"},
                     {11, 7, 5, "xab"},
                     {12, 12, 6, "AB"},
                     {13, 13, 5, "ab"},
                     {14, 14, 0, "zzz"}};
        uint32_t ino = 100;
        for (const P& p : procs) {
            Proc pr{.pid = p.pid, .pgid = p.pgid, .uid = p.uid, .comm = p.comm, .cwd = root_vn};
            for (int fd = 0; fd < 2; fd++) {
                KAddr vn = ufs_vnode(VREG, root_mnt, {.number = ino, .size = 10, .dev = 0x400});
                name(vn, root_vn, "f" + std::to_string(ino++));
                pr.files.push_back(file(KFREAD, DTYPE_VNODE, vn));
            }
            process(pr);
        }
    }
    // "PID:FD" of every listed file, from the field output.
    std::vector<std::string> files(std::vector<std::string> args, RunResult* out = nullptr) {
        args.insert(args.begin(), "-Fpf");
        RunResult r = run(args);
        if (out) *out = r;
        std::vector<std::string> v;
        std::string pid;
        for (const std::string& l : split_lines(r.out)) {
            if (l.empty()) continue;
            if (l[0] == 'p') pid = l.substr(1);
            if (l[0] == 'f') v.push_back(pid + ":" + l.substr(1));
        }
        return v;
    }
    std::vector<std::string> pids(std::vector<std::string> args, RunResult* out = nullptr) {
        args.insert(args.begin(), "-t");
        RunResult r = run(args);
        if (out) *out = r;
        return split_lines(r.out);
    }
};

using V = std::vector<std::string>;

TEST_F(SelectProcess, ProcessListsUnderOrAndAnd) {
    Scene s;
    struct Case {
        V args;
        V want;
    } cases[] = {
        {{}, {"10", "11", "12", "13", "14"}},
        {{"-p", "12"}, {"12"}},
        {{"-p", "12,10"}, {"10", "12"}},
        {{"-g", "7"}, {"10", "11"}},
        {{"-u", "5"}, {"11", "13"}},
        {{"-u", "root"}, {"10", "14"}},
        {{"-u", "^5"}, {"10", "12", "14"}},
        {{"-u", "^5", "-p", "11,12"}, {"12"}},
        {{"-u", "^5,^root"}, {"12"}},
        {{"-g", "7", "-p", "13"}, {"10", "11", "13"}},
        {{"-a", "-g", "7", "-p", "13"}, {}},
        {{"-a", "-g", "7", "-p", "11"}, {"11"}},
        {{"-c", "ab"}, {"10", "13"}},
        {{"-c", "/b$/i"}, {"11", "12", "13"}},
        {{"-c", "/^ab$/ix"}, {"12", "13"}},
        {{"-c", "/^x/", "-c", "zz"}, {"11", "14"}},
        {{"-c", "ab", "-u", "6"}, {"10", "12", "13"}},
        {{"-a", "-c", "ab", "-u", "5"}, {"13"}},
        {{"-a", "-u", "5", "-g", "7"}, {"11"}},
    };
    for (const Case& c : cases) {
        RunResult r;
        EXPECT_EQ(s.pids(c.args, &r), c.want) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "") << testing::PrintToString(c.args);
    }
}

TEST_F(SelectProcess, DescriptorSetsWithProcessLists) {
    Scene s;
    struct Case {
        V args;
        V want;
    } cases[] = {
        {{"-d", "1"}, {"10:1", "11:1", "12:1", "13:1", "14:1"}},
        {{"-d", "0-1", "-u", "6"},
         {"10:0", "10:1", "11:0", "11:1", "12:cwd", "12:0", "12:1", "13:0", "13:1", "14:0",
          "14:1"}},
        {{"-a", "-d", "^cwd,^0", "-p", "11"}, {"11:1"}},
        {{"-a", "-d", "cwd", "-g", "7"}, {"10:cwd", "11:cwd"}},
        {{"-d", "mem"}, {}},
        {{"-a", "-d", "cwd", "-c", "/^a/i"}, {"10:cwd", "12:cwd", "13:cwd"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s.files(c.args), c.want) << testing::PrintToString(c.args);
}

TEST_F(SelectProcess, UnmatchedSelectionsAreReportedUnderV) {
    Scene s;
    RunResult r;
    EXPECT_EQ(
        s.pids({"-V", "-p", "10,99", "-g", "98", "-u", "5,4242,^6", "-c", "nope", "-c", "/^q/"},
               &r),
        (V{"10", "11", "13", "vrix: command not located: nope",
           "vrix: no command found for regex: ^q", "vrix: process ID not located: 99",
           "vrix: process group ID not located: 98", "vrix: user ID not located: 4242"}));
    EXPECT_EQ(r.status, 1);
    // Without -V nothing is printed, but the status still says it.
    EXPECT_EQ(s.pids({"-p", "10,99"}, &r), V{"10"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(s.pids({"-p", "10"}, &r), V{"10"});
    EXPECT_EQ(r.status, 0);
    // -a -p 11 -u 6: process 11 belongs to 5, so nothing is listed, yet the
    // PID counts as located, and so does user 6, whose process 12 matched
    // the entry before the AND rule excluded it.
    EXPECT_EQ(s.pids({"-V", "-a", "-p", "11", "-u", "6"}, &r), V{});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s.pids({"-V", "-a", "-p", "11", "-u", "4242"}, &r),
              V{"vrix: user ID not located: 4242"});
    EXPECT_EQ(r.status, 1);
    // A user entered by name is reported by name; an excluded one never.
    EXPECT_EQ(s.pids({"-V", "-u", "daemon,^bin"}, &r),
              V{"vrix: login name (UID 1) not located: daemon"});
    EXPECT_EQ(r.status, 1);
}

TEST_F(SelectProcess, AnOrdinaryUserSeesOnlyHisOwnProcesses) {
    Scene s;
    s.run({});  // writes the image
    std::string img = s.image_path();
    std::string dir = img.substr(0, img.rfind('/'));
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(img.c_str(), 0644), 0);
    auto as_user5 = [&](V args) {
        V argv = {"/usr/bin/setpriv", "--reuid=5", "--regid=5", "--clear-groups",
                  VRIX_BIN,           "-Di",       "-m",        img};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    };
    RunResult r = as_user5({"-t"});
    if (r.status == 127 || r.err.find("setpriv") != std::string::npos)
        GTEST_SKIP() << "cannot change user: " << r.err;
    EXPECT_EQ(split_lines(r.out), (V{"11", "13"}));
    EXPECT_EQ(split_lines(as_user5({"-t", "-p", "10,11,12"}).out), V{"11"});
    EXPECT_EQ(split_lines(as_user5({"-t", "-c", "/b/i"}).out), (V{"11", "13"}));
    r = as_user5({"-t", "-u", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(split_lines(r.err)[0], "vrix: ID 0 request rejected because of security mode.");
}

TEST_F(SelectProcess, ListParseErrorsEndWithTheUsageMessage) {
    Scene s;
    struct Case {
        V args;
        std::string first_line;
    } cases[] = {
        {{"-p", "1,x"}, "vrix: illegal process ID: 1,x"},
        {{"-g", "1x"}, "vrix: illegal process group ID: 1x"},
        {{"-u", "abcdefghijklmnopq"}, "vrix: -u login name > 16 characters: abcdefghijklmnopq"},
        {{"-c", "/x/bx"}, "vrix: b and x regexp modifiers conflict: /x/bx"},
        {{"-c", "/x"}, "vrix: regexp doesn't end with '/': /x"},
        {{"-d", "1,^2"}, "vrix: exclude in an include -d list: ^2"},
        {{"-d", "5-2"}, "vrix: -d FD range's low >= its high: 5-2"},
        {{"-a"}, "vrix: no select options to AND via -a"},
    };
    for (const Case& c : cases) {
        RunResult r = s.run(c.args);
        EXPECT_EQ(r.status, 1) << c.first_line;
        EXPECT_EQ(r.out, "");
        V lines = split_lines(r.err);
        ASSERT_GE(lines.size(), 2u) << c.first_line;
        EXPECT_EQ(lines[0], c.first_line);
        EXPECT_NE(r.err.find(" usage: "), std::string::npos) << c.first_line;
    }
    // -w silences the mixed -d message but the run still ends.
    RunResult r = s.run({"-w", "-d", "1,^2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("exclude in an include"), std::string::npos);
    EXPECT_NE(r.err.find(" usage: "), std::string::npos);
}

}  // namespace

// Kernel access: the name list built from a symbol table and looked up by
// short name, kread over an image's readable memory, and the loop guard that
// every chain walk over kernel memory relies on.
#include "kernel/access.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/settings.h"
#include "kernel/chain_guard.h"
#include "platform/image/image_builder.h"
#include "support/run.h"

TEST(KernelNameList, BuiltFromTheSymbolTableWithItsEmptyEntryCounted) {
    build_Nl(Drive_Nl);
    ASSERT_NE(Nl, nullptr);
    // Three descriptors ("ncache", "ncsize", the empty one) and the terminator.
    EXPECT_EQ(Nll, static_cast<int>(4 * sizeof(struct nlist)));
    EXPECT_STREQ(Nl[0].n_name, "_nchashtbl");
    EXPECT_STREQ(Nl[1].n_name, "_nchash");
    EXPECT_STREQ(Nl[2].n_name, "");
    EXPECT_EQ(Nl[3].n_name, nullptr);
    EXPECT_EQ(Build_Nl, Drive_Nl);
}

TEST(KernelNameList, LookupByShortName) {
    build_Nl(Drive_Nl);
    Nl[0].n_value = 0xc0400000u;
    Nl[1].n_value = 0xc0400010u;

    kern::KAddr value = 7;
    EXPECT_EQ(get_Nl_value("ncsize", nullptr, &value), 1);
    EXPECT_EQ(value, 0xc0400010u);
    EXPECT_EQ(get_Nl_value("ncache", Drive_Nl, &value), 0);
    EXPECT_EQ(value, 0xc0400000u);
    // A symbol that the name list lacks is found with the value 0.
    EXPECT_EQ(get_Nl_value("", nullptr, &value), 2);
    EXPECT_EQ(value, 0u);
    // An unknown name leaves the value alone.
    value = 7;
    EXPECT_EQ(get_Nl_value("nosuch", nullptr, &value), -1);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(get_Nl_value("ncsize", nullptr, nullptr), 1);
}

TEST(KernelNameList, NotBuiltMeansNotFound) {
    build_Nl(Drive_Nl);
    int saved = Nll;
    Nll = 0;
    kern::KAddr value = 7;
    EXPECT_EQ(get_Nl_value("ncsize", nullptr, &value), -1);
    EXPECT_EQ(value, 7u);
    Nll = saved;
}

TEST(KernelRead, ExactCopiesOnlyCount) {
    ImageBuilder img;
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    img.place(0x1000, bytes, sizeof bytes);
    TempDir dir;
    std::string err;
    ASSERT_TRUE(img.write(dir.file("k.img"), &err)) << err;

    kvm_t* saved = Kd;
    Kd = kvm_open(nullptr, dir.file("k.img").c_str(), nullptr, 0, nullptr);
    ASSERT_NE(Kd, nullptr);
    uint8_t buf[16] = {};
    EXPECT_EQ(kread(0x1000, buf, 8), 0);
    EXPECT_EQ(buf[7], 8);
    EXPECT_EQ(kread(0x1004, buf, 4), 0);
    EXPECT_EQ(buf[0], 5);
    // Readable memory ends inside the range: a short copy is a failure.
    EXPECT_EQ(kread(0x1004, buf, 8), 1);
    EXPECT_EQ(kread(0x2000, buf, 4), 1);
    kvm_close(Kd);
    Kd = nullptr;
    EXPECT_EQ(kread(0x1000, buf, 4), 1);  // no kernel memory open
    Kd = saved;
}

// Follows `links` (address -> next address, 0 ends) from `start` and counts
// the steps until the end or until the guard reports a revisit.
static int walk(const std::vector<std::pair<kern::KAddr, kern::KAddr>>& links, kern::KAddr start,
                bool* looped) {
    ChainGuard guard;
    int steps = 0;
    *looped = false;
    for (kern::KAddr a = start; a; steps++) {
        kern::KAddr next = 0;
        for (const auto& l : links)
            if (l.first == a) next = l.second;
        if (next && guard.revisits(next)) {
            *looped = true;
            break;
        }
        a = next;
        if (steps > 10000) break;  // the guard failed
    }
    return steps;
}

TEST(ChainGuard, AcyclicChainsRunToTheirEnd) {
    std::vector<std::pair<kern::KAddr, kern::KAddr>> links;
    for (kern::KAddr a = 1; a < 500; a++) links.push_back({a, a + 1});
    links.push_back({500, 0});
    bool looped = true;
    EXPECT_EQ(walk(links, 1, &looped), 500);
    EXPECT_FALSE(looped);
}

TEST(ChainGuard, CyclesAnywhereAreDetectedSoon) {
    struct Case {
        int lead_in, cycle;
    };
    for (Case c : {Case{0, 1}, Case{0, 2}, Case{1, 1}, Case{3, 7}, Case{100, 1}, Case{5, 300},
                   Case{257, 129}}) {
        std::vector<std::pair<kern::KAddr, kern::KAddr>> links;
        const int n = c.lead_in + c.cycle;
        for (int i = 1; i < n; i++) links.push_back({kern::KAddr(i), kern::KAddr(i + 1)});
        links.push_back({kern::KAddr(n), kern::KAddr(c.lead_in + 1)});
        bool looped = false;
        int steps = walk(links, 1, &looped);
        EXPECT_TRUE(looped) << c.lead_in << "+" << c.cycle;
        EXPECT_LE(steps, 4 * n + 2) << c.lead_in << "+" << c.cycle;
        EXPECT_GE(steps, n - 1) << "cut before the whole chain was seen";
    }
}

TEST(KernelVersionCheck, WarnsOnlyOnAMismatchAndNotUnderW) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    char* saved_pn = Pn;
    int saved_fwarn = Fwarn;
    Pn = const_cast<char*>("vrix");

    Fwarn = 0;
    testing::internal::CaptureStderr();
    ckkv("Sys", "0.0-other", nullptr, nullptr);
    ckkv("Sys", u.release, u.version, u.machine);
    ckkv("Sys", nullptr, "v-other", "m-other");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("vrix: WARNING: compiled for Sys release 0.0-other; this is ") +
                       u.release + ".\n" +
                       "vrix: WARNING: compiled for Sys version v-other; this is " + u.version +
                       ".\n" + "vrix: WARNING: compiled for Sys architecture m-other; this is " +
                       u.machine + ".\n");

    Fwarn = 1;
    testing::internal::CaptureStderr();
    ckkv("Sys", "0.0-other", "v-other", "m-other");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    Fwarn = saved_fwarn;
    Pn = saved_pn;
}

TEST(GroupPrivilege, DroppedOnceAndKeptUnderSetuidRoot) {
    int saved_setgid = Setgid, saved_root = Setuidroot;
    gid_t saved_gid = Mygid;
    Mygid = getgid();  // dropping to the group we already have always succeeds

    Setgid = 1;
    Setuidroot = 1;
    dropgid();
    EXPECT_EQ(Setgid, 1) << "a set-user-ID root program keeps its group";

    Setuidroot = 0;
    dropgid();
    EXPECT_EQ(Setgid, 0);
    dropgid();  // nothing left to do
    EXPECT_EQ(Setgid, 0);

    Setgid = saved_setgid;
    Setuidroot = saved_root;
    Mygid = saved_gid;
}

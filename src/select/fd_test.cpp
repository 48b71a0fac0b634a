// The -d set parser: items, ranges, exclusions and their error messages.
#include "select/fd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/settings.h"

namespace {

// The list as text, oldest item first: "name", "n" or "lo-hi".
std::vector<std::string> items() {
    std::vector<std::string> v;
    // Fdl is newest first, so putting each item at the front of the vector restores the typed
    // order: "1,2,3" reads back as {"1", "2", "3"}.
    for (fd_lst* f = Fdl; f; f = f->next) {
        if (f->fd_name)
            v.insert(v.begin(), f->fd_name);
        else if (f->fd_low == f->fd_high)
            v.insert(v.begin(), std::to_string(f->fd_low));
        else
            v.insert(v.begin(), std::to_string(f->fd_low) + "-" + std::to_string(f->fd_high));
    }
    return v;
}

// Result of one call, kept together so that a test can check the return code and the exact message
// text.
struct Parsed {
    int rc;
    std::string err;
};

// Capturing starts before enter_fd and is read after it, so `err` holds what that one call
// printed. A null `set` is passed through as it is.
Parsed parse(const char* set) {
    testing::internal::CaptureStderr();
    int rc = enter_fd(set);
    return {rc, testing::internal::GetCapturedStderr()};
}

// The parser keeps its result in the globals Fdl and FdlTy, so the fixture empties them before and
// after each test.
class FdTest : public ::testing::Test {
protected:
    void SetUp() override {
        Pn = const_cast<char*>("vrix");
        Fwarn = 0;
        clear();
    }
    void TearDown() override { clear(); }
    static void clear() {
        while (fd_lst* f = Fdl) {
            // The head moves on before its node is freed. A name is null for number items, which
            // free accepts.
            Fdl = f->next;
            std::free(f->fd_name);
            std::free(f);
        }
        // Without this reset, a case after "^0-2" would still find an excluding list and be
        // refused as mixed.
        FdlTy = -1;
    }
};

// Accepted values, with their quiet cases: a repeated number is entered once ("2,2" gives one 2),
// and empty items and a lone ^ add nothing.
TEST_F(FdTest, SetsOfNumbersRangesAndNames) {
    struct Case {
        const char* set;
        std::vector<std::string> want;
        int type;
    } cases[] = {
        {"0-2", {"0-2"}, 0},
        {"1,2,3", {"1", "2", "3"}, 0},
        {"cwd,txt", {"cwd", "txt"}, 0},
        {"2,2", {"2"}, 0},
        {"^0-2", {"0-2"}, 1},
        {"mem,,3,", {"mem", "3"}, 0},
        {"^,^txt", {"txt"}, 1},
        {"2147483647", {"2147483647"}, 0},
        {"0-2147483647", {"0-2147483647"}, 0},
    };
    for (const Case& c : cases) {
        // The framework calls SetUp once per test, not per row, so each row empties the list
        // itself.
        SetUp();
        Parsed p = parse(c.set);
        EXPECT_EQ(p.rc, 0) << c.set;
        EXPECT_EQ(p.err, "") << c.set;
        EXPECT_EQ(items(), c.want) << c.set;
        EXPECT_EQ(FdlTy, c.type) << c.set;
    }
    SetUp();
    parse("cwd");
    EXPECT_EQ(Fdl->fd_low, 1);
    EXPECT_EQ(Fdl->fd_high, 0);
}

// A bad item makes the result 1 but does not stop the parse: "5-2,7" reports 5-2 and still enters
// 7. The first large number would turn into 3 if it were cut to 32 bits.
TEST_F(FdTest, BadItemsAreReportedAndTheOthersStillEntered) {
    struct Case {
        const char* set;
        const char* err;
        std::vector<std::string> want;
    } cases[] = {
        {"-3", "vrix: illegal FD range for -d: -3\n", {}},
        {"3-3", "vrix: -d FD range's low >= its high: 3-3\n", {}},
        {"5-2,7", "vrix: -d FD range's low >= its high: 5-2\n", {"7"}},
        {"5-", "vrix: -d FD range's low >= its high: 5-\n", {}},
        {"1-x,4", "vrix: non-digit in -d FD range: 1-x\n", {"4"}},
        {"1,^2", "vrix: exclude in an include -d list: ^2\n", {"1"}},
        {"^cwd,4-6", "vrix: include in an exclude -d list: 4-6\n", {"cwd"}},
        {"", "vrix: no file descriptor specified\n", {}},
        {nullptr, "vrix: no file descriptor specified\n", {}},
        // Numbers too large for a descriptor are not taken modulo anything.
        {"4294967299,5", "vrix: illegal FD range for -d: 4294967299\n", {"5"}},
        {"^2147483648", "vrix: illegal FD range for -d: 2147483648\n", {}},
        {"0-4294967296", "vrix: illegal FD range for -d: 0-4294967296\n", {}},
        {"4294967296-4294967299", "vrix: illegal FD range for -d: 4294967296-4294967299\n", {}},
    };
    for (const Case& c : cases) {
        SetUp();
        Parsed p = parse(c.set);
        EXPECT_EQ(p.rc, 1) << (c.set ? c.set : "(null)");
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(items(), c.want);
    }
}

// Fwarn is raised after SetUp has cleared it. It silences the message for this error but not the
// return value, and the 1 entered before it stays.
TEST_F(FdTest, MixedKindsFailSilentlyUnderNoWarnings) {
    Fwarn = 1;
    Parsed p = parse("1,^2");
    EXPECT_EQ(p.rc, 1);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(items(), std::vector<std::string>{"1"});
}

TEST_F(FdTest, RangeParserStoresBothEnds) {
    const char* item = "10-200";
    int lo = -1, hi = -1;
    // In "10-200" the dash is at offset 2 and the exclusive end at offset 6.
    EXPECT_EQ(ckfd_range(item, item + 2, item + 6, &lo, &hi), 0);
    EXPECT_EQ(lo, 10);
    EXPECT_EQ(hi, 200);
    item = "x-2";
    testing::internal::CaptureStderr();
    // Here `first` equals `dash`, so the low number is empty. The expected message shows the text
    // from `first` on, which is why the x is missing from it.
    EXPECT_EQ(ckfd_range(item + 1, item + 1, item + 3, &lo, &hi), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vrix: illegal FD range for -d: -2\n");
}

}  // namespace

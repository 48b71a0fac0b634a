/*
 * Runs bracket_number() over a table of well-formed and malformed links.
 */
#include "platform/live/procfs_files.h"

#include <gtest/gtest.h>

TEST(ProcfsFiles, BracketNumberTakesOnlyKindColonBracketDigitsBracket) {
    const struct {
        const char* link;
        const char* kind;
        bool ok;
        // Read only for accepted links, among them the largest 64-bit number, which must come
        // through without wrapping.
        uint64_t n;
    } cases[] = {
        {"socket:[123]", "socket", true, 123},
        {"pipe:[18446744073709551615]", "pipe", true, UINT64_MAX},
        {"pipe:[45]", "socket", false, 0},
        {"socket:[]", "socket", false, 0},
        {"socket:[12a]", "socket", false, 0},
        {"socket:[12", "socket", false, 0},
        {"socket:12]", "socket", false, 0},
        {"/tmp/socket:[1]", "socket", false, 0},
        {"socket", "socket", false, 0},
    };
    for (const auto& c : cases) {
        // Starts at 7, a value no accepted case expects, so a success that left `n` unset would
        // fail.
        uint64_t n = 7;
        EXPECT_EQ(bracket_number(c.link, c.kind, &n), c.ok) << c.link;
        if (c.ok) EXPECT_EQ(n, c.n) << c.link;
    }
}

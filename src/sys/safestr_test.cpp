#include "sys/safestr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Renders through a memory stream so the exact bytes can be compared.
template <typename Fn>
std::string render(Fn write) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    write(f);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

std::string prt(const char* text, int flags) {
    return render([&](FILE* f) { safestrprt(text, f, flags); });
}

std::string prtn(const char* text, int width, int flags) {
    return render([&](FILE* f) { safestrprtn(text, width, f, flags); });
}

TEST(SafePup, EscapesEveryClassOfByte) {
    struct Case {
        unsigned c;
        const char* text;
        int len;
    } cases[] = {
        {8, "\\b", 2},  {9, "\\t", 2},     {10, "\\n", 2},   {12, "\\f", 2},    {13, "\\r", 2},
        {0, "^@", 2},   {1, "^A", 2},      {11, "^K", 2},    {27, "^[", 2},     {31, "^_", 2},
        {255, "^?", 2}, {127, "\\x7f", 4}, {32, "\\x20", 4}, {200, "\\xc8", 4},
    };
    for (const auto& c : cases) {
        int len = 0;
        EXPECT_EQ(std::string(safepup(c.c, &len)), c.text) << c.c;
        EXPECT_EQ(len, c.len) << c.c;
    }
    EXPECT_STREQ(safepup(1, nullptr), "^A");
}

TEST(SafeStrPrt, RendersWithEveryFlag) {
    struct Case {
        const char* text;
        int flags;
        std::string out;
    } cases[] = {
        {nullptr, 4, "\"\""}, {nullptr, 1, "\n"},     {nullptr, 0, ""},       {"a\tb", 0, "a\\tb"},
        {"\x1b", 0, "^["},    {"\x7f", 0, "\\x7f"},   {"\xff", 0, "^?"},      {"\xc8", 0, "\\xc8"},
        {"abc\n", 8, "abc"},  {"abc\n", 0, "abc\\n"}, {"a\nb\n", 8, "a\\nb"}, {"a b", 2, "a\\x20b"},
        {"a b", 0, "a b"},    {"x\n", 13, "\"x\"\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prt(c.text, c.flags), c.out) << (c.text ? c.text : "(null)") << " " << c.flags;
}

TEST(SafeStrPrtn, FillsExactlyTheWidth) {
    EXPECT_EQ(prtn("abcdef", 4, 0), "abcd");
    EXPECT_EQ(prtn("ab", 4, 0), "ab  ");
    EXPECT_EQ(prtn("a\tb", 2, 0), "a ");  // the escape does not fit in one place
    EXPECT_EQ(prtn("a\tb", 3, 0), "a\\t");
    EXPECT_EQ(prtn("ab", 4, 4), "\"ab  \"");
    EXPECT_EQ(prtn("abc", 0, 0), "");
    EXPECT_EQ(prtn("abc", 0, 5), "\"\"\n");
    EXPECT_EQ(prtn(nullptr, 3, 0), "   ");
    EXPECT_EQ(prtn("a b", 9, 2), "a\\x20b   ");
    EXPECT_EQ(prtn("ab\n", 5, 8), "ab   ");
}

TEST(SafeStrLen, CountsTheRendering) {
    EXPECT_EQ(safestrlen(nullptr, 0), 0);
    EXPECT_EQ(safestrlen("", 2), 0);
    EXPECT_EQ(safestrlen("a b", 2), 6);
    EXPECT_EQ(safestrlen("a b", 0), 3);
    EXPECT_EQ(safestrlen("a\tb\xff\xc8", 0), 1 + 2 + 1 + 2 + 4);
    EXPECT_EQ(safestrlen("abc\n", 8 | 4 | 1), 5);  // only the space flag counts
}

TEST(MkStr, CopiesAndJoins) {
    int len = -1;
    char* s = mkstrcpy(nullptr, &len);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(len, 0);
    free(s);

    s = mkstrcpy("hello", &len);
    EXPECT_STREQ(s, "hello");
    EXPECT_EQ(len, 5);
    free(s);

    s = mkstrcat("abc", -1, "/", 1, nullptr, 0, &len);
    EXPECT_STREQ(s, "abc/");
    EXPECT_EQ(len, 4);
    free(s);

    s = mkstrcat("abcdef", 2, nullptr, -1, "xyz", -1, &len);
    EXPECT_STREQ(s, "abxyz");
    EXPECT_EQ(len, 5);
    free(s);

    s = mkstrcat(nullptr, -1, nullptr, -1, nullptr, -1, nullptr);
    EXPECT_STREQ(s, "");
    free(s);
}

TEST(X2Dev, ParsesHexDeviceNumbers) {
    struct Good {
        const char* s;
        uint32_t value;
        size_t end;
    } good[] = {
        {"0x1a2b", 0x1a2b, 6},        {"0X1a2b", 0x1a2b, 6},
        {"1A2B", 0x1a2b, 4},          {"ffffffff00001a2b", 0x1a2b, 16},
        {"FFfffffff", 0xffffffff, 9}, {"1a 2b", 0x1a, 2},
        {"1a,2b", 0x1a, 2},           {"0", 0, 1},
    };
    for (const auto& g : good) {
        uint32_t v = 7;
        const char* p = x2dev(g.s, &v);
        ASSERT_NE(p, nullptr) << g.s;
        EXPECT_EQ(v, g.value) << g.s;
        EXPECT_EQ(static_cast<size_t>(p - g.s), g.end) << g.s;
    }
    for (const char* bad : {"", "0x", "12g4", "1fffffff00001a2b", "-12", " 12", "0x,"}) {
        uint32_t v = 7;
        EXPECT_EQ(x2dev(bad, &v), nullptr) << bad;
        EXPECT_EQ(v, 7u) << bad;
    }
}

TEST(HashByName, MatchesTheDefinedHash) {
    EXPECT_EQ(hashbyname("", 1), 0);
    EXPECT_EQ(hashbyname("", 1024), 0);
    EXPECT_EQ(hashbyname("a", 256), (97 * 31415) & 255);
    EXPECT_EQ(hashbyname("a", 256), 87);
    // "ab": 'a' ^ ('b' << 1); a byte above 127 is sign-extended before its shift.
    EXPECT_EQ(hashbyname("ab", 4096), static_cast<int>(((97u ^ (98u << 1)) * 31415u) & 4095u));
    EXPECT_EQ(hashbyname("\xff", 65536), static_cast<int>((0xffffffffu * 31415u) & 65535u));
    // Shifts run 0..7 and start again at 0 for the ninth byte.
    uint32_t acc = 0;
    const char* nine = "abcdefghi";
    for (int i = 0; i < 9; ++i) acc ^= static_cast<uint32_t>(nine[i]) << (i % 8);
    EXPECT_EQ(hashbyname(nine, 1 << 20), static_cast<int>((acc * 31415u) & ((1u << 20) - 1)));
}

}  // namespace

/*
 * Checks the text renderings and string helpers of safestr in two ways. Tables of hand-written
 * cases pin the exact output, lengths and edge cases such as null, empty and cut-off input. The
 * renderings are then compared with a slow reference that decides one byte at a time, over
 * generated texts, all flag combinations and a range of widths. Stream output is captured in
 * memory, so both sides are plain strings. The comparison runs once in the current locale and
 * again under others, because which bytes count as printable depends on the locale.
 */
#include "sys/safestr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Renders through a memory stream so the exact bytes can be compared.
template <typename Fn>
std::string render(Fn write) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    write(f);
    // The buffer pointer and length are only up to date after a flush or close, so the stream is
    // closed before they are read. The buffer then belongs to the caller, hence the free below.
    fclose(f);
    // Built from the length rather than the terminator, so a stray NUL in the output would show up
    // in a comparison.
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
        // The escape is copied into a string at once because the next safepup call may overwrite
        // its buffer. Control bytes come out as the byte plus 64: 11 gives 75, which is K, and 27
        // gives 91, the opening bracket.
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
    // Flags 13 combine newline, quotes and dropping the final newline: the text's own newline
    // vanishes inside the quotes, and the requested one follows the closing quote. A null text
    // still gets its quotes and newline.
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
    // Flags 5 add quotes and a newline outside the field, so they appear even when the width is 0.
    EXPECT_EQ(prtn("abc", 0, 5), "\"\"\n");
    EXPECT_EQ(prtn(nullptr, 3, 0), "   ");
    // The escaped space takes four places, so the text fills 1 + 4 + 1 = 6 of the 9 and three
    // blanks follow.
    EXPECT_EQ(prtn("a b", 9, 2), "a\\x20b   ");
    EXPECT_EQ(prtn("ab\n", 5, 8), "ab   ");
}

TEST(IsUtf8, AcceptsWellFormedTextOnly) {
    struct Case {
        const char* text;
        bool utf8;
    } cases[] = {
        {"", true},
        {"plain/path\n\x01\x7f", true},
        {"\xc3\xa9t\xc3\xa9", true},                  // two-byte forms
        {"\xe2\x82\xac \xef\xbf\xbf", true},          // three bytes: the euro sign, U+FFFF
        {"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true},  // four bytes, up to U+10FFFF
        {"\xff", false},
        {"a\x80z", false},  // a continuation byte alone
        {"\xc3", false},    // cut short at the end
        {"\xe2\x82", false},
        {"\xc3(", false},     // lead byte without its continuation
        {"\xc0\xaf", false},  // overlong forms
        {"\xe0\x80\xaf", false},
        {"\xf0\x80\x80\xaf", false},
        {"\xed\xa0\x80", false},      // a UTF-16 surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
    };
    // The failure message goes through safestr_text, so malformed bytes are printed as readable
    // escapes.
    for (const Case& c : cases) EXPECT_EQ(is_utf8(c.text), c.utf8) << safestr_text(c.text);
}

TEST(SafeStrLen, CountsTheRendering) {
    EXPECT_EQ(safestrlen(nullptr, 0), 0);
    EXPECT_EQ(safestrlen("", 2), 0);
    EXPECT_EQ(safestrlen("a b", 2), 6);
    EXPECT_EQ(safestrlen("a b", 0), 3);
    EXPECT_EQ(safestrlen("a\tb\xff\xc8", 0), 1 + 2 + 1 + 2 + 4);
    // Three letters plus a two-character escape make 5: the newline is counted although the flags
    // ask to drop it.
    EXPECT_EQ(safestrlen("abc\n", 8 | 4 | 1), 5);  // only the space flag counts
}

// The plain run ends at the first byte that the rendering changes; a text
// that is one plain run renders as itself.
TEST(SafeStrPlainLength, EndsAtTheFirstEscapedByte) {
    struct Case {
        const char* text;
        int flags;
        size_t plain;
    } cases[] = {
        {nullptr, 0, 0}, {"", 0, 0},          {"0xc1234567", 0, 10}, {"a b", 0, 3},
        {"a b", 2, 1},   {"ab\x1b[2J", 0, 2}, {"\xff", 0, 0},        {"x\n", 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        size_t plain = safestr_plain_length(c.text, c.flags);
        EXPECT_EQ(plain, c.plain);
        // The plain length honours only the space flag, so the rendering is compared under that
        // flag alone. With the drop flag left in, the newline of the last case would disappear
        // instead of being escaped.
        if (c.text && !c.text[plain]) EXPECT_EQ(prt(c.text, c.flags & 2), c.text);
        if (c.text && c.text[plain]) EXPECT_NE(prt(c.text, c.flags & 2), c.text);
    }
}

TEST(CopyCut, CopiesWhatFitsAndTerminates) {
    struct Case {
        const char* src;
        size_t size;
        std::string out;
    } cases[] = {
        {"sock", 8, "sock"}, {"1234567", 8, "1234567"}, {"12345678", 8, "1234567"}, {"abc", 1, ""},
        {"", 4, ""},         {"abc", 4, "abc"},
    };
    for (const auto& c : cases) {
        char buf[16];
        // The filler makes the byte just after the permitted size recognisable, so the last check
        // can tell whether it was touched. A case's size must stay below 16 for that byte to lie
        // inside the buffer.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(copy_cut(buf, c.size, c.src), c.out.size()) << c.src << " " << c.size;
        EXPECT_EQ(std::string(buf), c.out) << c.src << " " << c.size;
        EXPECT_EQ(buf[c.size], 'x') << "wrote past the buffer: " << c.src;
    }
}

TEST(MkStr, CopiesAndJoins) {
    int len = -1;
    // A null source yields an allocated empty string, since a null result is reserved for running
    // out of memory.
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

    // A given length takes only a prefix, here the first 2 of 6 bytes, and a null piece is skipped
    // before its negative length could lead to a strlen.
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
        // The end is measured from the original start, so a 0x prefix counts: 0x1a2b ends at 6,
        // not 4.
        EXPECT_EQ(static_cast<size_t>(p - g.s), g.end) << g.s;
    }
    // Rejected are inputs with no digits before the terminator (a leading space is itself a
    // terminator), non-hex characters, and a digit other than f ahead of the last eight. The
    // preset 7 shows that a failed parse leaves the output alone.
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
    // The literal guards against a mistake shared with the formula above: 97 * 31415 is 3047255,
    // whose low eight bits are 87.
    EXPECT_EQ(hashbyname("a", 256), 87);
    // "ab": 'a' ^ ('b' << 1); a byte above 127 is sign-extended before its shift.
    EXPECT_EQ(hashbyname("ab", 4096), static_cast<int>(((97u ^ (98u << 1)) * 31415u) & 4095u));
    // The byte is taken as -1, so the accumulator becomes all ones before the multiplication.
    EXPECT_EQ(hashbyname("\xff", 65536), static_cast<int>((0xffffffffu * 31415u) & 65535u));
    // Shifts run 0..7 and start again at 0 for the ninth byte.
    uint32_t acc = 0;
    const char* nine = "abcdefghi";
    for (int i = 0; i < 9; ++i) acc ^= static_cast<uint32_t>(nine[i]) << (i % 8);
    EXPECT_EQ(hashbyname(nine, 1 << 20), static_cast<int>((acc * 31415u) & ((1u << 20) - 1)));
}

// The renderings byte by byte, as the definitions say: the reference that
// the run-at-a-time renderings must match exactly.
bool reference_passes(unsigned char c, int flags) {
    // Asks isprint afresh for every byte, with no table, so it follows a locale change by itself.
    if ((flags & SAFE_SPACE_ESC) && c == ' ') return false;
    return std::isprint(c) != 0;
}

// With `cut` false the width is ignored and nothing is padded, which models the unbounded
// rendering; with it true the result is a fixed field.
std::string reference_prtn(const char* text, int width, int flags, bool cut) {
    std::string out;
    if (flags & SAFE_QUOTES) out += '"';
    int count = 0;
    for (const char* p = text; p && *p && (!cut || count < width); ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (reference_passes(c, flags)) {
            out += static_cast<char>(c);
            ++count;
            continue;
        }
        if ((flags & SAFE_DROP_FINAL_NL) && p[0] == '\n' && p[1] == '\0') break;
        int len = 0;
        // The escapes come from the same safepup that the tested code uses, so their spelling is
        // verified only by the SafePup test.
        const char* esc = safepup(c, &len);
        // The first escape that does not fit ends the text, even if a later byte would fit: a tab
        // after one letter in width 2 leaves a blank.
        if (cut && count + len > width) break;
        out += esc;
        count += len;
    }
    // The clamp matters for a negative width, which would otherwise turn into a huge size_t.
    if (cut) out.append(static_cast<size_t>(std::max(width - count, 0)), ' ');
    if (flags & SAFE_QUOTES) out += '"';
    if (flags & SAFE_NEWLINE) out += '\n';
    return out;
}

int reference_len(const char* text, int flags) {
    int len = 0;
    for (const char* p = text; p && *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        // The escape lengths are spelled out here instead of asking safepup, which keeps this
        // count independent of it.
        len += reference_passes(c, flags) ? 1 : (c < 32 || c == 255) ? 2 : 4;
    }
    return len;
}

// Texts that exercise every path: each byte value alone and between
// printable runs, escapes at the start and the end, a final newline, runs
// longer than any buffer, and pseudo-random mixes.
std::vector<std::string> tricky_texts() {
    std::vector<std::string> texts = {
        "",    "a",     " ",     "  lead",           "trail  ",    "\n",
        "a\n", "a\n\n", "\n\na", "\x01\x7f\x80\xff", "mid\tdle\n", "a b\tc d\n"};
    // Starts at 1 because the texts are passed on as C strings, where a NUL would end them.
    for (int c = 1; c < 256; ++c) {
        texts.push_back(std::string(1, static_cast<char>(c)));
        texts.push_back("ab" + std::string(1, static_cast<char>(c)) + "cd");
    }
    texts.push_back(std::string(5000, 'x'));
    texts.push_back(std::string(3000, 'y') + "\x1b" + std::string(3000, 'z') + "\n");
    // A fixed seed gives the same texts on every run, so a failure can be reproduced.
    uint32_t seed = 12345;
    for (int n = 0; n < 40; ++n) {
        std::string t;
        size_t len = 1 + n * 37 % 300;
        for (size_t i = 0; i < len; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Takes bits 16 to 23, as the lowest bits of such a generator repeat quickly. A value
            // not divisible by 4 becomes a letter (5 gives f); the others stay as they are, except
            // that 0 becomes a space so the text is not cut short.
            auto c = static_cast<unsigned char>(seed >> 16);
            // Mostly printable, with control, high and space bytes mixed in.
            t += static_cast<char>(c % 4 ? 'a' + c % 26 : c ? c : ' ');
        }
        texts.push_back(t);
    }
    return texts;
}

// Returns void because the ASSERT macros need it; a mismatch leaves only this function, and the
// caller carries on.
void expect_renderings_match_reference() {
    for (const std::string& t : tricky_texts()) {
        const char* text = t.c_str();
        // Sixteen values cover every combination of the four flag bits.
        for (int flags = 0; flags < 16; ++flags) {
            ASSERT_EQ(prt(text, flags), reference_prtn(text, 0, flags, false))
                << safestr_text(text) << " flags " << flags;
            ASSERT_EQ(safestrlen(text, flags), reference_len(text, flags))
                << safestr_text(text) << " flags " << flags;
            // The existing content must survive, which shows that the text is appended and not
            // assigned.
            std::string appended = "kept";
            safestr_append(&appended, text, flags);
            ASSERT_EQ(appended, "kept" + reference_prtn(text, 0, flags, false));
            // Widths -1 and 0 must give an empty field, 33 needs more than one block of 32 blanks
            // for short texts, and 7000 exceeds the longest rendering, so even that one is padded.
            for (int width : {-1, 0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 33, 100, 7000}) {
                std::string expected = reference_prtn(text, width, flags, true);
                ASSERT_EQ(prtn(text, width, flags), expected)
                    << safestr_text(text) << " width " << width << " flags " << flags;
                appended = "kept";
                safestr_append_n(&appended, text, width, flags);
                ASSERT_EQ(appended, "kept" + expected);
            }
        }
        ASSERT_EQ(safestr_text(text), reference_prtn(text, 0, 0, false));
    }
}

TEST(SafeStrRuns, MatchTheByteAtATimeRendering) { expect_renderings_match_reference(); }

// The printable bytes are those of the locale in force when the rendering
// runs, not of the one in force when the program started.
TEST(SafeStrRuns, FollowTheCurrentLocale) {
    // Copied into a string because later setlocale calls may overwrite the returned text.
    std::string saved = setlocale(LC_CTYPE, nullptr);
    for (const char* name : {"C.UTF-8", "C.utf8", "POSIX", "C"}) {
        // A locale that is not installed makes setlocale return null and leaves the current one in
        // force, so it is skipped.
        if (!setlocale(LC_CTYPE, name)) continue;
        SCOPED_TRACE(name);
        expect_renderings_match_reference();
    }
    // Puts the locale back for tests that run later in the same process.
    setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace

// The image format round trip and the reader's checks on hostile files.
#include "platform/image/image_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/image/image_builder.h"
#include "platform/image/image_format.h"

using namespace kimage;

namespace {

// The record starts zeroed, and strncpy writes no terminator when comm has COMMLEN or more
// characters, so the end of a long name rests on the zeros already there. Each test process gets
// parent 1 and leads its own group.
kern::kinfo_proc make_proc(int pid, const char* comm) {
    kern::kinfo_proc p{};
    p.p_pid = pid;
    p.p_ppid = 1;
    p.p_pgid = pid;
    p.p_stat = kern::SRUN;
    std::strncpy(p.p_comm, comm, kern::COMMLEN);
    return p;
}

// EXPECT is used because gtest's ASSERT macros need a function returning void. A failed parse
// therefore still returns null, and callers must ASSERT the result before they dereference it.
std::unique_ptr<ImageSource> parse_ok(const std::string& bytes) {
    std::string err;
    auto src = ImageSource::parse(bytes, &err);
    EXPECT_TRUE(src) << err;
    return src;
}

// The result is cut to the count that read returns, so a short read shows as a shorter string and
// a refused one as "". The '?' filler shows up in the comparison if read counts bytes it did not
// write.
std::string read_str(ImageSource& s, kern::KAddr addr, size_t len) {
    std::string buf(len, '?');
    buf.resize(s.read(addr, buf.data(), len));
    return buf;
}

}  // namespace

TEST(ImageBuilder, PlacementsMergeAndOverwrite) {
    ImageBuilder b;
    b.place(0x1000, "abcd", 4);
    b.place(0x1004, "efgh", 4);   // touches: one segment
    b.place(0x1002, "XY", 2);     // overwrites inside
    // Covers 0x0ffe to 0x1002. The run held "abXYefgh" from 0x1000, so this replaces 'a', 'b' and
    // 'X' and leaves 'Y' at 0x1003: 5 new bytes plus "Yefgh" make the 10 expected below.
    b.place(0x0ffe, "12345", 5);  // overlaps the start
    b.place(0x2000, "zz", 2);     // separate
    auto s = parse_ok(b.bytes());
    ASSERT_TRUE(s);
    ASSERT_EQ(s->segments().size(), 2u);
    EXPECT_EQ(s->segments()[0].addr, 0x0ffeu);
    EXPECT_EQ(s->segments()[0].size, 10u);
    EXPECT_EQ(read_str(*s, 0x0ffe, 10), "12345Yefgh");
    EXPECT_EQ(read_str(*s, 0x2000, 2), "zz");
}

TEST(ImageBuilder, PlacementBridgingTwoRunsJoinsThem) {
    ImageBuilder b;
    b.place(0x10, "aa", 2);
    b.place(0x20, "bb", 2);
    // Sixteen bytes from 0x11 end at 0x20, so they overwrite the second 'a' and the first 'b' as
    // well as the gap. One 'a' at 0x10 and one 'b' at 0x21 survive, giving 0x12 bytes in one
    // segment.
    b.place(0x11, std::string(0x10, 'c').data(), 0x10);  // 0x11..0x20 covers the gap
    auto s = parse_ok(b.bytes());
    ASSERT_TRUE(s);
    ASSERT_EQ(s->segments().size(), 1u);
    EXPECT_EQ(read_str(*s, 0x10, 0x12), "a" + std::string(0x10, 'c') + "b");
}

// Addresses are 32 bits wide: from 0xfffffffe only two bytes fit, so "cd" is dropped rather than
// wrapped round to address 0. The read of 4 bytes stops at the same edge.
TEST(ImageBuilder, PlacementAtTheTopOfTheAddressSpaceIsCut) {
    ImageBuilder b;
    b.place(0xfffffffe, "abcd", 4);
    auto s = parse_ok(b.bytes());
    ASSERT_TRUE(s);
    ASSERT_EQ(s->segments().size(), 1u);
    EXPECT_EQ(s->segments()[0].size, 2u);
    EXPECT_EQ(read_str(*s, 0xfffffffe, 4), "ab");
}

TEST(ImageSource, ReadsAreExactShortOrEmpty) {
    ImageBuilder b;
    b.place(0x1000, "0123456789", 10);
    // Stored little-endian, so the bytes in memory are 11 22 33 44. The run now ends at 0x100e,
    // which is why the read at 0x100c below gets just two bytes.
    b.put_u32(0x100a, 0x44332211);  // adjacent: continues the same memory
    b.place(0x3000, "tail", 4);
    auto s = parse_ok(b.bytes());
    ASSERT_TRUE(s);
    EXPECT_EQ(read_str(*s, 0x1000, 10), "0123456789");
    EXPECT_EQ(read_str(*s, 0x1008, 6), std::string("89\x11\x22\x33\x44"));
    EXPECT_EQ(read_str(*s, 0x100c, 100), "\x33\x44");  // short at the end
    // The start address decides: three of these four bytes are held, but the first is not, so
    // nothing is returned. A read never skips ahead to the next segment.
    EXPECT_EQ(read_str(*s, 0x0fff, 4), "");            // before the segment
    EXPECT_EQ(read_str(*s, 0x2000, 4), "");            // in a hole
    EXPECT_EQ(read_str(*s, 0x3002, 4), "il");
    EXPECT_EQ(read_str(*s, 0, 4), "");
}

TEST(ImageSource, SymbolsAndProcessTableRoundTrip) {
    ImageBuilder b;
    b.symbol("_nchash", 0x2000);
    b.symbol("_nchashtbl", 0x2004);
    // Placing a name again keeps a single entry with the last value. The image would otherwise
    // hold the name twice, which the parser rejects. "_nchash" is also a prefix of "_nchashtbl",
    // so the lookups below show that names match over their whole length.
    b.symbol("_nchash", 0x3000);  // replaced
    b.process(make_proc(1, "init"));
    b.process(make_proc(42, "a-very-long-command-name"));
    auto s = parse_ok(b.bytes());
    ASSERT_TRUE(s);
    kern::KAddr v = 0;
    EXPECT_TRUE(s->symbol("_nchash", &v));
    EXPECT_EQ(v, 0x3000u);
    EXPECT_TRUE(s->symbol("_nchashtbl", &v));
    EXPECT_EQ(v, 0x2004u);
    EXPECT_FALSE(s->symbol("_nosuch", &v));
    EXPECT_FALSE(s->symbol("", &v));
    std::vector<kern::kinfo_proc> procs;
    ASSERT_TRUE(s->processes(&procs));
    ASSERT_EQ(procs.size(), 2u);
    EXPECT_EQ(procs[1].p_pid, 42);
    EXPECT_STREQ(procs[1].p_comm, "a-very-long-comm");
}

// The image holds a process record as well as the failure text. The stored failure wins:
// processes() returns false and error() gives the text from the image.
TEST(ImageSource, StoredProcessTableFailure) {
    ImageBuilder b;
    b.process(make_proc(7, "x"));
    b.fail_process_table("proc table unreadable");
    auto s = parse_ok(b.bytes());
    ASSERT_TRUE(s);
    std::vector<kern::kinfo_proc> procs;
    EXPECT_FALSE(s->processes(&procs));
    EXPECT_EQ(s->error(), "proc table unreadable");
}

// A valid image with one symbol, two segments, one process and a failure
// text, and ways to break each part of it.
class HostileImage : public ::testing::Test {
protected:
    // Each part is there for some case to damage: two segments allow overlap and wrong order, and
    // the failure text sets the flag whose removal is then an error. The first segment spans
    // 0x1000 to 0x1008, numbers the cases rely on.
    std::string valid() {
        ImageBuilder b;
        b.symbol("_sym", 0x100);
        b.place(0x1000, "abcdefgh", 8);
        b.place(0x2000, "ijkl", 4);
        b.process(make_proc(3, "p"));
        b.fail_process_table("no");
        return b.bytes();
    }
    // Header and table fields are 32-bit little-endian. Neither helper checks `at`, so four bytes
    // must remain there in the string.
    static uint32_t get(const std::string& d, size_t at) { return get_le32(&d[at]); }
    static void set(std::string& d, size_t at, uint32_t v) { set_le32(&d[at], v); }
    // Byte position of a field in segment entry i: field 0 is the address, 1 the size, 2 the
    // offset of its bytes in the file. The table is found through the header, so call this before
    // damaging H_SEGMENT_OFFSET.
    static size_t seg(const std::string& d, int i, int field) {
        return get(d, H_SEGMENT_OFFSET) + i * SEGMENT_ENTRY_SIZE + field * 4;
    }
    // Looks at the first symbol's entry only: field 0 is the name's offset, counted from the start
    // of the string area, and field 1 its length.
    static size_t sym(const std::string& d, int field) {
        return get(d, H_SYMBOL_OFFSET) + field * 4;
    }
};

// Each case must be stopped by the check it names, not by an earlier one, so the order of the
// parser's checks matters here. Counts come in two strengths: 0x10000000 segments break the limit
// on the count itself, while 100000 pass it and fail because the table would run outside the file.
// Values near 0xffffffff would wrap to small numbers if offset and size were added in 32 bits.
TEST_F(HostileImage, EveryCheckRejectsWithAReason) {
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        // A part of the expected message, matched anywhere in it, so rewording an error in the
        // parser can fail a case here.
        const char* reason;
    };
    const Case cases[] = {
        {"empty file", [](std::string& d) { d.clear(); }, "bad magic"},
        {"wrong magic", [](std::string& d) { d[0] = 'X'; }, "bad magic"},
        {"header cut", [](std::string& d) { d.resize(20); }, "truncated image header"},
        {"magic only", [](std::string& d) { d.resize(8); }, "truncated image header"},
        {"future version", [](std::string& d) { set(d, H_VERSION, 2); },
         "unsupported image version 2"},
        {"header size", [](std::string& d) { set(d, H_HEADER_SIZE, 1000); }, "bad header size"},
        {"file cut", [](std::string& d) { d.pop_back(); }, "truncated image"},
        {"trailing bytes", [](std::string& d) { d += 'x'; }, "trailing bytes"},
        {"unknown flag", [](std::string& d) { set(d, H_FLAGS, 6); }, "unknown header flags"},
        {"strings outside", [](std::string& d) { set(d, H_STRINGS_SIZE, 0xffffffff); },
         "string area"},
        {"strings in header", [](std::string& d) { set(d, H_STRINGS_OFFSET, 4); }, "string area"},
        {"symbol count", [](std::string& d) { set(d, H_SYMBOL_COUNT, 0xffffffff); },
         "absurd symbol count"},
        {"symbol table outside",
         [](std::string& d) { set(d, H_SYMBOL_OFFSET, uint32_t(d.size() - 4)); }, "symbol table"},
        {"symbol name empty", [](std::string& d) { set(d, sym(d, 1), 0); }, "bad name length"},
        {"symbol name huge", [](std::string& d) { set(d, sym(d, 1), 0x7fffffff); },
         "bad name length"},
        {"symbol name outside", [](std::string& d) { set(d, sym(d, 0), 0xfffffff0); },
         "outside the string area"},
        {"symbol name NUL",
         [](std::string& d) { d[get(d, H_STRINGS_OFFSET) + get(d, sym(d, 0)) + 1] = '\0'; },
         "NUL byte"},
        {"segment count", [](std::string& d) { set(d, H_SEGMENT_COUNT, 0x10000000); },
         "absurd segment count"},
        {"segment table outside", [](std::string& d) { set(d, H_SEGMENT_COUNT, 100000); },
         "segment table"},
        {"empty segment", [](std::string& d) { set(d, seg(d, 0, 1), 0); }, "is empty"},
        {"segment wraps", [](std::string& d) { set(d, seg(d, 1, 0), 0xfffffffe); },
         "past the end of the address space"},
        {"segments overlap", [](std::string& d) { set(d, seg(d, 1, 0), 0x1004); }, "overlaps"},
        {"segments unsorted", [](std::string& d) { set(d, seg(d, 1, 0), 0x10); }, "overlaps"},
        {"segment bytes cut", [](std::string& d) { set(d, seg(d, 1, 1), 5); }, "truncated"},
        {"segment bytes far", [](std::string& d) { set(d, seg(d, 0, 2), 0xfffffff0); },
         "truncated"},
        {"segment in header", [](std::string& d) { set(d, seg(d, 0, 2), 0); }, "truncated"},
        {"process count", [](std::string& d) { set(d, H_PROCESS_COUNT, 0x7fffffff); },
         "absurd process count"},
        {"process table outside", [](std::string& d) { set(d, H_PROCESS_COUNT, 1000); },
         "process table"},
        {"failure text, no flag", [](std::string& d) { set(d, H_FLAGS, 0); },
         "without the failure flag"},
        {"failure text huge", [](std::string& d) { set(d, H_PROCESS_ERROR_LENGTH, 100000); },
         "absurd process-table failure text"},
        {"failure text outside", [](std::string& d) { set(d, H_PROCESS_ERROR_OFFSET, 0xffffffff); },
         "outside the string area"},
    };
    // Shows that the undamaged image parses, so each rejection below comes from the damage alone.
    ASSERT_TRUE(parse_ok(valid()));
    for (const Case& c : cases) {
        // A fresh image for each case, so that damage does not add up. The checks in the loop are
        // EXPECTs, so one failing case does not hide the later ones.
        std::string d = valid();
        c.damage(d);
        std::string err;
        EXPECT_FALSE(ImageSource::parse(d, &err)) << c.what;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << ": " << err;
    }
}

// The builder merges equal names, so the duplicate is made in the finished bytes. Both names are
// two characters long, so copying the first entry's name offset into the second is enough to make
// it read "_a" too.
TEST_F(HostileImage, DuplicateSymbolIsRejected) {
    ImageBuilder b;
    b.symbol("_a", 1);
    b.symbol("_b", 2);
    std::string d = b.bytes();
    // Point the second name at the first one's bytes.
    size_t second = get(d, H_SYMBOL_OFFSET) + SYMBOL_ENTRY_SIZE;
    set(d, second, get(d, get(d, H_SYMBOL_OFFSET)));
    std::string err;
    EXPECT_FALSE(ImageSource::parse(d, &err));
    EXPECT_NE(err.find("duplicates"), std::string::npos) << err;
}

TEST(ImageSourceLoad, FileErrorsKeepTheirErrno) {
    std::string err;
    // Clears any ENOENT left by earlier code, which would otherwise satisfy the first check. The
    // second check needs no reset, since it expects a different value.
    errno = 0;
    EXPECT_FALSE(ImageSource::load("/nonexistent/image", &err));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(ImageSource::load("/", &err));
    EXPECT_EQ(errno, EISDIR);
    // /dev/null opens without error and reads as empty, which the parser would report as "bad
    // magic". This message shows that the kind of file is checked before its contents.
    EXPECT_FALSE(ImageSource::load("/dev/null", &err));
    EXPECT_EQ(err, "not a regular file");
}

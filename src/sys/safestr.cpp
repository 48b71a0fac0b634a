// Printable renderings of untrusted text and the string helpers.
#include "sys/safestr.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// The escape most recently built by safepup.
thread_local char up[8];

// The bytes that are written unchanged: those printable in the current
// locale, and the space unless spaces are escaped. A rendering consults the
// class of every byte it writes, so the answer for each byte is kept in a
// table, made again whenever the locale's class table changes (the table
// that isprint reads, so the answer is the same).
class Passing {
public:
    explicit Passing(int flags) : passes_(table((flags & SAFE_SPACE_ESC) != 0)) {}
    // NUL never passes.
    bool operator()(unsigned char c) const { return passes_[c]; }
    // The end of the run of passing bytes that starts at `p`.
    const char* run_end(const char* p) const {
        while (passes_[static_cast<unsigned char>(*p)]) ++p;
        return p;
    }

private:
    static const bool* table(bool escape_space) {
        thread_local bool tables[2][256];
#ifdef __GLIBC__
        thread_local const unsigned short* made_for = nullptr;
        const unsigned short* classes = *__ctype_b_loc();  // follows setlocale
        if (classes != made_for) {
            for (int c = 0; c < 256; ++c)
                tables[0][c] = tables[1][c] = (classes[c] & _ISprint) != 0;
            made_for = classes;
#else
        {
            for (int c = 0; c < 256; ++c) tables[0][c] = tables[1][c] = std::isprint(c) != 0;
#endif
            tables[0][0] = tables[1][0] = false;
            tables[1][static_cast<unsigned char>(' ')] = false;
        }
        return tables[escape_space ? 1 : 0];
    }

    const bool* passes_;
};

bool is_final_newline(const char* p, int flags) {
    return (flags & SAFE_DROP_FINAL_NL) && p[0] == '\n' && p[1] == '\0';
}

// The length of safepup's escape of byte `c`.
int escape_length(unsigned char c) { return (c < 32 || c == 255) ? 2 : 4; }

}  // namespace

const char* safepup(unsigned int c, int* lenp) {
    const char* text;
    int len = 2;
    switch (c) {
        case 8:
            text = "\\b";
            break;
        case 9:
            text = "\\t";
            break;
        case 10:
            text = "\\n";
            break;
        case 12:
            text = "\\f";
            break;
        case 13:
            text = "\\r";
            break;
        case 255:
            text = "^?";
            break;
        default:
            if (c < 32) {
                snprintf(up, sizeof up, "^%c", static_cast<int>(c + 64));
            } else {
                snprintf(up, sizeof up, "\\x%02x", c & 0xffu);
                len = 4;
            }
            text = up;
    }
    if (lenp) *lenp = len;
    return text;
}

namespace {

// Where a rendering goes: a stream, or the end of a string.
struct StreamSink {
    FILE* stream;
    void put(const char* p, size_t n) { fwrite(p, 1, n, stream); }
    void put(char c) { putc(c, stream); }
};

struct StringSink {
    std::string* out;
    void put(const char* p, size_t n) { out->append(p, n); }
    void put(char c) { out->push_back(c); }
};

// The rendering of `text` (may be null) under `flags`: when `fixed`, in a
// field of exactly `width` characters (escapes never split, spaces padding
// it). Each run of passing bytes is copied in one piece; the bytes between
// runs are escaped one by one.
template <class Sink>
void render(Sink sink, const char* text, int flags, bool fixed, int width) {
    if (flags & SAFE_QUOTES) sink.put('"');
    long long count = 0;
    if (text) {
        const Passing passes(flags);
        for (const char* p = text; *p && (!fixed || count < width);) {
            const char* end = passes.run_end(p);
            if (end != p) {
                auto n = static_cast<size_t>(end - p);
                if (fixed) n = std::min(n, static_cast<size_t>(width - count));
                sink.put(p, n);
                count += static_cast<long long>(n);
                p += n;
                continue;
            }
            if (is_final_newline(p, flags)) break;
            int len = 0;
            const char* esc = safepup(static_cast<unsigned char>(*p), &len);
            if (fixed && count + len > width) break;
            sink.put(esc, static_cast<size_t>(len));
            count += len;
            ++p;
        }
    }
    static const char blanks[] = "                                ";
    while (fixed && count < width) {
        auto n = std::min(static_cast<size_t>(width - count), sizeof blanks - 1);
        sink.put(blanks, n);
        count += static_cast<long long>(n);
    }
    if (flags & SAFE_QUOTES) sink.put('"');
    if (flags & SAFE_NEWLINE) sink.put('\n');
}

}  // namespace

void safestrprt(const char* text, FILE* stream, int flags) {
    render(StreamSink{stream}, text, flags, false, 0);
}

std::string safestr_text(const char* text) {
    std::string out;
    safestr_append(&out, text, 0);
    return out;
}

void safestr_append(std::string* out, const char* text, int flags) {
    render(StringSink{out}, text, flags, false, 0);
}

void safestrprtn(const char* text, int width, FILE* stream, int flags) {
    render(StreamSink{stream}, text, flags, true, width);
}

void safestr_append_n(std::string* out, const char* text, int width, int flags) {
    render(StringSink{out}, text, flags, true, width);
}

int safestrlen(const char* text, int flags) {
    if (!text) return 0;
    const Passing passes(flags);
    int len = 0;
    for (const char* p = text; *p;) {
        const char* end = passes.run_end(p);
        len += static_cast<int>(end - p);
        if (!*end) break;
        len += escape_length(static_cast<unsigned char>(*end));
        p = end + 1;
    }
    return len;
}

size_t safestr_plain_length(const char* text, int flags) {
    if (!text) return 0;
    return static_cast<size_t>(Passing(flags).run_end(text) - text);
}

bool is_utf8(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        // The lead byte gives the sequence length and the range of the first
        // continuation byte, which rules out overlong forms, surrogates and
        // code points above U+10FFFF.
        int more;
        unsigned char low = 0x80, high = 0xbf;
        if (*p >= 0xc2 && *p <= 0xdf) {
            more = 1;
        } else if (*p >= 0xe0 && *p <= 0xef) {
            more = 2;
            if (*p == 0xe0) low = 0xa0;
            if (*p == 0xed) high = 0x9f;
        } else if (*p >= 0xf0 && *p <= 0xf4) {
            more = 3;
            if (*p == 0xf0) low = 0x90;
            if (*p == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < more; ++i, ++p) {
            if (*p < low || *p > high) return false;  // also ends at the NUL
            low = 0x80;
            high = 0xbf;
        }
    }
    return true;
}

size_t copy_cut(char* dst, size_t size, const char* src) {
    // A loop rather than strnlen and memcpy: the texts are a few bytes.
    size_t len = 0;
    for (; len + 1 < size && src[len]; ++len) dst[len] = src[len];
    dst[len] = '\0';
    return len;
}

char* mkstrcpy(const char* src, int* lenp) {
    size_t len = src ? strlen(src) : 0;
    if (lenp) *lenp = static_cast<int>(len);
    auto* copy = static_cast<char*>(malloc(len + 1));
    if (!copy) return nullptr;
    if (len) memcpy(copy, src, len);
    copy[len] = '\0';
    return copy;
}

char* mkstrcat(const char* s1, int l1, const char* s2, int l2, const char* s3, int l3, int* lenp) {
    const char* piece[3] = {s1, s2, s3};
    size_t plen[3] = {0, 0, 0};
    const int given[3] = {l1, l2, l3};
    size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        if (!piece[i]) continue;
        plen[i] = given[i] < 0 ? strlen(piece[i]) : static_cast<size_t>(given[i]);
        total += plen[i];
    }
    if (lenp) *lenp = static_cast<int>(total);
    auto* joined = static_cast<char*>(malloc(total + 1));
    if (!joined) return nullptr;
    char* out = joined;
    for (int i = 0; i < 3; ++i) {
        if (!piece[i] || !plen[i]) continue;
        memcpy(out, piece[i], plen[i]);
        out += plen[i];
    }
    *out = '\0';
    return joined;
}

const char* x2dev(const char* s, uint32_t* devp) {
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    const char* end = s;
    for (; *end && *end != ' ' && *end != ','; ++end)
        if (!std::isxdigit(static_cast<unsigned char>(*end))) return nullptr;
    size_t digits = static_cast<size_t>(end - s);
    if (digits == 0) return nullptr;
    // Digits ahead of the last 8 may only be the sign extension of a wider
    // printed value.
    for (; digits > 8; --digits, ++s)
        if (*s != 'f' && *s != 'F') return nullptr;
    uint32_t value = 0;
    for (; s < end; ++s) {
        auto c = static_cast<unsigned char>(*s);
        uint32_t digit =
            std::isdigit(c) ? c - '0' : static_cast<uint32_t>(std::tolower(c) - 'a' + 10);
        value = (value << 4) + digit;
    }
    *devp = value;
    return end;
}

int hashbyname(const char* name, int mod) {
    uint32_t acc = 0;
    int shift = 0;
    for (const char* p = name; *p; ++p) {
        int c = static_cast<signed char>(*p);
        acc ^= static_cast<uint32_t>(c) << shift;
        if (++shift > 7) shift = 0;
    }
    return static_cast<int>((acc * 31415u) & static_cast<uint32_t>(mod - 1));
}

// Printable renderings of untrusted text and the string helpers.
#include "sys/safestr.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// The escape most recently built by safepup.
char up[8];

// The bytes that are written unchanged: those printable in the current
// locale, and the space unless spaces are escaped. A rendering consults the
// class of every byte it writes, so the classes are read from the C
// library's own table where it has one (the table that isprint reads, so the
// answer is the same) rather than through a call per byte.
class Passing {
public:
    explicit Passing(int flags) : escape_space_((flags & SAFE_SPACE_ESC) != 0) {}
    bool operator()(unsigned char c) const {
        if (escape_space_ && c == ' ') return false;
#ifdef __GLIBC__
        return (classes_[c] & _ISprint) != 0;
#else
        return std::isprint(c) != 0;
#endif
    }
    // The end of the run of passing bytes that starts at `p`.
    const char* run_end(const char* p) const {
        while (*p && (*this)(static_cast<unsigned char>(*p))) ++p;
        return p;
    }

private:
    bool escape_space_;
#ifdef __GLIBC__
    const unsigned short* classes_ = *__ctype_b_loc();  // follows setlocale
#endif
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

// The renderings below copy each run of passing bytes in one piece and
// escape the bytes between runs one by one.

void safestrprt(const char* text, FILE* stream, int flags) {
    if (flags & SAFE_QUOTES) putc('"', stream);
    if (text) {
        const Passing passes(flags);
        for (const char* p = text; *p;) {
            const char* end = passes.run_end(p);
            if (end != p) {
                fwrite(p, 1, static_cast<size_t>(end - p), stream);
                p = end;
                continue;
            }
            if (is_final_newline(p, flags)) break;
            fputs(safepup(static_cast<unsigned char>(*p), nullptr), stream);
            ++p;
        }
    }
    if (flags & SAFE_QUOTES) putc('"', stream);
    if (flags & SAFE_NEWLINE) putc('\n', stream);
}

std::string safestr_text(const char* text) {
    std::string out;
    if (!text) return out;
    const Passing passes(0);
    for (const char* p = text; *p;) {
        const char* end = passes.run_end(p);
        out.append(p, end);
        if (!*end) break;
        out += safepup(static_cast<unsigned char>(*end), nullptr);
        p = end + 1;
    }
    return out;
}

void safestrprtn(const char* text, int width, FILE* stream, int flags) {
    if (flags & SAFE_QUOTES) putc('"', stream);
    int count = 0;
    if (text) {
        const Passing passes(flags);
        for (const char* p = text; count < width && *p;) {
            const char* end = passes.run_end(p);
            if (end != p) {
                size_t n =
                    std::min(static_cast<size_t>(end - p), static_cast<size_t>(width - count));
                fwrite(p, 1, n, stream);
                count += static_cast<int>(n);
                p += n;
                continue;
            }
            if (is_final_newline(p, flags)) break;
            int len = 0;
            const char* esc = safepup(static_cast<unsigned char>(*p), &len);
            if (count + len > width) break;
            fputs(esc, stream);
            count += len;
            ++p;
        }
    }
    static const char blanks[] = "                                ";
    while (count < width) {
        int n = std::min(width - count, static_cast<int>(sizeof blanks) - 1);
        fwrite(blanks, 1, static_cast<size_t>(n), stream);
        count += n;
    }
    if (flags & SAFE_QUOTES) putc('"', stream);
    if (flags & SAFE_NEWLINE) putc('\n', stream);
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

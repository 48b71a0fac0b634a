// Printable renderings of untrusted text and the string helpers.
#include "sys/safestr.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// The escape most recently built by safepup.
char up[8];

// A byte that is written unchanged: printable in the current locale and not
// the space when spaces are escaped.
bool passes(unsigned char c, int flags) {
    if ((flags & SAFE_SPACE_ESC) && c == ' ') return false;
    return std::isprint(c) != 0;
}

bool is_final_newline(const char* p, int flags) {
    return (flags & SAFE_DROP_FINAL_NL) && p[0] == '\n' && p[1] == '\0';
}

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

void safestrprt(const char* text, FILE* stream, int flags) {
    if (flags & SAFE_QUOTES) putc('"', stream);
    if (text) {
        for (const char* p = text; *p; ++p) {
            auto c = static_cast<unsigned char>(*p);
            if (passes(c, flags)) {
                putc(c, stream);
                continue;
            }
            if (is_final_newline(p, flags)) break;
            fputs(safepup(c, nullptr), stream);
        }
    }
    if (flags & SAFE_QUOTES) putc('"', stream);
    if (flags & SAFE_NEWLINE) putc('\n', stream);
}

std::string safestr_text(const char* text) {
    std::string out;
    for (const char* p = text; p && *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (passes(c, 0))
            out += static_cast<char>(c);
        else
            out += safepup(c, nullptr);
    }
    return out;
}

void safestrprtn(const char* text, int width, FILE* stream, int flags) {
    if (flags & SAFE_QUOTES) putc('"', stream);
    int count = 0;
    if (text) {
        for (const char* p = text; count < width && *p; ++p) {
            auto c = static_cast<unsigned char>(*p);
            if (passes(c, flags)) {
                putc(c, stream);
                ++count;
                continue;
            }
            if (is_final_newline(p, flags)) break;
            int len = 0;
            const char* esc = safepup(c, &len);
            if (count + len > width) break;
            fputs(esc, stream);
            count += len;
        }
    }
    for (; count < width; ++count) putc(' ', stream);
    if (flags & SAFE_QUOTES) putc('"', stream);
    if (flags & SAFE_NEWLINE) putc('\n', stream);
}

int safestrlen(const char* text, int flags) {
    int len = 0;
    if (!text) return 0;
    for (const char* p = text; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (passes(c, flags))
            len += 1;
        else if (c < 32 || c == 255)
            len += 2;
        else
            len += 4;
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

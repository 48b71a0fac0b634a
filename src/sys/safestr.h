// Printable renderings of untrusted text, and the small string helpers that
// the rest of the program uses to copy and join strings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Rendering flags of safestrprt, safestrprtn and safestrlen.
constexpr int SAFE_NEWLINE = 1;        // write a newline after the rendering
constexpr int SAFE_SPACE_ESC = 2;      // the space is rendered as an escape
constexpr int SAFE_QUOTES = 4;         // surround the rendering with double quotes
constexpr int SAFE_DROP_FINAL_NL = 8;  // drop a newline that ends the string

// The escape text of byte `c` (0-255); its length (2 or 4) goes to *lenp
// when lenp is not null. The text may live in a static buffer that the next
// call overwrites.
const char* safepup(unsigned int c, int* lenp);

// Writes `text` (may be null) to `stream`, unprintable bytes escaped.
void safestrprt(const char* text, FILE* stream, int flags);

// The rendering of `text` that safestrprt writes with flags 0, as a
// string: for a message that formats an untrusted text with %s.
std::string safestr_text(const char* text);

// Appends to *out what safestrprt writes.
void safestr_append(std::string* out, const char* text, int flags);

// Writes `text` into a field of exactly `width` characters (escapes are
// never split; the field is padded with spaces). Quotes and the newline of
// the flags come on top of the width.
void safestrprtn(const char* text, int width, FILE* stream, int flags);
// Appends to *out what safestrprtn writes.
void safestr_append_n(std::string* out, const char* text, int width, int flags);

// The number of characters that safestrprt would write for `text`, without
// quotes and newline; only SAFE_SPACE_ESC of `flags` is honoured.
int safestrlen(const char* text, int flags);

// The length of the run of bytes at the start of `text` that safestrprt
// writes unchanged under `flags` (only SAFE_SPACE_ESC is honoured): when
// text[length] is the NUL, the rendering is the text itself.
size_t safestr_plain_length(const char* text, int flags);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_utf8(const char* text);

// Copies `src` into `dst`, a buffer of `size` bytes (at least 1), cut to
// fit and NUL-terminated, as snprintf's "%s" would; returns the length
// copied. For the fixed texts that decoders put in place once per object.
size_t copy_cut(char* dst, size_t size, const char* src);

// A heap copy of `src` (an empty string for a null `src`), or null when
// memory runs out. The copy's length goes to *lenp even on failure.
char* mkstrcpy(const char* src, int* lenp);

// A heap string joining up to three pieces; a null piece adds nothing, a
// negative length means the piece's own length. The total length goes to
// *lenp even on failure. Null when memory runs out.
char* mkstrcat(const char* s1, int l1, const char* s2, int l2, const char* s3, int l3, int* lenp);

// Parses a hexadecimal device number at `s` (optional 0x, ended by NUL, space
// or comma; more than 8 digits only as f-sign extension). Returns the position
// of the terminator and stores the value, or returns null and leaves *devp.
const char* x2dev(const char* s, uint32_t* devp);

// A bucket index 0 .. mod-1 of `name`; `mod` is a power of two.
int hashbyname(const char* name, int mod);

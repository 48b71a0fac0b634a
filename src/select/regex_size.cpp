// The expansion bound of a regular expression (see regex_size.h).
#include "select/regex_size.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

// A parenthesized part being measured: the atoms of its finished items, and
// those of the last item, which a repetition that follows multiplies.
struct Part {
    size_t total = 0;
    size_t last = 0;
};

size_t capped(size_t a, size_t b, size_t limit) {
    if (a == 0 || b == 0) return 0;
    return a > (limit + 1) / b ? limit + 1 : std::min(a * b, limit + 1);
}

// Skips the bracket expression that starts at `p` ('['): returns the
// character after its ']', or the end when it has none.
const char* skip_bracket(const char* p) {
    ++p;
    if (*p == '^') ++p;
    if (*p == ']') ++p;  // a leading ']' is a member
    while (*p && *p != ']') {
        if (p[0] == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
            char kind = p[1];
            const char* q = p + 2;
            while (*q && !(q[0] == kind && q[1] == ']')) ++q;
            p = *q ? q + 2 : q;
            continue;
        }
        ++p;
    }
    return *p ? p + 1 : p;
}

// The bound `{m}`, `{m,}` or `{m,n}` whose digits start at `p`: the number of
// copies it writes out (at least 1), with `*end` past its closing brace;
// 0 when it is not a bound.
size_t bound_copies(const char* p, bool extended, const char** end) {
    char* after = nullptr;
    unsigned long m = std::strtoul(p, &after, 10);
    if (after == p) return 0;
    unsigned long n = m;
    bool open = false;
    if (*after == ',') {
        const char* q = after + 1;
        char* nend = nullptr;
        n = std::strtoul(q, &nend, 10);
        if (nend == q) open = true;
        after = nend;
    }
    if (extended ? *after != '}' : (after[0] != '\\' || after[1] != '}')) return 0;
    *end = after + (extended ? 1 : 2);
    unsigned long copies = open ? m + 1 : std::max(m, n);
    return copies ? size_t(copies) : 1;
}

}  // namespace

size_t regex_expansion(const char* expr, bool extended, size_t limit) {
    std::vector<Part> parts(1);
    auto atom = [&](size_t weight) {
        Part& part = parts.back();
        part.total = std::min(part.total + weight, limit + 1);
        part.last = weight;
    };
    auto repeat = [&](size_t copies) {
        Part& part = parts.back();
        size_t grown = capped(part.last, copies, limit);
        part.total = std::min(part.total - part.last + grown, limit + 1);
        part.last = grown;
    };
    for (const char* p = expr; *p;) {
        if (parts.back().total > limit) return limit + 1;
        char c = *p;
        bool escaped = c == '\\' && p[1];
        char e = escaped ? p[1] : '\0';
        const char* end = nullptr;
        size_t copies = 0;
        if (c == '[') {
            p = skip_bracket(p);
            atom(1);
        } else if (extended ? c == '(' : e == '(') {
            parts.emplace_back();
            p += escaped ? 2 : 1;
        } else if ((extended ? c == ')' : e == ')') && parts.size() > 1) {
            size_t inside = std::max<size_t>(parts.back().total, 1);
            parts.pop_back();
            atom(inside);
            p += escaped ? 2 : 1;
        } else if (extended ? c == '|' : e == '|') {
            parts.back().last = 0;  // a repetition after it repeats nothing
            p += escaped ? 2 : 1;
        } else if (extended ? c == '+' : e == '+') {
            repeat(2);  // E+ is written out as E E*
            p += escaped ? 2 : 1;
        } else if (c == '*' || (extended ? c == '?' : e == '?')) {
            p += (c == '*' || !escaped) ? 1 : 2;  // no copy
        } else if ((extended ? c == '{' : e == '{') &&
                   (copies = bound_copies(p + (extended ? 1 : 2), extended, &end))) {
            repeat(copies);
            p = end;
        } else {
            atom(1);
            p += escaped ? 2 : 1;
        }
    }
    size_t total = 0;
    for (const Part& part : parts) total = std::min(total + part.total, limit + 1);
    return total;
}

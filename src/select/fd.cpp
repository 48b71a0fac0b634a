// Parsing of the -d descriptor sets into Fdl.
#include "select/fd.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/driver.h"
#include "app/settings.h"
#include "sys/safestr.h"

// Newest item first, as enter_fd_lst puts each one at the head. The order does not affect
// selection, which only asks whether some item matches.
fd_lst* Fdl = nullptr;
// -1 until an item is stored, then 0 for an including list or 1 for an excluding one.
int FdlTy = -1;

namespace {

// True for an empty range as well, so callers must deal with missing digits themselves.
bool all_digits(const char* s, const char* end) {
    for (; s < end; s++)
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// The decimal number of the digits from `s` to `end`; false when it does
// not fit a descriptor number (an int).
bool decimal(const char* s, const char* end, int* value) {
    long long v = 0;
    for (; s < end; s++) {
        v = v * 10 + (*s - '0');
        // Checked at each digit, so v never exceeds INT_MAX before the next multiplication and
        // long long cannot overflow however long the text is.
        if (v > INT_MAX) return false;
    }
    *value = static_cast<int>(v);
    return true;
}

void report_item(const char* what, const char* item) {
    std::fprintf(stderr, "%s: %s", Pn, what);
    safestrprt(item, stderr, SAFE_NEWLINE);
}

}  // namespace

// Checks an item such as "3-7", where `dash` points at its last '-'. Returns 0 with *low and *high
// set, or 1 after a message with both untouched. In "1-2-3" the low part is "1-2", which fails as
// a non-digit.
int ckfd_range(const char* first, const char* dash, const char* end, int* low, int* high) {
    std::string item(first, static_cast<size_t>(end - first));
    if (dash == first) {
        report_item("illegal FD range for -d: ", item.c_str());
        return 1;
    }
    if (!all_digits(first, dash) || !all_digits(dash + 1, end)) {
        report_item("non-digit in -d FD range: ", item.c_str());
        return 1;
    }
    int lo = 0, hi = 0;
    if (!decimal(first, dash, &lo) || !decimal(dash + 1, end, &hi)) {
        report_item("illegal FD range for -d: ", item.c_str());
        return 1;
    }
    // This also rejects "3-": its empty high part passes the digit test and reads as 0. Equal ends
    // such as "5-5" are refused too.
    if (lo >= hi) {
        report_item("-d FD range's low >= its high: ", item.c_str());
        return 1;
    }
    *low = lo;
    *high = hi;
    return 0;
}

// Adds one item to Fdl: a name, a number given as text, or a range when `name` is null. Returns 0
// when it is stored or already there, 1 when it is refused.
int enter_fd_lst(const char* name, int low, int high, int excl) {
    // Including and excluding items cannot share a list: after "3", "^4" is refused. Fwarn
    // silences the message but not the failure.
    if (FdlTy >= 0 && FdlTy != excl) {
        if (!Fwarn) {
            char text[256];
            const char* mark = excl ? "^" : "";
            if (name)
                std::snprintf(text, sizeof text, "%s%s", mark, name);
            else if (low == high)
                std::snprintf(text, sizeof text, "%s%d", mark, low);
            else
                std::snprintf(text, sizeof text, "%s%d-%d", mark, low, high);
            std::fprintf(stderr, "%s: %s in an %s -d list: ", Pn, excl ? "exclude" : "include",
                         FdlTy ? "exclude" : "include");
            safestrprt(text, stderr, SAFE_NEWLINE);
        }
        return 1;
    }
    char* copy = nullptr;
    // Digits become a range of one, so "12" is stored as 12 to 12 with no name.
    if (name && *name && all_digits(name, name + std::strlen(name))) {
        // A number too large for a descriptor is no descriptor.
        if (!decimal(name, name + std::strlen(name), &low)) {
            report_item("illegal FD range for -d: ", name);
            return 1;
        }
        high = low;
        name = nullptr;
    } else if (name) {
        // No number is both at least 1 and at most 0, so a named item cannot match by number.
        low = 1;
        high = 0;
    }
    // Only an identical item counts as a duplicate; 3 and 1-5 are both kept.
    for (fd_lst* f = Fdl; f; f = f->next) {
        if (name ? (f->fd_name && std::strcmp(f->fd_name, name) == 0)
                 : (!f->fd_name && f->fd_low == low && f->fd_high == high))
            return 0;
    }
    if (name) {
        // The entry needs its own copy because enter_fd passes text of a string that lasts for one
        // item only.
        copy = mkstrcpy(name, nullptr);
        if (!copy) {
            std::fprintf(stderr, "%s: no space for copy of: ", Pn);
            safestrprt(name, stderr, SAFE_NEWLINE);
            Exit(1);
        }
    }
    auto* f = static_cast<fd_lst*>(std::malloc(sizeof(fd_lst)));
    if (!f) {
        std::fprintf(stderr, "%s: no space for FD list entry\n", Pn);
        Exit(1);
    }
    f->fd_name = copy;
    f->fd_low = low;
    f->fd_high = high;
    f->next = Fdl;
    Fdl = f;
    // Set only once an item is stored, so a refused first item does not fix the type of the list.
    FdlTy = excl;
    return 0;
}

// Splits a comma-separated set and enters each item. A bad item makes the result 1 but does not
// stop the rest: "3,^4,cwd" still stores 3 and cwd.
int enter_fd(const char* set) {
    if (!set || !*set) {
        std::fprintf(stderr, "%s: no file descriptor specified\n", Pn);
        return 1;
    }
    std::string copy(set);
    int err = 0;
    size_t pos = 0;
    // After the last item pos is size() + 1, which ends the loop. A trailing comma leaves pos at
    // size(), where substr gives an empty item.
    while (pos <= copy.size()) {
        size_t comma = copy.find(',', pos);
        if (comma == std::string::npos) comma = copy.size();
        std::string item = copy.substr(pos, comma - pos);
        pos = comma + 1;
        int excl = 0;
        if (!item.empty() && item[0] == '^') {
            excl = 1;
            item.erase(0, 1);
        }
        // Empty items and a lone "^" are passed over without a message, so "3,,4" enters 3 and 4.
        if (item.empty()) continue;
        size_t dash = item.rfind('-');
        if (dash != std::string::npos) {
            int low = 0, high = 0;
            const char* b = item.c_str();
            if (ckfd_range(b, b + dash, b + item.size(), &low, &high) ||
                enter_fd_lst(nullptr, low, high, excl))
                err = 1;
        } else if (enter_fd_lst(item.c_str(), 0, 0, excl)) {
            err = 1;
        }
    }
    return err;
}

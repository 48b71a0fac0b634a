/*
 * Turns the text of an fdinfo file, and the lock lines within it, into plain structures.
 * parse_fdinfo splits each line at its first colon, takes the first word after it as the value and
 * hands whole lock lines to parse_lock_line, which accepts the line with or without its prefix.
 * Numbers go through strict converters that reject stray characters, so a malformed value leaves
 * its field at the default instead of failing the whole parse.
 */
#include "platform/live/fdinfo.h"

#include <string>

#include "platform/live/procfs_files.h"

namespace {

// The views point into the text of `s`, so they are valid only as long as that text is. Runs of
// blanks give no empty words.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        if (j > i) w.push_back(s.substr(i, j - i));
        i = j;
    }
    return w;
}

// The first blank-separated word of `s` (empty when none), found without
// splitting the rest: fdinfo lines are read once per descriptor.
std::string_view first_word(std::string_view s) {
    size_t i = s.find_first_not_of(" \t");
    if (i == std::string_view::npos) return {};
    size_t j = s.find_first_of(" \t", i);
    return s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
}

// Accepts lower-case digits only, each below `base`, and writes `*v` on success alone: "08" in
// base 8 fails at the 8 and leaves the caller's value as it was.
bool to_u64(std::string_view s, int base, uint64_t* v) {
    if (s.empty()) return false;
    uint64_t r = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        if (d >= base) return false;
        r = r * uint64_t(base) + uint64_t(d);
    }
    *v = r;
    return true;
}

// A minus sign is taken off before the digits are read; a magnitude above INT64_MAX is refused, so
// the negation cannot overflow.
bool to_i64(std::string_view s, int64_t* v) {
    bool neg = !s.empty() && s[0] == '-';
    uint64_t u = 0;
    if (!to_u64(neg ? s.substr(1) : s, 10, &u) || u > uint64_t(INT64_MAX)) return false;
    *v = neg ? -int64_t(u) : int64_t(u);
    return true;
}

}  // namespace

bool parse_lock_line(std::string_view line, LinuxLock* out) {
    if (line.substr(0, 5) == "lock:") line.remove_prefix(5);
    std::vector<std::string_view> w = words(line);
    // An ordinal "N:" may lead; blocked waiters ("-> ...") are not held locks.
    size_t i = 0;
    if (!w.empty() && w[0].size() > 1 && w[0].back() == ':') i = 1;
    // Seven words must follow the ordinal: kind, mode, access, pid, device and inode, start, end.
    // "1: POSIX ADVISORY WRITE 77 08:01:12 0 9" has eight words, so with i = 1 it just passes.
    if (w.size() < i + 7 || w[i] == "->") return false;
    std::string_view kind = w[i], type = w[i + 2];
    LinuxLock l;
    if (kind == "POSIX")
        l.kind = LinuxLock::POSIX;
    else if (kind == "FLOCK")
        l.kind = LinuxLock::FLOCK;
    else if (kind == "OFDLCK")
        l.kind = LinuxLock::OFD;
    else
        return false;  // LEASE, DELEG, ...: no byte-range lock
    if (type == "WRITE")
        l.write = true;
    else if (type != "READ")
        return false;
    // The result is built in a local and copied out at the end, so a line refused halfway leaves
    // `*out` untouched.
    int64_t pid = 0, start = 0, end = 0;
    if (!to_i64(w[i + 3], &pid) || !to_i64(w[i + 5], &start)) return false;
    if (w[i + 6] == "EOF")
        end = -1;
    else if (!to_i64(w[i + 6], &end))
        return false;
    l.pid = int(pid);
    l.start = start;
    l.end = end;
    *out = l;
    return true;
}

bool parse_fdinfo(std::string_view text, FdInfo* out) {
    *out = FdInfo{};
    bool have_flags = false;
    for (std::string_view line : text_lines(text)) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        std::string_view v = first_word(line.substr(colon + 1));
        uint64_t n = 0;
        if (key == "pos" && to_u64(v, 10, &n))
            out->pos = n;
        else if (key == "flags" && to_u64(v, 8, &n)) {
            // The flags are printed in octal: "0100002" gives 0x8002. Only a flags line that
            // parses makes the whole text count as fdinfo.
            out->flags = uint32_t(n);
            have_flags = true;
        } else if (key == "mnt_id" && to_u64(v, 10, &n))
            out->mnt_id = int(n);
        else if (key == "ino" && to_u64(v, 10, &n))
            out->ino = n;
        else if (key == "tfd") {
            ++out->epoll_targets;
            // FNV-1a over the lines: what the instance watches, the same
            // for each of its descriptors.
            uint64_t h = out->epoll_watches ? out->epoll_watches : 14695981039346656037ull;
            // Each line continues from the digest of the lines before it, so the order of the
            // lines counts as well as their contents.
            for (char c : line) h = (h ^ uint8_t(c)) * 1099511628211ull;
            out->epoll_watches = h;
        } else if (key == "lock") {
            LinuxLock l;
            if (parse_lock_line(line, &l)) out->locks.push_back(l);
        }
    }
    return have_flags;
}

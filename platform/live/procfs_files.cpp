/*
 * Fetches files, links and directory listings of /proc through a directory descriptor, and picks
 * numbers and fields out of the text obtained. The file reader and the directory lister empty
 * their output before trying, whereas the link reader leaves it untouched on failure. The line and
 * field helpers copy nothing: they return views into the caller's text, which must outlive them.
 */
#include "platform/live/procfs_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

bool read_proc_file(int dirfd, const char* path, std::string* out, bool single_record) {
    out->clear();
    int fd = openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    char buf[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out->append(buf, size_t(n));
            // A file made in one piece fills a read as far as it can: a
            // short read has reached its end, and the extra read is saved.
            if (single_record && size_t(n) < sizeof buf) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file; after an error the result is false, though `*out` keeps
        // what was read before it.
        ok = n == 0;
        break;
    }
    close(fd);
    return ok;
}

bool read_proc_link(int dirfd, const char* path, std::string* out) {
    char buf[4096];
    ssize_t n = readlinkat(dirfd, path, buf, sizeof buf);
    if (n < 0) return false;
    // readlinkat() writes no terminating NUL, so the length comes from its result.
    out->assign(buf, size_t(n));
    return true;
}

bool list_numeric_entries(int dirfd, const char* path, std::vector<int>* out) {
    out->clear();
    int fd = openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        // Until fdopendir() succeeds the descriptor is still ours to close; afterwards closedir()
        // closes it too.
        close(fd);
        return false;
    }
    while (dirent* e = readdir(d)) {
        const char* s = e->d_name;
        if (*s < '0' || *s > '9') continue;
        char* end = nullptr;
        long v = strtol(s, &end, 10);
        // A name such as "12a" stops the conversion at 'a' and is dropped, as is a value above the
        // largest int.
        if (*end == '\0' && v >= 0 && v <= 0x7fffffff) out->push_back(int(v));
    }
    closedir(d);
    std::sort(out->begin(), out->end());
    return true;
}

bool bracket_number(const std::string& link, const char* kind, uint64_t* n) {
    size_t k = std::strlen(kind);
    // The 4 stands for ":[", one digit and "]": "socket:[]" has 9 characters, under the 10 needed,
    // and is refused.
    if (link.size() < k + 4 || link.compare(0, k, kind) != 0 || link.compare(k, 2, ":[") != 0 ||
        link.back() != ']')
        return false;
    uint64_t v = 0;
    for (size_t i = k + 2; i + 1 < link.size(); ++i) {
        if (link[i] < '0' || link[i] > '9') return false;
        v = v * 10 + uint64_t(link[i] - '0');
    }
    *n = v;
    return true;
}

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        // Text without a final newline ends here, while "a\n" leaves nothing after its newline and
        // so yields one line, not two.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string_view field_value(std::string_view text, std::string_view key) {
    for (std::string_view line : text_lines(text)) {
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        return line;
    }
    return {};
}

int open_pidfd(int id) {
    int fd = int(syscall(SYS_pidfd_open, id, 0));
    // A thread's own pidfd (PIDFD_THREAD, which is O_EXCL's value): kernels
    // before 6.9 refuse the flag, and have no other way to it.
    if (fd < 0 && errno == EINVAL) fd = int(syscall(SYS_pidfd_open, id, O_EXCL));
    return fd;
}

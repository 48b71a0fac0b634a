/*
 * Turns the mount table in /proc/self/mountinfo into kern::statfs entries, and works out the path
 * of the booted kernel. Each mount line is parsed into a LinuxMount, whose type, flags and names
 * are then translated into the entry's fixed-size fields. getmntinfo() leaves its records in a
 * list shared with getmntinfo_names(), so it must run first for an index to find the uncut names.
 * whole_mount_names() instead goes from a device number and cut names back to whole ones, through
 * a separate list read once.
 */
#include "platform/mntinfo.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/bootfile.h"
#include "platform/devnum.h"
#include "platform/live/procfs_files.h"

namespace {

// Decodes the octal escapes (\040 for a blank, \011, \012, \134) that
// mountinfo puts in paths.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // A first digit of at most 3 keeps the value within one byte (\377 is 255). \040 gives
        // 0*64 + 4*8 + 0 = 32, a blank. A backslash without three such digits after it is copied
        // as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The pieces are views into `line`, so its text must outlive them. Runs of blanks count as one
// separator and yield no empty pieces.
std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> f;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) f.push_back(line.substr(i, j - i));
        i = j;
    }
    return f;
}

bool to_int(std::string_view s, long long* v) {
    // Eighteen digits always fit in a long long, so the sum below cannot overflow. Signs and
    // blanks are refused, and *v is set only on success.
    if (s.empty() || s.size() > 18) return false;
    long long r = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        r = r * 10 + (c - '0');
    }
    *v = r;
    return true;
}

// Compares whole items between commas, so "ro" is not found inside "errors=remount-ro". In "rw,ro"
// the items start at 0 and 3, and the next start, 6, is past the end.
bool has_option(const std::string& opts, std::string_view want) {
    size_t i = 0;
    while (i <= opts.size()) {
        size_t j = opts.find(',', i);
        if (j == std::string::npos) j = opts.size();
        if (std::string_view(opts).substr(i, j - i) == want) return true;
        i = j + 1;
    }
    return false;
}

}  // namespace

bool parse_mountinfo_line(std::string_view line, LinuxMount* m) {
    std::vector<std::string_view> f = split_blanks(line);
    // id parent maj:min root mount-point options [optional...] - type source super
    size_t dash = 0;
    // The number of optional fields varies, so the type and source can only be found from the "-"
    // after them. The search starts past the six fixed fields, since a path there could itself be
    // "-"; that also lets 0 mean not found.
    for (size_t i = 6; i < f.size(); ++i)
        if (f[i] == "-") {
            dash = i;
            break;
        }
    if (dash == 0 || dash + 2 >= f.size()) return false;
    long long id = 0, parent = 0, maj = 0, min = 0;
    size_t colon = f[2].find(':');
    if (!to_int(f[0], &id) || !to_int(f[1], &parent) || colon == std::string_view::npos ||
        !to_int(f[2].substr(0, colon), &maj) || !to_int(f[2].substr(colon + 1), &min))
        return false;
    // All checks are done by now, so a refused line leaves *m untouched.
    m->id = int(id);
    m->parent = int(parent);
    m->dev = makedev(unsigned(maj), unsigned(min));
    m->root = unescape(f[3]);
    m->mount_point = unescape(f[4]);
    m->options = std::string(f[5]);
    m->fstype = unescape(f[dash + 1]);
    m->source = unescape(f[dash + 2]);
    return true;
}

bool read_mountinfo(const char* path, std::vector<LinuxMount>* out) {
    // Cleared before reading, so a failed read leaves an empty list and not the previous one.
    // Lines that don't parse are left out without failing the call.
    out->clear();
    std::string text;
    if (!read_proc_file(AT_FDCWD, path, &text)) return false;
    for (std::string_view line : text_lines(text)) {
        LinuxMount m;
        if (parse_mountinfo_line(line, &m)) out->push_back(std::move(m));
    }
    return true;
}

std::string kernel_fstype_name(const std::string& t) {
    if (t == "proc") return "procfs";
    if (t == "nfs" || t == "nfs4") return "nfs";
    if (t == "iso9660") return "cd9660";
    return t;
}

// Numbers are handed out from 1 in the order types are first asked for. They hold for the life of
// this process only, so another run may number the same type differently.
int32_t kernel_fstype_number(const std::string& kernel_type) {
    static std::mutex lock;
    static std::map<std::string, int32_t> numbers;
    std::lock_guard<std::mutex> guard(lock);
    auto it = numbers.find(kernel_type);
    if (it != numbers.end()) return it->second;
    int32_t n = int32_t(numbers.size()) + 1;
    numbers.emplace(kernel_type, n);
    return n;
}

bool linux_fstype_is_network(const std::string& t) {
    static const char* const network[] = {"nfs", "nfs4", "cifs", "smb3",      "smbfs", "ncpfs",
                                          "9p",  "afs",  "ceph", "glusterfs", "lustre"};
    for (const char* n : network)
        if (t == n) return true;
    // A prefix test: rfind() from position 0 can match only at the start.
    return t.rfind("fuse.sshfs", 0) == 0;
}

// The result always ends in a NUL, and the rest of the field is zeroed. With n = 16, a name of 15
// bytes fits whole and one of 16 or more keeps its first 15.
void copy_fixed(char* dst, size_t n, std::string_view s) {
    size_t len = s.size() < n ? s.size() : n - 1;
    std::memcpy(dst, s.data(), len);
    std::memset(dst + len, 0, n - len);
}

namespace {

// The mount list behind the last getmntinfo() array.
std::vector<LinuxMount>& last_mounts() {
    static std::vector<LinuxMount> mounts;
    return mounts;
}

// Whether `whole` is what a field of `field_size` bytes shows as `cut`.
bool fits(const std::string& whole, const char* cut, size_t field_size) {
    size_t n = std::strlen(cut);
    // A name shorter than the field's room was not cut and must match exactly. Otherwise `cut`
    // must fill the field and begin `whole`: for 16 bytes, 15 characters that match the first 15.
    if (whole.size() < field_size - 1) return whole == cut;
    return n == field_size - 1 && whole.compare(0, n, cut) == 0;
}

}  // namespace

bool getmntinfo_names(int i, std::string* on, std::string* from) {
    const std::vector<LinuxMount>& mounts = last_mounts();
    if (i < 0 || size_t(i) >= mounts.size()) return false;
    *on = mounts[size_t(i)].mount_point;
    *from = mounts[size_t(i)].source;
    return true;
}

bool whole_mount_names(uint32_t kdev, const char* cut_on, const char* cut_from, size_t field_size,
                       std::string* on, std::string* from) {
    static std::vector<LinuxMount> mounts;
    static std::once_flag once;
    // Read once per process, so mounts made later are not seen here. Being separate from
    // last_mounts(), this list does not disturb the indexes getmntinfo_names() takes.
    std::call_once(once, [] { read_mountinfo("/proc/self/mountinfo", &mounts); });
    const LinuxMount* found = nullptr;
    for (const LinuxMount& m : mounts) {
        if (linux_dev_to_kdev(m.dev) != kdev || !fits(m.mount_point, cut_on, field_size) ||
            !fits(m.source, cut_from, field_size))
            continue;
        // Two mounts that look alike once cut but differ in their whole names leave no certain
        // answer, so neither is given. Repeats with the same names do no harm.
        if (found && (found->mount_point != m.mount_point || found->source != m.source))
            return false;
        found = &m;
    }
    if (!found) return false;
    *on = found->mount_point;
    *from = found->source;
    return true;
}

// The array belongs to this function and is overwritten by the next call, so callers must not free
// it or keep pointers into it. Returns 0 on failure, with *mntbufp left alone.
int getmntinfo(kern::statfs** mntbufp, int /*flags*/) {
    static std::vector<kern::statfs> entries;
    std::vector<LinuxMount>& mounts = last_mounts();
    if (!read_mountinfo("/proc/self/mountinfo", &mounts)) return 0;
    if (mounts.empty()) {
        errno = ENOENT;
        return 0;
    }
    entries.assign(mounts.size(), kern::statfs{});
    for (size_t i = 0; i < mounts.size(); ++i) {
        const LinuxMount& m = mounts[i];
        kern::statfs& e = entries[i];
        std::string type = kernel_fstype_name(m.fstype);
        e.f_type = kernel_fstype_number(type);
        // Both tests take the Linux names in the record, not the translated type: "nfs4" is tested
        // as itself, though it is shown as "nfs".
        e.f_flags = (has_option(m.options, "ro") ? KMNT_RDONLY : 0) |
                    (linux_fstype_is_network(m.fstype) ? 0 : KMNT_LOCAL);
        e.f_fsid[0] = int32_t(linux_dev_to_kdev(m.dev));
        e.f_fsid[1] = e.f_type;
        copy_fixed(e.f_fstypename, sizeof e.f_fstypename, type);
        copy_fixed(e.f_mntonname, sizeof e.f_mntonname, m.mount_point);
        copy_fixed(e.f_mntfromname, sizeof e.f_mntfromname, m.source);
    }
    *mntbufp = entries.data();
    return int(entries.size());
}

const char* getbootfile() {
    static std::string path;
    static std::once_flag once;
    // The path is settled once and not changed again, so the returned pointer stays valid and
    // later calls read no files.
    std::call_once(once, [] {
        std::string cmdline;
        if (read_proc_file(AT_FDCWD, "/proc/cmdline", &cmdline)) {
            for (std::string_view w : split_blanks(cmdline)) {
                while (!w.empty() && (w.back() == '\n' || w.back() == '\0')) w.remove_suffix(1);
                // "BOOT_IMAGE=" is 11 characters long; with nothing after it the word is passed
                // over. The first one with a value wins.
                if (w.substr(0, 11) == "BOOT_IMAGE=" && w.size() > 11) {
                    path.assign(w.substr(11));
                    break;
                }
            }
        }
        // Without a boot loader's word the path is built from the running release, as
        // /boot/vmlinuz-<release>, or stays plain /boot/vmlinuz if uname() fails.
        if (path.empty()) {
            utsname u{};
            path = "/boot/vmlinuz";
            if (uname(&u) == 0) path += std::string("-") + u.release;
        }
    });
    return path.c_str();
}

// The device cache file: the device table as a short text file with a
// CRC-16 checksum. The reader trusts nothing in it; any fault makes it give
// up so that the table is rebuilt from /dev.
#include "devices/dcache.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/settings.h"
#include "devices/devtable.h"
#include "platform/devnum.h"
#include "records/records.h"
#include "sys/guarded.h"
#include "sys/safestr.h"
#include "sys/user_rights.h"

int DCfd = -1;
FILE* DCfs = nullptr;
uint32_t DCcksum = 0;
int DCunsafe = 0;
int DCrebuilt = 0;
uint32_t crctbl[256];

namespace {

constexpr int DCLINE = 2048;

const char* dc_path() { return (DCpathX >= 0 && DCpath[DCpathX]) ? DCpath[DCpathX] : "(none)"; }

// Warns about a damaged line: the message, then the line in quotes.
void bad_line(const char* line) { safestrprt(line, stderr, 13); }

int read_fail() {
    if (DCfs)
        fclose(DCfs);
    else if (DCfd >= 0)
        close(DCfd);
    DCfs = nullptr;
    DCfd = -1;
    clr_devtab();
    return 1;
}

bool get_line(char* buf) { return fgets(buf, DCLINE, DCfs) != nullptr; }

void cant_fread() {
    if (!Fwarn)
        fprintf(stderr, "%s: WARNING: can't fread %s: %s\n", Pn, safestr_text(dc_path()).c_str(),
                strerror(errno));
}

// Whether the file is not newer than a directory: its modification time
// not later than the directory's, or its change time not later.
bool not_newer(const struct stat& file, const struct stat& dir) {
    return file.st_mtime <= dir.st_mtime || file.st_ctime <= dir.st_ctime;
}

// Whether a directory below /dev changed since the file was written: a node
// made, removed or replaced in /dev/pts, /dev/mapper, /dev/disk/... changes
// only its own directory's times, not those of /dev. The directories are
// those the /dev scan enters (no hidden ones, no symbolic links).
bool dev_subdir_changed(const struct stat& file) {
    constexpr size_t MAX_DIRS = 4096;  // a bound on the walk, whatever /dev holds
    std::vector<std::string> stack{"/dev"};
    size_t seen = 0;
    while (!stack.empty() && seen < MAX_DIRS) {
        std::string dir = std::move(stack.back());
        stack.pop_back();
        DIR* dp = opendir(dir.c_str());
        if (!dp) continue;
        while (struct dirent* de = readdir(dp)) {
            if (de->d_ino == 0 || de->d_name[0] == '.') continue;
            if (de->d_type != DT_DIR && de->d_type != DT_UNKNOWN) continue;
            std::string path = dir + "/" + de->d_name;
            struct stat sb {};
            if (lstat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) continue;
            ++seen;
            if (not_newer(file, sb)) {
                closedir(dp);
                return true;
            }
            stack.push_back(std::move(path));
        }
        closedir(dp);
    }
    return false;
}

// The status of the node `path` names, when it is a node of /dev's own
// file system: /dev is a devtmpfs (or a tmpfs or ramfs), held in memory,
// and the walk below it crosses no mount and follows no symbolic link
// (openat2 refuses both), so it waits for no file server and is made here,
// with the user's rights, rather than in the guarded-call child. For a
// node, no link and no mount on the way, the status is the one the
// guarded stat gives. False for any other path, for a walk that fails, or
// where the kernel lacks openat2: the caller asks the child.
bool stat_in_dev(const char* path, struct stat* sb) {
    static const char prefix[] = "/dev/";
    if (std::strncmp(path, prefix, sizeof prefix - 1) != 0 || !path[sizeof prefix - 1])
        return false;
    int dir = open("/dev", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return false;
    struct statfs fs {};
    bool in_memory = fstatfs(dir, &fs) == 0 &&
                     (fs.f_type == TMPFS_MAGIC || fs.f_type == static_cast<long>(RAMFS_MAGIC));
    int node = -1;
    if (in_memory) {
        struct open_how how {};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
        user_fs_rights(true);
        node =
            static_cast<int>(syscall(SYS_openat2, dir, path + sizeof prefix - 1, &how, sizeof how));
        user_fs_rights(false);
    }
    close(dir);
    if (node < 0) return false;
    bool got = fstat(node, sb) == 0;
    close(node);
    return got;
}

}  // namespace

void crcbld() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int b = 0; b < 8; ++b) v = (v & 1) ? (v >> 1) ^ 0xA001u : v >> 1;
        crctbl[i] = v;
    }
}

void crc(const char* buffer, int length, uint32_t* value) {
    uint32_t v = *value;
    for (int i = 0; i < length; ++i)
        v = (v >> 8) ^ crctbl[(v ^ static_cast<unsigned char>(buffer[i])) & 0xff];
    *value = v;
}

void alloc_dcache() {
    if (!(Devtp = static_cast<devrec*>(calloc(static_cast<size_t>(Ndev), sizeof(devrec))))) {
        fprintf(stderr, "%s: no space for devices\n", Pn);
        Exit(1);
    }
    // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
    if (!(Sdev = static_cast<devrec**>(calloc(static_cast<size_t>(Ndev), sizeof(devrec*))))) {
        fprintf(stderr, "%s: no space for device pointers\n", Pn);
        Exit(1);
    }
    // Every pointer is valid from the start, so that a read that fails half
    // way can release the table whole.
    for (int i = 0; i < Ndev; ++i) Sdev[i] = &Devtp[i];
}

int read_dcache() {
    struct stat sb {
    }, devsb{};
    if (open_dcache(1, 0, &sb)) return 1;
    if (stat("/dev", &devsb) != 0) {
        if (!Fwarn)
            fprintf(stderr, "%s: WARNING: can't stat(%s): %s\n", Pn, "/dev", strerror(errno));
    } else if (not_newer(sb, devsb)) {
        DCunsafe = 1;
    }
    if (!DCunsafe && dev_subdir_changed(sb)) DCunsafe = 1;
    if (!(DCfs = fdopen(DCfd, "r"))) {
        if (!Fwarn)
            fprintf(stderr, "%s: WARNING: can't fdopen(%s)\n", Pn, safestr_text(dc_path()).c_str());
        close(DCfd);
        DCfd = -1;
        return 1;
    }
    char buf[DCLINE];
    char want[DCLINE];

    // Section count line.
    if (!get_line(buf)) {
        cant_fread();
        return read_fail();
    }
    crcbld();
    DCcksum = 0;
    crc(buf, static_cast<int>(strlen(buf)), &DCcksum);
    int n = snprintf(want, sizeof want, "%d section%s", 1, "");
    if (strncmp(buf, want, static_cast<size_t>(n)) == 0 && strcmp(buf + n, "\n") == 0) {
        if (!Fwarn) {
            fprintf(stderr, "%s: WARNING: no /dev device in %s: line ", Pn,
                    safestr_text(dc_path()).c_str());
            bad_line(buf);
        }
        return read_fail();
    }
    snprintf(want + n, sizeof want - static_cast<size_t>(n), ", dev=%lx\n",
             static_cast<unsigned long>(DevDev));
    if (strcmp(buf, want) != 0) {
        if (!Fwarn) {
            fprintf(stderr, "%s: WARNING: bad section count line in %s: line ", Pn,
                    safestr_text(dc_path()).c_str());
            bad_line(buf);
        }
        return read_fail();
    }

    // Device section header.
    if (!get_line(buf)) {
        cant_fread();
        return read_fail();
    }
    crc(buf, static_cast<int>(strlen(buf)), &DCcksum);
    static const char header[] = "device section: ";
    long count = 0;
    if (strncmp(buf, header, sizeof header - 1) == 0) count = atol(buf + sizeof header - 1);
    // The count sizes an allocation: more devices than fit a file of this
    // size is damage, not a reason to allocate.
    if (count <= 0 || count > sb.st_size) {
        if (!Fwarn) {
            fprintf(stderr, "%s: WARNING: bad device section header in %s: line ", Pn,
                    safestr_text(dc_path()).c_str());
            bad_line(buf);
        }
        return read_fail();
    }
    Ndev = static_cast<int>(count);
    alloc_dcache();

    // Device lines.
    for (int i = 1; i <= Ndev; ++i) {
        if (!get_line(buf)) {
            if (!Fwarn)
                fprintf(stderr, "%s: WARNING: can't read device %d from %s\n", Pn, i,
                        safestr_text(dc_path()).c_str());
            return read_fail();
        }
        crc(buf, static_cast<int>(strlen(buf)), &DCcksum);
        devrec* dp = &Devtp[i - 1];
        uint32_t rdev = 0;
        const char* p = x2dev(buf, &rdev);
        if (!p || *p != ' ') {
            if (!Fwarn) {
                fprintf(stderr, "%s: device %d: bad device in %s: line ", Pn, i,
                        safestr_text(dc_path()).c_str());
                bad_line(buf);
            }
            return read_fail();
        }
        ++p;
        unsigned long ino = 0;
        for (; *p >= '0' && *p <= '9'; ++p) ino = ino * 10 + static_cast<unsigned long>(*p - '0');
        if (*p != ' ') {
            if (!Fwarn) {
                fprintf(stderr, "%s: WARNING: device %d: bad inode # in %s: line ", Pn, i,
                        safestr_text(dc_path()).c_str());
                bad_line(buf);
            }
            return read_fail();
        }
        ++p;
        size_t len = strlen(p);
        if (len <= 1 || p[len - 1] != '\n') {
            if (!Fwarn) {
                fprintf(stderr, "%s: WARNING: device %d: bad path in %s: line ", Pn, i,
                        safestr_text(dc_path()).c_str());
                bad_line(buf);
            }
            return read_fail();
        }
        std::string path(p, len - 1);
        if (!(dp->name = mkstrcpy(path.c_str(), nullptr))) {
            fprintf(stderr, "%s: device %d: no space for path: line ", Pn, i);
            bad_line(buf);
            Exit(1);
        }
        dp->rdev = rdev;
        dp->inode = static_cast<uint32_t>(ino);
        dp->verified = 0;
        Sdev[i - 1] = dp;
    }

    // Checksum line, then nothing.
    snprintf(want, sizeof want, "CRC section: %x\n", static_cast<unsigned>(DCcksum));
    bool crc_read = get_line(buf);
    if (!crc_read || strcmp(buf, want) != 0) {
        if (!Fwarn) {
            fprintf(stderr, "%s: WARNING: bad CRC section in %s: line ", Pn,
                    safestr_text(dc_path()).c_str());
            // A file that ends after its device lines has no line to quote.
            if (crc_read)
                bad_line(buf);
            else
                fputs("missing\n", stderr);
        }
        return read_fail();
    }
    if (get_line(buf)) {
        if (!Fwarn) {
            fprintf(stderr, "%s: WARNING: data follows CRC section in %s: line ", Pn,
                    safestr_text(dc_path()).c_str());
            bad_line(buf);
        }
        return read_fail();
    }

    // Spot check one record against the file system. A /dev node is not a
    // path that -b concerns: with -b, where the guarded call is not made,
    // the node is examined directly, as verification does, without
    // following a symbolic link (the /dev scan records none), and with the
    // user's rights (the path is the cache file's). Without -b a node of
    // /dev's own file system is examined here too; any other path (the
    // file is the user's to write) goes to the guarded call.
    devrec* spot = Sdev[Mypid % Ndev];
    struct stat ss {};
    int spot_failed = Fblock                         ? lstat_as_user(spot->name, &ss)
                      : stat_in_dev(spot->name, &ss) ? 0
                                                     : statsafely(spot->name, &ss);
    if (spot_failed != 0 || linux_dev_to_kdev(ss.st_rdev) != spot->rdev ||
        ss.st_ino != spot->inode) {
        if (!Fwarn) fprintf(stderr, "%s: WARNING: device cache mismatch: %s\n", Pn, spot->name);
        return read_fail();
    }
    fclose(DCfs);
    DCfs = nullptr;
    DCfd = -1;
    return 0;
}

int wr2DCfd(const char* text, uint32_t* cksum) {
    size_t len = strlen(text);
    if (cksum && len) crc(text, static_cast<int>(len), cksum);
    while (len > 0) {
        ssize_t n = write(DCfd, text, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!Fwarn)
                fprintf(stderr, "%s: WARNING: can't write to %s: %s\n", Pn,
                        safestr_text(dc_path()).c_str(), strerror(errno));
            unlink_as_user(dc_path());
            close(DCfd);
            DCfd = -1;
            return 1;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

namespace {

// Whether the record's line can be read back: the path is taken to the end
// of its line, so it may hold no newline, and the whole line must fit the
// reader's buffer.
bool storable(const devrec* dp) {
    return !strchr(dp->name, '\n') && strlen(dp->name) + 32 < static_cast<size_t>(DCLINE);
}

}  // namespace

void write_dcache() {
    // Records the file cannot hold stay in the table in memory only.
    int stored = 0;
    for (int i = 0; i < Ndev; ++i)
        if (storable(Sdev[i])) ++stored;
    if (stored == 0) return;
    struct stat sb {};
    if (open_dcache(2, 0, &sb)) return;
    crcbld();
    DCcksum = 0;
    char line[DCLINE + KMAXPATHLEN];
    snprintf(line, sizeof line, "%d section%s, dev=%lx\n", 1, "",
             static_cast<unsigned long>(DevDev));
    if (wr2DCfd(line, &DCcksum)) return;
    snprintf(line, sizeof line, "device section: %d\n", stored);
    if (wr2DCfd(line, &DCcksum)) return;
    for (int i = 0; i < Ndev; ++i) {
        if (!storable(Sdev[i])) continue;
        std::string dl;
        char head[64];
        snprintf(head, sizeof head, "%lx %lu ", static_cast<unsigned long>(Sdev[i]->rdev),
                 static_cast<unsigned long>(Sdev[i]->inode));
        dl = head;
        dl += Sdev[i]->name;
        dl += '\n';
        if (wr2DCfd(dl.c_str(), &DCcksum)) return;
    }
    snprintf(line, sizeof line, "CRC section: %x\n", static_cast<unsigned>(DCcksum));
    if (wr2DCfd(line, nullptr)) return;
    if (close(DCfd) != 0) {
        if (!Fwarn)
            fprintf(stderr, "%s: WARNING: can't close %s: %s\n", Pn,
                    safestr_text(dc_path()).c_str(), strerror(errno));
        unlink_as_user(dc_path());
    }
    DCfd = -1;
    if (DCunsafe) {
        DCunsafe = 0;
        DCrebuilt = 1;
    }
}

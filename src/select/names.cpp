// Named files and file systems: entering the names, the +d/+D directory
// walks, the hash tables over the entered records and the lookup that the
// decoders make for every open file.
#include "select/names.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/driver.h"
#include "app/settings.h"
#include "kernel/mount.h"
#include "platform/devnum.h"
#include "records/records.h"
#include "sys/guarded.h"
#include "sys/safestr.h"

// Builds the list of files and file systems to look for and tells whether the current open file is
// among them. ck_file_arg turns names into records on Sfile, and enter_dir feeds it the entries of
// a directory or a whole tree. hashSfile then indexes the records, once, by typed name, by device
// and inode, and by device. is_file_named searches those indexes for the file in Lf, marks the
// matching records found and may fill Namech. All names must be entered before hashSfile runs,
// because later records are not indexed.
sfile* Sfile = nullptr;
procfsid* Procfsid = nullptr;
// Set when the procfs mount itself was named; after that, names below it stay ordinary file
// records.
int Procsrch = 0;
int Procfind = 0;
// Stack of directories still to be read. The strings are owned; Dstkx counts those in use and
// Dstkn the slots allocated.
char** Dstk = nullptr;
int Dstkx = 0;
int Dstkn = 0;

namespace {

// Matched mount entries of the name being entered.
mounts** mmp = nullptr;
// The array is reused from name to name: nmmp goes back to 0 while the memory stays. The entries
// point into the list from readmnt and are not owned.
int nma = 0;   // allocated
int nmmp = 0;  // in use

constexpr int MMP_STEP = 5;
constexpr int DSTK_STEP = 128;

// A hash bucket: the first record inserted, then a chain of the others,
// newest first.
struct hsfile {
    sfile* s;
    hsfile* next;
};

constexpr int HBYNM_BUCKETS = 4096;
// The index is masked with 0xffd, which is at most 4093, so 4094 buckets cover every result.
constexpr int HBYFDI_BUCKETS = 4094;
constexpr int HBYFSD_BUCKETS = 1024;

hsfile* HbyNm = nullptr;
hsfile* HbyFdi = nullptr;
hsfile* HbyFsd = nullptr;
// These counts stay 0 until hashSfile has run, which keeps is_file_named from indexing a table
// that is still null.
int HbyNmCt = 0;
int HbyFdiCt = 0;
int HbyFsdCt = 0;
int hs = 0;

uint32_t fdi_index(uint32_t dev, uint32_t inode) {
    // Adding 1 to both parts keeps a zero from wiping out the other: major 0, minor 5 gives 1 * 6.
    // The unsigned arithmetic may wrap without harm, since insertion and lookup both use this
    // function.
    return (((kdev_major(dev) + 1) * (kdev_minor(dev) + 1) + inode) * 31415u) & 0xffdu;
}

uint32_t fsd_index(uint32_t dev) {
    return ((kdev_major(dev) + 1) * (kdev_minor(dev) + 1) * 31415u) & 1023u;
}

// Callers rely on this not coming back: they go on to use the pointer they have just tested.
[[noreturn]] void fatal_with(const char* what, const char* name) {
    std::fprintf(stderr, "%s: %s", Pn, what);
    safestrprt(name, stderr, SAFE_NEWLINE);
    Exit(1);
}

// Skips a mount that agrees with a collected one in mount point, device, rdev and inode, so that
// one name does not produce two equal records.
void add_mount(mounts* m) {
    for (int i = 0; i < nmmp; i++) {
        mounts* o = mmp[i];
        if (std::strcmp(o->mount_point, m->mount_point) == 0 && o->dev == m->dev &&
            o->rdev == m->rdev && o->inode == m->inode)
            return;
    }
    if (nmmp >= nma) {
        int n = nma + MMP_STEP;
        auto* grown = static_cast<mounts**>(std::realloc(mmp, n * sizeof(mounts*)));
        if (!grown) {
            std::fprintf(stderr, "%s: no space for mount pointers\n", Pn);
            Exit(1);
        }
        mmp = grown;
        nma = n;
    }
    mmp[nmmp++] = m;
}

// Collects the mounts that `path` names: its mount point, or its mounted-from
// name when that is a block device or file systems were asked for.
void match_mounts(const char* path, int fs_mode) {
    nmmp = 0;
    // The whole list is walked, as one device may be mounted in several places and each of them
    // gets a record.
    for (mounts* m = readmnt(); m; m = m->next) {
        bool on = m->mount_point && std::strcmp(m->mount_point, path) == 0;
        bool from = m->resolved_from && std::strcmp(m->resolved_from, path) == 0 &&
                    (fs_mode == 2 || S_ISBLK(m->from_mode));
        if (on || from) add_mount(m);
    }
}

// Takes ownership of `path` but copies `arg`. calloc leaves `found` at 0.
sfile* new_sfile(const char* arg, char* path) {
    auto* s = static_cast<sfile*>(std::calloc(1, sizeof(sfile)));
    if (!s) {
        std::fprintf(stderr, "%s: no space for files\n", Pn);
        Exit(1);
    }
    s->path = path;
    s->arg_name = mkstrcpy(arg, nullptr);
    if (!s->arg_name) fatal_with("no space for argument file name: ", arg);
    s->next = Sfile;
    // The new record becomes the head of the list, which is where take_procfs_name looks for it.
    Sfile = s;
    return s;
}

// Turns the head record of Sfile into a procfs process record when its path
// lies on the procfs mount. True when it did.
bool take_procfs_name() {
    sfile* s = Sfile;
    const char* mp = Mtprocfs->mount_point;
    size_t ml = std::strlen(mp);
    // The character after the prefix must end the path or be a slash: with a mount at /proc,
    // /proc/12 passes and /process does not.
    if (std::strncmp(s->path, mp, ml) != 0 || (s->path[ml] != '\0' && s->path[ml] != '/'))
        return false;
    auto* p = static_cast<procfsid*>(std::calloc(1, sizeof(procfsid)));
    if (!p) {
        std::fprintf(stderr, "%s: no space for %s ID: ", Pn, mp);
        safestrprt(s->arg_name, stderr, SAFE_NEWLINE);
        Exit(1);
    }
    const char* rest = s->path[ml] == '/' ? s->path + ml + 1 : nullptr;
    // For the mount point itself `rest` is null, `digits` becomes false and the loop below does
    // not touch the pointer.
    bool digits = rest && *rest;
    for (const char* c = rest; digits && *c; c++)
        if (*c < '0' || *c > '9') digits = false;
    p->pid = (digits && S_ISREG(s->ftype)) ? std::atoi(rest) : 0;
    // The typed name moves to the new record, so it is not freed with the old one below.
    p->arg_name = s->arg_name;
    p->inode = s->inode;
    p->next = Procfsid;
    Procfsid = p;
    // The record is unlinked before it is freed; this works because it is the head.
    Sfile = s->next;
    std::free(s->path);
    std::free(s);
    return true;
}

}  // namespace

// Enters names[first] up to names[count - 1]. A name that fails sets ErrStat and is skipped, and
// the result is 0 if at least one was entered. fs_mode 1 skips the mount table, 2 accepts nothing
// but file systems, and other values try the mounts first and then a plain file.
int ck_file_arg(int first, int count, char** names, int fs_mode, int as_is, struct stat* statbuf) {
    bool entered = false;
    for (int i = first; i < count; i++) {
        char* nm = names[i];
        char* path = nm;
        // A name is used as typed just when it is the single one; enter_dir calls it this way with
        // paths it has already resolved.
        if (!(as_is && count == 1 && first == 0)) {
            path = Readlink(nm);
            if (!path) {
                ErrStat = 1;
                continue;
            }
        }
        if (path != nm) {
            size_t l = std::strlen(path);
            // A final slash would keep the path from equal mount points in the string comparison.
            // The length test leaves "/" whole.
            if (l > 1 && path[l - 1] == '/') path[l - 1] = '\0';
        }
        // The record takes over a resolved string; the typed one is copied.
        auto own_path = [&]() -> char* {
            // Throughout this function `path != nm` means that the path was allocated by Readlink
            // and must be passed on or freed.
            if (path != nm) return path;
            char* c = mkstrcpy(nm, nullptr);
            if (!c) fatal_with("no space for file name: ", nm);
            return c;
        };
        // With fs_mode 1 match_mounts is not called, and the matches of an earlier name must not
        // be used again.
        nmmp = 0;
        if (fs_mode != 1) match_mounts(path, fs_mode);
        if (fs_mode == 2 && nmmp == 0) {
            std::fprintf(stderr, "%s: not a file system: ", Pn);
            safestrprt(nm, stderr, SAFE_NEWLINE);
            ErrStat = 1;
            if (path != nm) std::free(path);
            continue;
        }
        if (nmmp == 0) {
            struct stat sb {};
            if (statbuf && count == 1) {
                sb = *statbuf;
            } else if (statsafely(path, &sb)) {
                // errno is saved first, as the printing below may change it.
                int e = errno;
                std::fprintf(stderr, "%s: status error on ", Pn);
                safestrprt(path, stderr, 0);
                std::fprintf(stderr, ": %s\n", std::strerror(e));
                ErrStat = 1;
                if (path != nm) std::free(path);
                continue;
            }
            // The record now owns the path, so this branch goes on to the next name without
            // freeing it.
            sfile* s = new_sfile(nm, own_path());
            s->is_file = 1;
            // The device number is converted because is_file_named compares it directly with
            // Lf->dev.
            s->dev = linux_dev_to_kdev(sb.st_dev);
            s->inode = static_cast<uint32_t>(sb.st_ino);
            // The mask keeps the file type bits and drops the permissions.
            s->ftype = static_cast<uint16_t>(sb.st_mode & 0xf000);
            entered = true;
            // This comes last because it reads the inode and type set above and may free `s`,
            // which must not be used afterwards.
            if (Mtprocfs && !Procsrch) take_procfs_name();
            continue;
        }
        for (int j = 0; j < nmmp; j++) {
            mounts* m = mmp[j];
            if (m == Mtprocfs) {
                // Naming the procfs mount makes no record: this flag alone asks for it.
                Procsrch = 1;
                entered = true;
                continue;
            }
            // One name can match several mounts, so each record gets its own copy of its mount
            // point, and `path` is released after the loop.
            char* mpc = mkstrcpy(m->mount_point, nullptr);
            if (!mpc) fatal_with("no space for file name: ", nm);
            sfile* s = new_sfile(nm, mpc);
            s->is_file = 0;
            s->dev = m->dev;
            s->inode = m->inode;
            s->ftype = static_cast<uint16_t>(m->mode & 0xf000);
            entered = true;
        }
        if (path != nm) std::free(path);
    }
    return entered ? 0 : 1;
}

void stkdir(const char* path) {
    if (Dstkx >= Dstkn) {
        int n = Dstkn + DSTK_STEP;
        auto* grown = static_cast<char**>(std::realloc(Dstk, n * sizeof(char*)));
        if (!grown) fatal_with("no space for directory stack at: ", path);
        Dstk = grown;
        Dstkn = n;
    }
    // The stack keeps its own copy, so the caller may free or reuse its string.
    char* c = mkstrcpy(path, nullptr);
    if (!c) fatal_with("no space for: ", path);
    Dstk[Dstkx++] = c;
}

namespace {

void warn_errno(const char* what, const char* path, int e) {
    std::fprintf(stderr, "%s: WARNING: %s(", Pn, what);
    safestrprt(path, stderr, 0);
    std::fprintf(stderr, "): %s\n", std::strerror(e));
}

void release_dir_stack() {
    for (int i = 0; i < Dstkx; i++) std::free(Dstk[i]);
    std::free(Dstk);
    Dstk = nullptr;
    Dstkx = Dstkn = 0;
}

}  // namespace

int enter_dir(const char* dir, int descend) {
    if (!dir || !*dir || *dir == '+' || *dir == '-') {
        if (!Fwarn) std::fprintf(stderr, "%s: +d not followed by a directory path\n", Pn);
        return 1;
    }
    char* typed = mkstrcpy(dir, nullptr);
    if (!typed) fatal_with("no space for: ", dir);
    // Readlink may hand back the pointer it was given, so `typed` is freed below just when the
    // result differs.
    char* dn = Readlink(typed);
    if (!dn) {
        std::free(typed);
        return 1;
    }
    if (dn != typed) std::free(typed);
    struct stat sb {};
    if (statsafely(dn, &sb)) {
        if (!Fwarn) warn_errno("can't stat", dn, errno);
        std::free(dn);
        return 1;
    }
    if (!S_ISDIR(sb.st_mode)) {
        if (!Fwarn) {
            std::fprintf(stderr, "%s: WARNING: not a directory: ", Pn);
            safestrprt(dn, stderr, SAFE_NEWLINE);
        }
        std::free(dn);
        return 1;
    }
    // The walk stays on this device; entries of another one are skipped in `take`.
    dev_t top_dev = sb.st_dev;
    int entered = 0;
    while (Dstkx > 0) std::free(Dstk[--Dstkx]);
    stkdir(dn);
    // The directory itself is entered as well as its contents. The arguments mean one name, no
    // mount lookup, path as it is and the stat result already at hand.
    if (ck_file_arg(0, 1, &dn, 1, 1, &sb) == 0) entered++;
    std::free(dn);
    // The child reads each directory and answers with the lstat results of
    // all its entries; nothing here touches the file system itself.
    std::string entry;  // one growing path buffer for the whole walk
    std::string prefix, stuck;
    char* d = nullptr;
    // Called by readdirsafely for an entry of the directory `d`, with either its lstat result or
    // an error number. It shares `prefix`, `entry` and the stack with the loop below.
    auto take = [&](const char* name, int err, const struct stat& esb) {
        entry.assign(prefix).append(name);
        if (err) {
            // An entry that vanished after the directory was read is no cause for a warning.
            if (!Fwarn && err != ENOENT) warn_errno("can't lstat", entry.c_str(), err);
            return;
        }
        // Leaving out symbolic links keeps the walk from running in circles or out of the tree.
        if (S_ISLNK(esb.st_mode) || esb.st_dev != top_dev) return;
        char* ep = mkstrcpy(entry.c_str(), nullptr);
        if (!ep) {
            std::fprintf(stderr, "%s: no space for: ", Pn);
            safestrprt(d, stderr, 0);
            std::fputc('/', stderr);
            safestrprt(name, stderr, SAFE_NEWLINE);
            Exit(1);
        }
        struct stat sb = esb;
        // With `descend` unset nothing is pushed, so the loop below ends after the top directory.
        if (S_ISDIR(sb.st_mode) && descend) stkdir(ep);
        if (ck_file_arg(0, 1, &ep, 1, 1, &sb) == 0) entered++;
        std::free(ep);
    };
    while (Dstkx > 0) {
        // The path is popped before its directory is read: `take` pushes subdirectories meanwhile,
        // which may overwrite this slot or move the stack. From here on the string belongs to the
        // loop, which frees it.
        d = Dstk[--Dstkx];
        prefix.assign(d);
        // The root already ends in a slash, so its entries become /etc and not //etc.
        if (prefix.empty() || prefix.back() != '/') prefix += '/';
        if (readdirsafely(d, take, &stuck)) {
            int e = errno;
            if (!stuck.empty()) {
                // The lstat of this entry did not return: the rest of the
                // directory is given up, the walk goes on elsewhere.
                if (!Fwarn) warn_errno("can't lstat", (prefix + stuck).c_str(), e);
            } else if (!Fwarn && e != ENOENT) {
                warn_errno("can't opendir", d, e);
            }
        }
        std::free(d);
    }
    release_dir_stack();
    if (!entered) {
        if (!Fwarn) {
            std::fprintf(stderr, "%s: WARNING: no files found in directory: ", Pn);
            safestrprt(dir, stderr, SAFE_NEWLINE);
        }
        return 1;
    }
    return 0;
}

namespace {

hsfile* alloc_buckets(int n, const char* what) {
    // Zeroed memory matters here: a null `s` marks an empty bucket.
    auto* b = static_cast<hsfile*>(std::calloc(static_cast<size_t>(n), sizeof(hsfile)));
    if (!b) {
        std::fprintf(stderr, "%s: can't allocate space for %d %s hash buckets\n", Pn, n, what);
        Exit(1);
    }
    return b;
}

void insert(hsfile* bucket, sfile* s) {
    if (!bucket->s) {
        bucket->s = s;
        return;
    }
    auto* cell = static_cast<hsfile*>(std::malloc(sizeof(hsfile)));
    if (!cell) fatal_with("can't allocate hsfile bucket for: ", s->arg_name);
    cell->s = s;
    // The new cell goes right behind the fixed first one, so inserting A, B and C gives the order
    // A, C, B.
    cell->next = bucket->next;
    bucket->next = cell;
}

// Marks found every record of the bucket that `match` accepts; returns the
// first of them in bucket order, or null.
template <class Match>
sfile* mark_all(hsfile* bucket, Match match) {
    sfile* first = nullptr;
    // The test of h->s stops at once on an empty bucket, whose first cell has no record.
    for (hsfile* h = bucket; h && h->s; h = h->next) {
        if (!match(h->s)) continue;
        h->s->found = 1;
        if (!first) first = h->s;
    }
    return first;
}

}  // namespace

void hashSfile() {
    // A second call returns at once, so the tables are built one time.
    if (hs) return;
    HbyFdi = alloc_buckets(HBYFDI_BUCKETS, "(dev,ino)");
    HbyFsd = alloc_buckets(HBYFSD_BUCKETS, "file sys");
    HbyNm = alloc_buckets(HBYNM_BUCKETS, "name");
    for (sfile* s = Sfile; s; s = s->next) {
        if (s->arg_name) {
            insert(&HbyNm[hashbyname(s->arg_name, HBYNM_BUCKETS)], s);
            HbyNmCt++;
        }
        // A record goes into one of these two tables, besides the one by name: single files need
        // device and inode, file systems just the device.
        if (s->is_file) {
            insert(&HbyFdi[fdi_index(s->dev, s->inode)], s);
            HbyFdiCt++;
        } else {
            insert(&HbyFsd[fsd_index(s->dev)], s);
            HbyFsdCt++;
        }
    }
    hs = 1;
}

// Tries the typed name, then device and inode, then the device alone. All three run even after a
// match, so that every matching record is marked; the first success decides what is reported.
int is_file_named(const char* name) {
    sfile* s = nullptr;
    bool by_name = false;
    // The first record found, in bucket order, gives NAME; every record the
    // file matches is marked, so that no name that selected it is reported
    // as not located (the same device mounted twice, a name typed twice, a
    // file named beside its file system).
    if (name && HbyNmCt) {
        s = mark_all(&HbyNm[hashbyname(name, HBYNM_BUCKETS)],
                     [&](sfile* f) { return f->arg_name && std::strcmp(f->arg_name, name) == 0; });
        by_name = s != nullptr;
    }
    // Without a known device and a real inode number, the fields of Lf would compare as if they
    // were valid.
    if (HbyFdiCt && Lf->dev_known && Lf->node_kind == NODE_INODE) {
        sfile* f = mark_all(&HbyFdi[fdi_index(Lf->dev, Lf->inode)],
                            [](sfile* c) { return c->dev == Lf->dev && c->inode == Lf->inode; });
        if (!s) s = f;
    }
    if (HbyFsdCt && Lf->dev_known) {
        sfile* f =
            mark_all(&HbyFsd[fsd_index(Lf->dev)], [](sfile* c) { return c->dev == Lf->dev; });
        if (!s) s = f;
    }
    // If /mnt and /mnt/a were both entered, opening /mnt/a marks both records, and the path of the
    // file record goes into Namech. A match by file system alone leaves Namech as it was.
    if (!s) return 0;
    if (by_name)
        std::snprintf(Namech, static_cast<size_t>(Namechl), "%s", name);
    else if (s->is_file)
        std::snprintf(Namech, static_cast<size_t>(Namechl), "%s", s->path);
    return 1;
}

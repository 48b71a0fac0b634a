// The device table: a scan of /dev for character and block devices, sorted
// by device number and inode for binary search, with verification of
// entries that came from a cache file which may be stale.
#include "devices/devtable.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/driver.h"
#include "app/settings.h"
#include "devices/dcache.h"
#include "platform/devnum.h"
#include "records/records.h"
#include "select/names.h"
#include "sys/safestr.h"
#include "sys/user_rights.h"

devrec* Devtp = nullptr;
devrec** Sdev = nullptr;
int Ndev = 0;

namespace {

constexpr int DEVTP_STEP = 1024;  // records added when Devtp is full

[[noreturn]] void fatal_line(const char* text) {
    std::fprintf(stderr, "%s: %s\n", Pn, text);
    Exit(1);
}

// Pops the most recently pushed directory; null when the stack is empty.
char* pop_dir() {
    if (!Dstk || Dstkx <= 0) return nullptr;
    char* path = Dstk[--Dstkx];
    Dstk[Dstkx] = nullptr;
    return path;
}

void release_dir_stack() {
    if (Dstk) {
        for (int i = 0; i < Dstkx; i++) std::free(Dstk[i]);
        std::free(Dstk);
    }
    Dstk = nullptr;
    Dstkx = Dstkn = 0;
}

// Records in *dp what the device node whose status is `sb` is.
void note_node(devrec* dp, const struct stat& sb) {
    dp->described = 1;
    dp->type = S_ISBLK(sb.st_mode) ? 'b' : 'c';
    dp->dev = linux_dev_to_kdev(sb.st_dev);
}

// Appends one device record, growing Devtp by DEVTP_STEP.
void add_device(int& count, int& alloc, const char* path, const struct stat& sb) {
    if (count >= alloc) {
        int grown = alloc + DEVTP_STEP;
        auto* p = static_cast<devrec*>(std::realloc(Devtp, sizeof(devrec) * grown));
        if (!p) fatal_line("no space for character device");
        Devtp = p;
        alloc = grown;
    }
    char* name = mkstrcpy(path, nullptr);
    if (!name) {
        std::fprintf(stderr, "%s: no space for device name: ", Pn);
        safestrprt(path, stderr, SAFE_NEWLINE);
        Exit(1);
    }
    devrec& d = Devtp[count++];
    d.rdev = linux_dev_to_kdev(sb.st_rdev);
    d.inode = static_cast<uint32_t>(sb.st_ino);
    d.name = name;
    d.verified = 0;
    note_node(&d, sb);
}

// Scans one directory: subdirectories go on the stack, character and block
// devices into Devtp (`chars` counts the character devices).
void scan_dir(char* path, int& count, int& alloc, int& chars) {
    DIR* dir = opendir(path);
    if (!dir) {
        if (!Fwarn) {
            std::fprintf(stderr, "%s: WARNING: can't open: ", Pn);
            safestrprt(path, stderr, SAFE_NEWLINE);
        }
        std::free(path);
        return;
    }
    int prefix_len = 0;
    char* prefix = mkstrcat(path, -1, "/", 1, nullptr, -1, &prefix_len);
    if (!prefix) {
        std::fprintf(stderr, "%s: no space for: ", Pn);
        safestrprt(path, stderr, SAFE_NEWLINE);
        Exit(1);
    }
    std::free(path);
    while (struct dirent* de = readdir(dir)) {
        if (de->d_ino == 0 || de->d_name[0] == '.') continue;
        int name_len = static_cast<int>(std::strlen(de->d_name));
        char* full = mkstrcat(prefix, prefix_len, de->d_name, name_len, nullptr, -1, nullptr);
        if (!full) {
            std::fprintf(stderr, "%s: no space for: ", Pn);
            safestrprt(prefix, stderr, 0);
            safestrprtn(de->d_name, name_len, stderr, SAFE_NEWLINE);
            Exit(1);
        }
        struct stat sb;
        if (lstat(full, &sb) != 0) {
            int err = errno;
            if (err != ENOENT && !Fwarn) {
                std::fprintf(stderr, "%s: can't stat ", Pn);
                safestrprt(full, stderr, 0);
                std::fprintf(stderr, ": %s\n", std::strerror(err));
            }
        } else if (S_ISDIR(sb.st_mode)) {
            stkdir(full);
        } else if (S_ISCHR(sb.st_mode) || S_ISBLK(sb.st_mode)) {
            add_device(count, alloc, full, sb);
            if (S_ISCHR(sb.st_mode)) ++chars;
        }
        std::free(full);
    }
    closedir(dir);
    std::free(prefix);
}

// One binary search over Sdev by raw device number and, when use_inode,
// inode; the index of a match, or -1.
int search_at(uint32_t rdev, int use_inode, uint32_t inode) {
    int low = 0, high = Ndev - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        devrec* dp = Sdev[mid];
        if (rdev < dp->rdev) {
            high = mid - 1;
        } else if (rdev > dp->rdev) {
            low = mid + 1;
        } else if (use_inode && inode != dp->inode) {
            if (inode < dp->inode)
                high = mid - 1;
            else
                low = mid + 1;
        } else {
            return mid;
        }
    }
    return -1;
}

devrec* search(uint32_t rdev, int use_inode, uint32_t inode) {
    int i = search_at(rdev, use_inode, inode);
    return i < 0 ? nullptr : Sdev[i];
}

// The search with verification of a suspect table: a record that fails its
// check has rebuilt the table, and the search starts over on the new one.
// Every rebuild clears DCunsafe, so this ends after at most one rebuild.
devrec* search_verified(uint32_t rdev, int use_inode, uint32_t inode, int may_reread) {
    for (;;) {
        devrec* dp = search(rdev, use_inode, inode);
        if (dp) {
            if (DCunsafe && !dp->verified && !vfy_dev(dp)) continue;
            return dp;
        }
        if (DCunsafe && may_reread) {
            rereaddev();
            continue;
        }
        return nullptr;
    }
}

// Learns what a record from the cache file is. False when its node is not
// what the record says: the table has then been rebuilt from /dev (the
// pointer is stale), and the rebuild is reported as an update of the file.
bool describe(devrec* dp) {
    if (dp->described) return true;
    struct stat sb;  // a path from the cache file: the user's rights only
    if (lstat_as_user(dp->name, &sb) != 0 || !(S_ISCHR(sb.st_mode) || S_ISBLK(sb.st_mode)) ||
        linux_dev_to_kdev(sb.st_rdev) != dp->rdev ||
        static_cast<uint32_t>(sb.st_ino) != dp->inode) {
        DCunsafe = 1;
        rereaddev();
        return false;
    }
    dp->verified = 1;
    note_node(dp, sb);
    return true;
}

// The first record, in table order, of raw device `rdev` and of `type`
// that is not the node (`self_dev`, `self_inode`) when `skip_self`; null when
// there is none. A suspect table is rebuilt once when nothing matches and
// `may_reread` is set.
devrec* search_typed(uint32_t rdev, char type, bool skip_self, uint32_t self_dev,
                     uint32_t self_inode, int may_reread) {
    for (;;) {
        int i = search_at(rdev, 0, 0);
        bool rebuilt = false;
        devrec* found = nullptr;
        if (i >= 0) {
            while (i > 0 && Sdev[i - 1]->rdev == rdev) --i;
            for (; i < Ndev && Sdev[i]->rdev == rdev; ++i) {
                devrec* dp = Sdev[i];
                if (!describe(dp)) {
                    rebuilt = true;
                    break;
                }
                if (dp->type != type) continue;
                if (skip_self && dp->dev == self_dev && dp->inode == self_inode) continue;
                found = dp;
                break;
            }
        }
        if (rebuilt) continue;
        if (found || !DCunsafe || !may_reread) return found;
        rereaddev();
    }
}

char type_of(int node_type) { return node_type == N_BLK ? 'b' : 'c'; }

}  // namespace

void readdev(int rebuild) {
    if (Sdev) return;
    int rewrite = rebuild;
    if (!rebuild && (DCstate == DC_READ || DCstate == DC_UPDATE)) {
        if (read_dcache() == 0) return;
        rewrite = 1;
    }

    release_dir_stack();
    stkdir("/dev");
    int count = 0, alloc = 0, chars = 0;
    while (char* path = pop_dir()) scan_dir(path, count, alloc, chars);
    release_dir_stack();

    if (chars == 0) fatal_line("no character devices found");

    if (auto* p = static_cast<devrec*>(std::realloc(Devtp, sizeof(devrec) * count))) Devtp = p;
    Sdev = static_cast<devrec**>(std::malloc(sizeof(devrec*) * count));
    if (!Sdev) fatal_line("no space for character device sort pointers");
    for (int i = 0; i < count; i++) Sdev[i] = &Devtp[i];
    std::qsort(Sdev, count, sizeof(devrec*), compdev);
    Ndev = rmdupdev(&Sdev, count, "char");

    if (DCstate == DC_BUILD || (DCstate == DC_UPDATE && rewrite)) write_dcache();
}

void rereaddev() {
    clr_devtab();
    readdev(1);
    DCunsafe = 0;
}

void clr_devtab() {
    // Every record still in use is reached through Sdev; the names of the
    // duplicates that rmdupdev dropped were released there.
    for (int i = 0; Sdev && i < Ndev; i++) {
        std::free(Sdev[i]->name);
        Sdev[i]->name = nullptr;
    }
    std::free(Sdev);
    std::free(Devtp);
    Sdev = nullptr;
    Devtp = nullptr;
    Ndev = 0;
}

int compdev(const void* a, const void* b) {
    const devrec* x = *static_cast<const devrec* const*>(a);
    const devrec* y = *static_cast<const devrec* const*>(b);
    if (x->rdev != y->rdev) return x->rdev < y->rdev ? -1 : 1;
    if (x->inode != y->inode) return x->inode < y->inode ? -1 : 1;
    int c = std::strcmp(x->name, y->name);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int rmdupdev(devrec*** sp, int n, const char* kind) {
    devrec** s = *sp;
    int kept = 0;
    for (int i = 0; i < n; i++) {
        if (kept > 0 && s[kept - 1]->rdev == s[i]->rdev && s[kept - 1]->inode == s[i]->inode) {
            std::free(s[i]->name);  // a later hard link: the first name stays
            s[i]->name = nullptr;
            continue;
        }
        s[kept++] = s[i];
    }
    if (kept != n && kept > 0) {
        auto* p = static_cast<devrec**>(std::realloc(s, sizeof(devrec*) * kept));
        if (!p) {
            std::fprintf(stderr, "%s: can't realloc %s device pointers\n", Pn, kind);
            Exit(1);
        }
        *sp = p;
    }
    return kept;
}

int vfy_dev(devrec* dp) {
    if (!DCunsafe || dp->verified) return 1;
    // The path comes from the cache file, which is the user's: it is
    // looked at with the user's rights only.
    struct stat sb;
    if (lstat_as_user(dp->name, &sb) != 0 || linux_dev_to_kdev(sb.st_rdev) != dp->rdev ||
        static_cast<uint32_t>(sb.st_ino) != dp->inode) {
        rereaddev();
        return 0;
    }
    dp->verified = 1;
    if (!dp->described && (S_ISCHR(sb.st_mode) || S_ISBLK(sb.st_mode))) note_node(dp, sb);
    return 1;
}

devrec* lkupdev(const uint32_t* dev, const uint32_t* rdev, int match_inode, int may_reread) {
    if (*dev != static_cast<uint32_t>(DevDev)) return nullptr;
    readdev(0);
    int use_inode = match_inode && Lf && Lf->node_kind == NODE_INODE;
    return search_verified(*rdev, use_inode, use_inode ? Lf->inode : 0, may_reread);
}

void find_ch_ino() {
    readdev(0);
    if (!Lf->dev_known || Lf->dev != static_cast<uint32_t>(DevDev) || !Lf->rdev_known) return;
    devrec* dp = search_typed(Lf->rdev, 'c', false, 0, 0, 0);
    if (!dp) return;
    Lf->inode = dp->inode;
    if (Lf->node_kind == NODE_NONE) Lf->node_kind = NODE_INODE;
}

const char* devname_text(const uint32_t* dev, const uint32_t* rdev, int node_type) {
    const char type = type_of(node_type);
    const bool by_inode = Lf && Lf->node_kind == NODE_INODE;
    // The node itself: on /dev's file system, by number and inode, or, when
    // its inode is not known, by number among the nodes of its type.
    devrec* own = nullptr;
    if (by_inode) {
        own = lkupdev(dev, rdev, 1, 1);
    } else if (*dev == static_cast<uint32_t>(DevDev)) {
        readdev(0);
        own = search_typed(*rdev, type, false, 0, 0, 1);
    }
    if (own) return own->name;
    // Else a /dev node of its own type and number that it is like, never
    // the node itself (a terminal on a file system of its own, say).
    readdev(0);
    devrec* dp = search_typed(*rdev, type, by_inode && Lf->dev_known, Lf ? Lf->dev : 0,
                              Lf ? Lf->inode : 0, 1);
    if (!dp) return nullptr;
    const char* like = node_type == N_BLK ? "like block special" : "like character special";
    int len = 0;
    char* text = mkstrcat("(", 1, like, -1, " ", 1, &len);
    char* full = text ? mkstrcat(text, len, dp->name, -1, ")", 1, &len) : nullptr;
    std::free(text);
    if (!full) {
        std::fprintf(stderr, "%s: no nma space for: (%s %s)\n", Pn, like, dp->name);
        Exit(1);
    }
    add_nma(full, len);
    std::free(full);
    return nullptr;
}

int printdevname(const uint32_t* dev, const uint32_t* rdev, int flags, int node_type) {
    const char* name = devname_text(dev, rdev, node_type);
    if (!name) return 0;
    safestrprt(name, stdout, flags);
    return 1;
}

// The mount table: read once from the platform's mount list, each mount
// point resolved and stat'ed through the guarded calls.
#include "kernel/mount.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/driver.h"
#include "app/settings.h"
#include "platform/devnum.h"
#include "platform/mntinfo.h"
#include "sys/guarded.h"
#include "sys/safestr.h"

// Builds the mount list in one pass over the platform's table and caches it in Lmi, with Lmist
// marking the read as finished. readmnt() first settles every entry's two names, then announces
// the expected readlink and stat calls as a batch, and last walks the entries again to resolve,
// stat and link a record for each. Entries with f_type 0, an unresolvable mount point or one that
// is not absolute get no record. Mtprocfs is set along the way, so it means something only after
// readmnt() has run.
mounts* Mtprocfs = nullptr;

namespace {

mounts* Lmi = nullptr;  // newest first
int Lmist = 0;          // 1 once the list was read

constexpr uint16_t ASSUMED_MODE = 040777;  // a directory open to all

// A C string of a fixed-size name field that need not be NUL-terminated.
std::string field(const char* f, size_t n) { return std::string(f, strnlen(f, n)); }

// Running out of memory ends the run instead of leaving a partial table, so callers use the
// checked pointer straight after the test.
[[noreturn]] void no_space(const std::string& on, const std::string& from) {
    std::fprintf(stderr, "%s: no space for mount at ", Pn);
    safestrprt(on.c_str(), stderr, 0);
    std::fputs(" (", stderr);
    safestrprt(from.c_str(), stderr, 0);
    std::fputs(")\n", stderr);
    Exit(1);
}

// Reports that an entry was dropped because its mount point did not resolve; a nonzero Fwarn
// silences it.
void incomplete() {
    if (!Fwarn) std::fputs("      Output information may be incomplete.\n", stderr);
}

}  // namespace

mounts* readmnt() {
    // Lmist covers a list that was read but yielded no record: Lmi is null then, yet the table is
    // not read again.
    if (Lmi || Lmist) return Lmi;
    kern::statfs* mb = nullptr;
    int n = getmntinfo(&mb, MNT_NOWAIT);
    // Lmist stays 0 on this path, so a later call tries again and repeats the message, whatever
    // Fwarn says.
    if (n <= 0 || !mb) {
        std::fprintf(stderr, "%s: no mount information\n", Pn);
        return nullptr;
    }
    // The whole names: the fixed fields of the entries hold them cut.
    std::vector<std::pair<std::string, std::string>> names(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        const kern::statfs& e = mb[i];
        if (!getmntinfo_names(i, &names[i].first, &names[i].second)) {
            names[i].first = field(e.f_mntonname, sizeof e.f_mntonname);
            names[i].second = field(e.f_mntfromname, sizeof e.f_mntfromname);
        }
    }
    // The guarded calls below, as they go when no name is a symbolic link,
    // are made in one exchange with the child.
    std::vector<GuardedCall> ahead;
    for (int i = 0; i < n; i++) {
        // The skips here mirror those of the loop below, and the calls are queued in the order
        // that loop makes them: mount point first, then mounted-from name.
        if (mb[i].f_type == 0) continue;
        const auto& [on, from] = names[i];
        readlink_calls(on.c_str(), &ahead);
        if (on[0] == '/') ahead.push_back(stat_call(on.c_str()));
        readlink_calls(from.c_str(), &ahead);
        ahead.push_back(stat_call(from.c_str()));
    }
    guarded_calls_ahead(ahead);
    int procfs_seen = 0;
    for (int i = 0; i < n; i++) {
        const kern::statfs& e = mb[i];
        std::string type = field(e.f_fstypename, sizeof e.f_fstypename);
        const std::string& on = names[i].first;
        const std::string& from = names[i].second;
        if (e.f_type == 0) continue;
        char* dn = mkstrcpy(on.c_str(), nullptr);
        if (!dn) no_space(on, from);
        char* ln = Readlink(dn);
        if (!ln) {
            incomplete();
            std::free(dn);
            continue;
        }
        // Readlink() can hand back its argument itself; freeing dn then would leave ln dangling.
        if (ln != dn) std::free(dn);
        dn = ln;
        if (*dn != '/') {
            std::free(dn);
            continue;
        }
        struct stat sb {};
        uint32_t dev, rdev, inode;
        uint16_t mode;
        if (statsafely(dn, &sb)) {
            // With no stat result the device comes from the mount table. The inode of 0 marks the
            // record as unusable for the name cache, whose mount searches require a nonzero inode.
            dev = static_cast<uint32_t>(e.f_fsid[0]);
            rdev = 0;
            inode = 0;
            mode = ASSUMED_MODE;
            if (!Fwarn) {
                std::fprintf(stderr, "%s: WARNING: can't stat() ", Pn);
                safestrprt(type.c_str(), stderr, 0);
                std::fputs(" file system ", stderr);
                safestrprt(on.c_str(), stderr, SAFE_NEWLINE);
                std::fputs("      Output information may be incomplete.\n", stderr);
                std::fprintf(stderr, "      assuming \"dev=%x\" from mount table\n", dev);
            }
        } else {
            dev = linux_dev_to_kdev(sb.st_dev);
            rdev = linux_dev_to_kdev(sb.st_rdev);
            inode = static_cast<uint32_t>(sb.st_ino);
            mode = static_cast<uint16_t>(sb.st_mode);
        }
        auto* m = static_cast<mounts*>(std::calloc(1, sizeof(mounts)));
        if (!m) no_space(on, from);
        // The record owns dn from here on; the skips above had to free it themselves.
        m->mount_point = dn;
        m->dev = dev;
        m->rdev = rdev;
        m->inode = inode;
        m->mode = mode;
        // The first procfs entry sets Mtprocfs and each later one clears it: counts 0, 1, 2 give
        // m, null, null.
        if (strcasecmp(type.c_str(), "procfs") == 0) Mtprocfs = procfs_seen++ ? nullptr : m;
        m->mounted_from = mkstrcpy(from.c_str(), nullptr);
        if (!m->mounted_from) no_space(on, from);
        m->resolved_from = Readlink(m->mounted_from);
        struct stat fsb {};
        // A failure to resolve or stat the source is not reported and does not drop the record; it
        // only leaves the mode at 0.
        m->from_mode = (m->resolved_from && statsafely(m->resolved_from, &fsb) == 0)
                           ? static_cast<uint16_t>(fsb.st_mode)
                           : 0;
        // Prepending reverses the platform's order: entries A, B, C end up as C, B, A, so a search
        // meets the latest mount on a directory first.
        m->next = Lmi;
        Lmi = m;
    }
    guarded_calls_done();
    Lmist = 1;
    return Lmi;
}

namespace {

// Whether the mount list names a mount of known type on "/".
bool lists_root_mount() {
    kern::statfs* mb = nullptr;
    int n = getmntinfo(&mb, MNT_NOWAIT);
    for (int i = 0; mb && i < n; i++) {
        if (mb[i].f_type == 0) continue;
        std::string on, from;
        if (!getmntinfo_names(i, &on, &from))
            on = field(mb[i].f_mntonname, sizeof mb[i].f_mntonname);
        if (on == "/") return true;
    }
    return false;
}

}  // namespace

bool mount_point_is(const char* dir, uint32_t dev, uint32_t inode) {
    // The table would hold the root mount's entry with the status of "/"
    // (which resolves to itself): every entry whose point resolves to "/"
    // has that same status, so one stat of it answers. Any other case, and
    // any failure (with its warning), is left to the table.
    // Asked for every file the name cache cannot name: the answer is found
    // once a run, as the table itself is read once a run.
    static struct {
        bool asked = false, known = false;
        uint32_t dev = 0, inode = 0;
    } root;
    if (!Lmist && !Fblock && std::strcmp(dir, "/") == 0) {
        if (!root.asked) {
            root.asked = true;
            struct stat sb {};
            if (lists_root_mount() && statsafely("/", &sb) == 0) {
                root.known = true;
                root.dev = linux_dev_to_kdev(sb.st_dev);
                root.inode = static_cast<uint32_t>(sb.st_ino);
            }
        }
        if (root.known) return root.inode && root.inode == inode && root.dev == dev;
    }
    for (const mounts* m = readmnt(); m; m = m->next)
        if (m->mount_point && m->inode && m->dev == dev && m->inode == inode &&
            std::strcmp(m->mount_point, dir) == 0)
            return true;
    return false;
}

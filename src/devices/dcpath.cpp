// Which device cache file is used and how it is opened: the -D option, the
// candidate paths with the trust rule for user-controlled paths, the checks
// before a read, the exclusive private creation for a write, and the device
// cache section of the help and version reports.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

#include "app/driver.h"
#include "app/settings.h"
#include "devices/dcache.h"
#include "sys/safestr.h"
#include "sys/user_rights.h"

const char* const HASPERSDC = "%h/%p.vrix_%L";
const char* const HASENVDC = "VRIXDEVCACHE";
const char* const HASPERSDCPATH = "VRIXPERSDCPATH";

int DCstate = DC_UPDATE;
int DChelp = 0;
char* DCpathArg = nullptr;
char* DCpath[3] = {nullptr, nullptr, nullptr};
int DCpathX = -1;

namespace {

constexpr int MAXDCPATH = 1024;
int wenv = 1;  // the "ignoring environment" warnings, once each per run
int wpp = 1;

// A path the user controls through the environment is trusted only when no
// privilege could be used to read or write a file of the user's choosing.
bool env_trusted(int mode) {
    return !Setuidroot && Myuid != 0 && (mode != 2 || !Setgid);
}

const char* env_value(const char* name) {
    const char* v = getenv(name);
    return (v && *v) ? v : nullptr;
}

void warn_ignored_env(const char* name, const char* value, bool with_equals) {
    if (Fwarn) return;
    fprintf(stderr, "%s: WARNING: ignoring environment: %s%s", Pn, name, with_equals ? "=" : "");
    safestrprt(value, stderr, 1);
}

// Expands the personal path format. Returns the error level: 0 none, 1 a
// conversion failed (the result is not used), 2 the path got too long.
int expand_personal(int mode, std::string* out) {
    std::string path;
    int err = 0;
    bool pw_looked_up = false;
    const passwd* pw = nullptr;
    auto lookup_pw = [&]() {
        if (!pw_looked_up) {
            pw = getpwuid(Myuid);
            pw_looked_up = true;
        }
        return pw;
    };
    auto append = [&](const std::string& piece) {
        if (path.size() + piece.size() > MAXDCPATH) {
            err = 2;
            return false;
        }
        path += piece;
        return true;
    };
    for (const char* f = HASPERSDC; *f && err < 2; ++f) {
        if (*f != '%' || !f[1]) {
            append(std::string(1, *f));
            continue;
        }
        char c = *++f;
        switch (c) {
        case '%':
            append("%");
            break;
        case '0':
            if (Setuidroot || Myuid == 0) {
                path.clear();
                break;
            }
            *out = path;
            return err;
        case 'h':
            if (!lookup_pw()) {
                if (!Fwarn)
                    fprintf(stderr, "%s: WARNING: can't get home dir for UID: %d\n", Pn,
                            static_cast<int>(Myuid));
                err = std::max(err, 1);
                break;
            }
            if (append(pw->pw_dir) && !path.empty() && path.back() == '/' && f[1])
                path.pop_back();
            break;
        case 'l':
        case 'L': {
            char host[MAXDCPATH + 1];
            if (gethostname(host, sizeof host - 1) != 0) {
                if (!Fwarn)
                    fprintf(stderr, "%s: WARNING: no gethostname for %%l or %%L: %s\n", Pn,
                            strerror(errno));
                err = std::max(err, 1);
                break;
            }
            host[MAXDCPATH] = '\0';
            if (c == 'L' && host[0] != '.') {
                if (char* dot = strchr(host, '.')) *dot = '\0';
            }
            append(host);
            break;
        }
        case 'p': {
            const char* v = env_value(HASPERSDCPATH);
            if (!v) break;
            if (!env_trusted(mode)) {
                if (wpp) warn_ignored_env(HASPERSDCPATH, v, false);
                wpp = 0;
                break;
            }
            if (!path.empty() && path.back() == '/' && *v == '/') ++v;
            std::string piece(v);
            if (piece.empty() || piece.back() != '/') piece += '/';
            append(piece);
            break;
        }
        case 'u':
            if (!lookup_pw()) {
                if (!Fwarn)
                    fprintf(stderr, "%s: WARNING: can't get login name for UID: %d\n", Pn,
                            static_cast<int>(Myuid));
                err = std::max(err, 1);
                break;
            }
            append(pw->pw_name);
            break;
        case 'U':
            append(std::to_string(static_cast<unsigned>(Myuid)));
            break;
        default:
            if (!Fwarn)
                fprintf(stderr, "%s: WARNING: bad conversion (%%%c): %s\n", Pn, c, HASPERSDC);
            err = std::max(err, 1);
            break;
        }
    }
    *out = path;
    return err;
}

// The errors with which a check of the user's right to read a path fails:
// the path cannot be reached, or the file is not the user's to read.
bool user_may_not_reach(int e) {
    return e == ENOENT || e == EACCES || e == EPERM || e == ENOTDIR || e == ELOOP ||
           e == ENAMETOOLONG;
}

char* copy_or_die_later(const char* text, bool* failed) {
    char* p = mkstrcpy(text, nullptr);
    if (!p) *failed = true;
    return p;
}

}  // namespace

int ctrl_dcache(const char* arg) {
    if (!arg) arg = "";
    auto refused = [&]() {
        fprintf(stderr, "%s: -D option restricted to root: ", Pn);
        safestrprt(arg, stderr, 1);
        return 1;
    };
    auto unknown = [&]() {
        fprintf(stderr, "%s: unknown -D option: ", Pn);
        safestrprt(arg, stderr, 1);
        return 1;
    };
    switch (arg[0]) {
    case '?':
        if (arg[1]) {
            fprintf(stderr, "%s: nothing should follow -D?\n", Pn);
            return 1;
        }
        DChelp = 1;
        return 0;
    case 'i':
    case 'I':
        if (arg[1]) return unknown();
        DCstate = DC_IGNORE;
        return 0;
    case 'b':
    case 'B':
        if (Setuidroot) return refused();
        DCstate = DC_BUILD;
        break;
    case 'r':
    case 'R':
        if (Setuidroot && arg[1]) return refused();
        DCstate = DC_READ;
        break;
    case 'u':
    case 'U':
        if (Setuidroot) return refused();
        DCstate = DC_UPDATE;
        break;
    default:
        return unknown();
    }
    const char* p = arg + 1;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p) {
        free(DCpathArg);
        if (!(DCpathArg = mkstrcpy(p, nullptr))) {
            fprintf(stderr, "%s: no space for -D path: ", Pn);
            safestrprt(p, stderr, 1);
            Exit(1);
        }
    }
    return 0;
}

int dcpath(int mode, int warn_none) {
    free(DCpath[1]);
    free(DCpath[2]);
    DCpath[1] = DCpath[2] = nullptr;
    bool env_failed = false, pers_failed = false;

    DCpath[0] = (mode == 1 || Myuid == 0 || (!Setuidroot && !Setgid)) ? DCpathArg : nullptr;

    if (const char* v = env_value(HASENVDC)) {
        if (env_trusted(mode)) {
            if (!(DCpath[1] = copy_or_die_later(v, &env_failed))) {
                fprintf(stderr, "%s: no space for device cache path: %s=", Pn, HASENVDC);
                safestrprt(v, stderr, 1);
            }
        } else if (wenv) {
            warn_ignored_env(HASENVDC, v, true);
            wenv = 0;
        }
    }

    std::string pers;
    int err = expand_personal(mode, &pers);
    if (err == 2 && !Fwarn)
        fprintf(stderr, "%s: WARNING: device cache path too large: %s\n", Pn, HASPERSDC);
    if (err == 0 && !pers.empty()) {
        if (!(DCpath[2] = copy_or_die_later(pers.c_str(), &pers_failed))) {
            fprintf(stderr, "%s: no space for device cache path: ", Pn);
            safestrprt(pers.c_str(), stderr, 1);
        }
    }
    if (env_failed || pers_failed) Exit(1);

    for (int i = 0; i < 3; ++i)
        if (DCpath[i]) return i;
    if (warn_none && !Fwarn) fprintf(stderr, "%s: WARNING: can't form any device cache path\n", Pn);
    return -1;
}

int open_dcache(int mode, int reuse_path, struct stat* sb) {
    if (!reuse_path && (DCpathX = dcpath(mode, 1)) < 0) return 1;
    if (DCpathX < 0 || !DCpath[DCpathX]) return 1;
    const char* path = DCpath[DCpathX];
    if (mode == 1) {
        // Opened with the real user's rights, and the checks below made on
        // what was opened (fstat): a path swapped between two looks cannot
        // slip another file past them.
        if ((DCfd = open_as_user(path, O_RDONLY | O_NONBLOCK)) < 0) {
            int e = errno;
            if (!user_may_not_reach(e)) {
                fprintf(stderr, "%s: WARNING: can't open %s: %s\n", Pn, safestr_text(path).c_str(),
                        strerror(e));
            } else if (!Fwarn) {
                fprintf(stderr, "%s: WARNING: access %s: %s\n", Pn, safestr_text(path).c_str(),
                        strerror(e));
            }
            return 1;
        }
        const char* reason = nullptr;
        char text[64];
        if (fstat(DCfd, sb) != 0) {
            if (!Fwarn)
                fprintf(stderr, "%s: WARNING: can't stat(%s): %s\n", Pn, safestr_text(path).c_str(),
                        strerror(errno));
        } else if ((sb->st_mode & 07777) != 0600) {
            snprintf(text, sizeof text, "doesn't have %04o modes", 0600);
            reason = text;
        } else if (!S_ISREG(sb->st_mode)) {
            reason = "isn't a regular file";
        } else if (Myuid != 0 && sb->st_uid != Myuid) {
            // A file system that leaves permissions to its server can show
            // a file of another owner to this user: not the user's cache.
            snprintf(text, sizeof text, "isn't owned by UID %d", static_cast<int>(Myuid));
            reason = text;
        } else if (sb->st_size == 0) {
            reason = "is empty";
        } else {
            // Reads from here on may block on a regular file as usual.
            fcntl(DCfd, F_SETFL, fcntl(DCfd, F_GETFL) & ~O_NONBLOCK);
            return 0;
        }
        if (reason && !Fwarn)
            fprintf(stderr, "%s: WARNING: %s %s.\n", Pn, safestr_text(path).c_str(), reason);
        close(DCfd);
        DCfd = -1;
        return 1;
    }

    // Removed and created with the real user's rights, exclusively: nothing
    // is written where the user could not write, nor through a link.
    if (unlink_as_user(path) != 0 && errno != ENOENT) {
        if (!Fwarn)
            fprintf(stderr, "%s: WARNING: can't unlink %s: %s\n", Pn, safestr_text(path).c_str(),
                    strerror(errno));
        return 1;
    }
    if ((DCfd = open_as_user(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)) < 0) {
        fprintf(stderr, "%s: WARNING: can't open %s: %s\n", Pn, safestr_text(path).c_str(),
                strerror(errno));
        return 1;
    }
    // The file is the user's already; its group becomes the user's own too,
    // also in a directory that would hand down its own group.
    if (Myuid != 0 && Setuidroot && fchown(DCfd, Myuid, getgid()) != 0) {
        if (!Fwarn)
            fprintf(stderr, "%s: WARNING: can't change ownerships of %s: %s\n", Pn,
                    safestr_text(path).c_str(), strerror(errno));
    } else if (!Fwarn && DCstate != DC_BUILD && !DCunsafe) {
        fprintf(stderr, "%s: WARNING: created device cache file: %s\n", Pn,
                safestr_text(path).c_str());
    }
    if (fstat(DCfd, sb) != 0) {
        int e = errno;
        unlink_as_user(path);
        if (!Fwarn)
            fprintf(stderr, "%s: WARNING: can't stat(%s): %s\n", Pn, safestr_text(path).c_str(),
                    strerror(e));
        close(DCfd);
        DCfd = -1;
        return 1;
    }
    return 0;
}

void report_HASDCACHE(int full, const char* title_indent, const char* detail_indent) {
    const char* T = title_indent ? title_indent : "";
    const char* D = detail_indent ? detail_indent : "";
    int saved_setgid = Setgid;
    Setgid = 0;
    if (!full) {
        dcpath(1, 0);
        const char* p = DCpath[1] ? DCpath[1] : DCpath[2];
        if (p)
            fprintf(stderr, "%s%s is the default device cache file read path.\n", T,
                    safestr_text(p).c_str());
        Setgid = saved_setgid;
        return;
    }
    auto none = [](const char* s) { return s ? s : "none"; };
    for (int mode = 1; mode <= 2; ++mode) {
        fprintf(stderr, mode == 1 ? "%sDevice cache file read-only paths:\n"
                                  : "%sDevice cache file write paths:\n",
                T);
        if (dcpath(mode, 0) < 0) {
            fprintf(stderr, "%snone\n", D);
            continue;
        }
        // The read-only mode writes nowhere; -Db and -Du write the -D path
        // when it is allowed for writing.
        fprintf(stderr, "%sNamed via -D: %s\n", D,
                mode == 2 && DCstate == DC_READ ? "none" : safestr_text(none(DCpath[0])).c_str());
        fprintf(stderr, "%sNamed in environment variable %s: %s\n", D, HASENVDC,
                safestr_text(none(DCpath[1])).c_str());
        fprintf(stderr, "%sPersonal path format (HASPERSDC): \"%s\"\n", D, HASPERSDC);
        fprintf(stderr, "%sModified personal path environment variable: %s\n", D, HASPERSDCPATH);
        fprintf(stderr, "%s%s value: %s\n", D, HASPERSDCPATH,
                safestr_text(none(env_value(HASPERSDCPATH))).c_str());
        fprintf(stderr, "%sPersonal path: %s\n", D, safestr_text(none(DCpath[2])).c_str());
    }
    Setgid = saved_setgid;
}

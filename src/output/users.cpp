// User names with a cache by user ID.
#include "output/users.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/driver.h"
#include "app/settings.h"

namespace {

constexpr int UC_BUCKETS = 1024;
constexpr int LOGIN_MAX = 16;

struct ucache {
    uint32_t uid;
    char login[LOGIN_MAX + 1];
    ucache* next;
};

ucache** uc = nullptr;  // bucket heads, allocated on first use
struct stat sbs;        // status of the password file when the cache was (re)started
char user[9];           // the number text

void flush_cache() {
    for (int i = 0; i < UC_BUCKETS; ++i) {
        for (ucache* up = uc[i]; up;) {
            ucache* next = up->next;
            free(up);
            up = next;
        }
        uc[i] = nullptr;
    }
}

// Starts the cache, and in repeat mode flushes it when the password file
// changed since the status in sbs was taken.
void check_cache() {
    if (uc && !CkPasswd) return;  // the common case: a call per listed file
    struct stat now {};
    if (CkPasswd && stat("/etc/passwd", &now) != 0) {
        fprintf(stderr, "%s: can't stat(/etc/passwd): %s\n", Pn, strerror(errno));
        Exit(1);
    }
    if (!uc) {
        uc = static_cast<ucache**>(calloc(UC_BUCKETS, sizeof(ucache*)));
        if (!uc) {
            fprintf(stderr, "%s: no space for %d byte UID cache hash buckets\n", Pn,
                    static_cast<int>(UC_BUCKETS * sizeof(uint32_t)));
            Exit(1);
        }
        if (CkPasswd) {
            sbs = now;
            CkPasswd = 0;
        }
    }
    if (CkPasswd) {
        if (now.st_mtime != sbs.st_mtime || now.st_ctime != sbs.st_ctime) {
            flush_cache();
            sbs = now;
        }
        CkPasswd = 0;
    }
}

}  // namespace

int ucache_bucket(uint32_t uid) {
    return static_cast<int>(((uid * 31415u) >> 7) & (UC_BUCKETS - 1));
}

namespace {

// The cache entry of `uid`, or null.
ucache* cached(uint32_t uid) {
    for (ucache* up = uc[ucache_bucket(uid)]; up; up = up->next)
        if (up->uid == uid) return up;
    return nullptr;
}

// The number text of `uid` in 8 columns: at most 8 characters, a longer
// number keeps its first 8.
void uid_number(uint32_t uid, char (&out)[sizeof user]) {
    char number[24];
    snprintf(number, sizeof number, "%*lu", 8, static_cast<unsigned long>(uid));
    memcpy(out, number, sizeof out - 1);
    out[sizeof out - 1] = '\0';
}

}  // namespace

bool user_text_known(uint32_t uid, std::string* text) {
    if (!Futol) {
        char number[sizeof user];
        uid_number(uid, number);
        text->assign(number);
        return true;
    }
    if (!uc || CkPasswd) return false;  // printuid would (re)start the cache
    const ucache* up = cached(uid);
    if (up) text->assign(up->login);
    return up != nullptr;
}

char* printuid(uint32_t uid, int* ty) {
    if (Futol) {
        check_cache();
        if (ucache* up = cached(uid)) {
            if (ty) *ty = 0;
            return up->login;
        }
        int bucket = ucache_bucket(uid);
        if (struct passwd* pw = getpwuid(static_cast<uid_t>(uid))) {
            auto* up = static_cast<ucache*>(malloc(sizeof(ucache)));
            if (!up) {
                fprintf(stderr, "%s: no space for UID cache entry for: %lu, %s)\n", Pn,
                        static_cast<unsigned long>(uid), pw->pw_name);
                Exit(1);
            }
            snprintf(up->login, sizeof up->login, "%.*s", LOGIN_MAX, pw->pw_name);
            up->uid = uid;
            up->next = uc[bucket];
            uc[bucket] = up;
            if (ty) *ty = 0;
            return up->login;
        }
        if (!Fwarn)
            fprintf(stderr, "%s: no pwd entry for UID %lu\n", Pn, static_cast<unsigned long>(uid));
    }
    uid_number(uid, user);
    if (ty) *ty = 1;
    return user;
}

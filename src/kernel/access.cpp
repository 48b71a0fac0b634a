// Kernel access: the kernel version check, the name list, opening kernel
// memory with the group privilege dropped at the right moment, and kread().
#include "kernel/access.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/driver.h"
#include "app/settings.h"
#include "build_info.h"
#include "platform/bootfile.h"
#include "sys/safestr.h"
#include "sys/user_rights.h"

kvm_t* Kd = nullptr;

// The name cache's hash table pointer and size; the third, empty entry is
// part of the table and counted.
drive_Nl Drive_Nl[] = {
    {"ncache", "_nchashtbl"},
    {"ncsize", "_nchash"},
    {"", ""},
    {nullptr, nullptr},
};

struct nlist* Nl = nullptr;
int Nll = 0;
drive_Nl* Build_Nl = nullptr;

namespace {

// Image files the user names (-m, -k) are opened with the user's rights,
// and without waiting: a FIFO or device opens at once and is then refused
// as not a regular file.
int open_image_as_user(const char* path) { return open_as_user(path, O_RDONLY | O_NONBLOCK); }

}  // namespace

void initialize() { get_kernel_access(); }

void get_kernel_access() {
    ckkv(VRIX_KERNEL_SYSTEM, VRIX_KERNEL_RELEASE, nullptr, nullptr);
    if (!Nmlst && !(Nmlst = get_nlist_path(1))) {
        std::fprintf(stderr, "%s: can't get kernel name list path\n", Pn);
        Exit(1);
    }
    // A memory file named by the user is opened with the user's own group.
    if (Memory) dropgid();
    kvm_set_file_opener(open_image_as_user);
    errno = 0;
    Kd = kvm_open(Nmlst, Memory, nullptr, O_RDONLY, nullptr);
    if (!Kd) {
        int err = errno;
        // The paths are the user's: printed in printable form.
        std::fprintf(stderr, "%s: kvm_open%s (namelist=", Pn, "");
        safestrprt(Nmlst ? Nmlst : "default", stderr, 0);
        std::fputs(", core = ", stderr);
        safestrprt(Memory ? Memory : "default", stderr, 0);
        std::fprintf(stderr, "): %s\n", std::strerror(err));
        // The error number alone ("Exec format error") does not say what is
        // wrong with an image file: the layer's reason follows on its own line.
        const char* why = kvm_open_error();
        if ((err == ENOEXEC || err == EFBIG) && why && *why) {
            std::fprintf(stderr, "%s: ", Pn);
            safestrprt(why, stderr, SAFE_NEWLINE);
        }
        Exit(1);
    }
    build_Nl(Drive_Nl);
    if (kvm_nlist(Kd, Nl) < 0) {
        std::fprintf(stderr, "%s: can't read namelist from ", Pn);
        safestrprt(Nmlst, stderr, SAFE_NEWLINE);
        Exit(1);
    }
    // The running kernel's memory is open: the group privilege is not needed
    // any more.
    if (!Memory) dropgid();
}

char* get_nlist_path(int copy) {
    static char* kept = nullptr;
    const char* boot = getbootfile();
    if (!boot || !*boot) return nullptr;
    if (!copy) return const_cast<char*>("");
    if (kept && std::strcmp(kept, boot) == 0) return kept;
    char* dup = strdup(boot);
    if (!dup) return nullptr;
    kept = dup;
    return kept;
}

void ckkv(const char* system, const char* release, const char* version, const char* machine) {
    if (Fwarn) return;
    struct utsname u;
    if (uname(&u) < 0) {
        int err = errno;
        std::fprintf(stderr, "%s: uname error: %s\n", Pn, std::strerror(err));
        Exit(1);
    }
    if (release && std::strcmp(release, u.release) != 0)
        std::fprintf(stderr, "%s: WARNING: compiled for %s release %s; this is %s.\n", Pn, system,
                     release, u.release);
    if (version && std::strcmp(version, u.version) != 0)
        std::fprintf(stderr, "%s: WARNING: compiled for %s version %s; this is %s.\n", Pn, system,
                     version, u.version);
    if (machine && std::strcmp(machine, u.machine) != 0)
        std::fprintf(stderr, "%s: WARNING: compiled for %s architecture %s; this is %s.\n", Pn,
                     system, machine, u.machine);
}

void build_Nl(drive_Nl* table) {
    int count = 0;
    while (table && table[count].short_name) count++;
    if (count <= 0) {
        std::fprintf(stderr, "%s: can't calculate kernel name list length\n", Pn);
        Exit(1);
    }
    size_t bytes = static_cast<size_t>(count + 1) * sizeof(struct nlist);
    auto* list = static_cast<struct nlist*>(std::calloc(count + 1, sizeof(struct nlist)));
    if (!list) {
        std::fprintf(stderr, "%s: can't allocate %d bytes to kernel name list structure\n", Pn,
                     static_cast<int>(bytes));
        Exit(1);
    }
    for (int i = 0; i < count; i++) list[i].n_name = table[i].kernel_name;
    std::free(Nl);
    Nl = list;
    Nll = static_cast<int>(bytes);
    Build_Nl = table;
}

int get_Nl_value(const char* short_name, drive_Nl* table, kern::KAddr* value) {
    if (!Nl || !Nll || !short_name) return -1;
    if (!table) table = Build_Nl;
    if (!table) return -1;
    // Nl holds one entry per descriptor of the table it was built from,
    // then the terminator: never index past it.
    int entries = Nll / static_cast<int>(sizeof(struct nlist)) - 1;
    for (int i = 0; table[i].short_name && i < entries; i++) {
        if (std::strcmp(table[i].short_name, short_name) == 0) {
            if (value) *value = Nl[i].n_value;
            return i;
        }
    }
    return -1;
}

int kread(kern::KAddr address, void* buffer, size_t length) {
    if (!Kd) return 1;
    ssize_t got = kvm_read(Kd, address, buffer, length);
    return (got >= 0 && static_cast<size_t>(got) == length) ? 0 : 1;
}

int kread_table(kern::KAddr address, size_t length, void** buffer, size_t* have) {
    // The first step reads a table of ordinary size at once; each later one
    // at most doubles what was read.
    constexpr size_t FIRST_STEP = 64 * 1024;
    if (!length) return 0;
    if (length - 1 > static_cast<size_t>(UINT32_MAX - address)) return 1;
    size_t done = 0;
    while (done < length) {
        size_t step = std::min(length - done, std::max(done, FIRST_STEP));
        if (*have < done + step) {
            void* grown = std::realloc(*buffer, done + step);
            if (!grown) return 2;
            *buffer = grown;
            *have = done + step;
        }
        if (kread(static_cast<kern::KAddr>(address + done), static_cast<char*>(*buffer) + done,
                  step))
            return 1;
        done += step;
    }
    return 0;
}

void dropgid() {
    if (Setuidroot || !Setgid) return;
    // All three group IDs: a saved set-group-ID left holding the privileged
    // group would let it be taken back.
    if (setresgid(Mygid, Mygid, Mygid) < 0) {
        int err = errno;
        std::fprintf(stderr, "%s: can't setgid(%d): %s\n", Pn, static_cast<int>(Mygid),
                     std::strerror(err));
        Exit(1);
    }
    Setgid = 0;
}

// The kernel memory calls over a KernelSource. Memory comes from the live
// system or an image file; the name list from the memory's own source or
// from a separately named image file.
#include "platform/kvm.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/bootfile.h"
#include "platform/source.h"

struct kvm_t {
    std::unique_ptr<KernelSource> memory;
    std::unique_ptr<KernelSource> names;  // null: the memory's own symbols serve
    std::vector<kern::kinfo_proc> procs;
    kern::kinfo_proc no_procs{};  // what an empty table points at
    char errbuf[KVM_ERRBUF_SIZE] = "";

    KernelSource& symbols() { return names ? *names : *memory; }
    void set_error(const std::string& text) {
        std::snprintf(errbuf, sizeof errbuf, "%s", text.c_str());
    }
};

namespace {

char last_open_error[KVM_ERRBUF_SIZE];

// Without waiting: a FIFO opens at once, and is then refused as not a
// regular file.
int open_read_only(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }
kvm_file_opener file_opener = open_read_only;

// An image file opened the way the program asked for.
std::unique_ptr<KernelSource> open_image(const char* path, std::string* why) {
    int fd = file_opener(path);
    if (fd < 0) {
        int e = errno;
        *why = std::strerror(e);
        errno = e;
        return nullptr;
    }
    return make_image_source(fd, why);
}

// The name list is the memory's own when none is named, or when the name is
// the boot file's, which is what the listing names when the user named none:
// the running kernel's file is not an image, and the memory already carries
// the symbols of the kernel it was taken from.
bool names_default(const char* execfile) {
    return !execfile || !*execfile || std::strcmp(execfile, getbootfile()) == 0;
}

kvm_t* open_kernel(const char* execfile, const char* memory, int flags, std::string* reason) {
    if ((flags & O_ACCMODE) != O_RDONLY) {
        *reason = "kernel memory can only be opened read-only";
        errno = EINVAL;
        return nullptr;
    }
    auto kd = std::make_unique<kvm_t>();
    std::string why;
    if (memory) {
        kd->memory = open_image(memory, &why);
        if (!kd->memory) {
            *reason = std::string(memory) + ": " + why;
            return nullptr;
        }
    } else {
        errno = 0;
        kd->memory = make_live_source(&why);
        if (!kd->memory) {
            if (errno == 0) errno = EIO;
            *reason = "live system: " + why;
            return nullptr;
        }
    }
    if (!names_default(execfile)) {
        kd->names = open_image(execfile, &why);
        if (!kd->names) {
            *reason = std::string(execfile) + ": " + why;
            return nullptr;
        }
    }
    return kd.release();
}

}  // namespace

kvm_t* kvm_open(const char* execfile, const char* memory, const char*, int flags,
                const char* errstr) {
    std::string reason;
    kvm_t* kd = open_kernel(execfile, memory, flags, &reason);
    if (!kd) {
        int saved = errno;
        std::snprintf(last_open_error, sizeof last_open_error, "%s", reason.c_str());
        if (errstr) std::fprintf(stderr, "%s: %s\n", errstr, last_open_error);
        errno = saved;
    }
    return kd;
}

kvm_t* kvm_openfiles(const char* execfile, const char* memory, const char*, int flags,
                     char* errbuf) {
    std::string reason;
    kvm_t* kd = open_kernel(execfile, memory, flags, &reason);
    if (!kd) {
        int saved = errno;
        std::snprintf(last_open_error, sizeof last_open_error, "%s", reason.c_str());
        if (errbuf) std::snprintf(errbuf, KVM_ERRBUF_SIZE, "%s", last_open_error);
        errno = saved;
    }
    return kd;
}

const char* kvm_open_error() { return last_open_error; }

void kvm_set_file_opener(kvm_file_opener opener) { file_opener = opener ? opener : open_read_only; }

int kvm_nlist(kvm_t* kd, struct nlist* nl) {
    if (!kd || !nl) return -1;
    int missing = 0;
    for (struct nlist* p = nl; p->n_name; ++p) {
        kern::KAddr value = 0;
        if (*p->n_name && kd->symbols().symbol(p->n_name, &value))
            p->n_value = value;
        else
            ++missing;
    }
    return missing;
}

ssize_t kvm_read(kvm_t* kd, unsigned long addr, void* buf, size_t len) {
    if (!kd) return -1;
    if (len == 0) return 0;
    // The address is formatted only for an error: a listing makes a read
    // per kernel object, and nearly all of them succeed.
    auto fail = [kd, addr] {
        char where[64];
        std::snprintf(where, sizeof where, "0x%lx", addr);
        kd->set_error(std::string("invalid address (") + where + ")");
        return ssize_t(-1);
    };
    if (!buf || addr > 0xffffffffUL) return fail();
    // Kernel addresses end at 4 GiB; a read never wraps past it.
    uint64_t room = (uint64_t(1) << 32) - addr;
    if (len > room) len = size_t(room);
    if (len > size_t(SSIZE_MAX)) len = size_t(SSIZE_MAX);
    size_t got = kd->memory->read(kern::KAddr(addr), buf, len);
    if (got == 0) return fail();
    return ssize_t(got);
}

namespace {

// Keeps the table that `read` fills as the one the last call returned.
template <typename Read>
kern::kinfo_proc* take_table(kvm_t* kd, int* cnt, Read read) {
    std::vector<kern::kinfo_proc> fresh;
    if (!read(&fresh)) {
        std::string why = kd->memory->error();
        kd->set_error(why.empty() ? "can't read the process table" : why);
        return nullptr;
    }
    if (fresh.size() > size_t(INT_MAX)) {
        kd->set_error("process table too large");
        return nullptr;
    }
    kd->procs = std::move(fresh);
    if (cnt) *cnt = int(kd->procs.size());
    return kd->procs.empty() ? &kd->no_procs : kd->procs.data();
}

}  // namespace

kern::kinfo_proc* kvm_getprocs(kvm_t* kd, int op, int arg, int* cnt) {
    if (!kd) return nullptr;
    if (!(op == KERN_PROC_ALL && arg == 0) && op != KERN_PROC_PID) {
        kd->set_error("unsupported process table request");
        return nullptr;
    }
    return take_table(kd, cnt, [kd, op, arg](std::vector<kern::kinfo_proc>* fresh) {
        return op == KERN_PROC_PID ? kd->memory->process(arg, fresh) : kd->memory->processes(fresh);
    });
}

kern::kinfo_proc* kvm_getprocs_of(kvm_t* kd, const int* pids, int n, int* cnt) {
    if (!kd) return nullptr;
    if (n < 0 || (n > 0 && !pids)) {
        kd->set_error("unsupported process table request");
        return nullptr;
    }
    std::vector<int> ids(pids, pids + n);
    return take_table(kd, cnt, [kd, &ids](std::vector<kern::kinfo_proc>* fresh) {
        return kd->memory->processes_of(ids, fresh);
    });
}

char* kvm_geterr(kvm_t* kd) {
    static char none[] = "";
    return kd ? kd->errbuf : none;
}

int kvm_close(kvm_t* kd) {
    if (!kd) return -1;
    delete kd;
    return 0;
}

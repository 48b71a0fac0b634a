// Feeds any bytes as a kernel image file to the listing cycle, in-process:
// kvm_open on the file, the process table walk, the sort and the print
// passes, once as the column listing (every optional column on) and once as
// the field stream (every field). Standard output goes to /dev/null.
//
// Between inputs the kernel memory descriptor is closed, the records are
// released and the mount-structure cache (keyed by kernel address, so it
// would carry one image's mounts into the next) is emptied; the name cache
// is reloaded by every cycle. The device table is the machine's /dev,
// scanned once; no device cache file is read or written, and -b keeps the
// walk away from calls that could block on a mounted file system.
//
// Faster than image_listing_fuzz (no program run per input) and guided by
// the coverage of the walk and the printers as well as of the reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/driver.h"
#include "app/settings.h"
#include "devices/dcache.h"
#include "kernel/access.h"
#include "kernel/vnode.h"
#include "kernel/walk.h"
#include "output/column.h"
#include "output/fields.h"
#include "platform/devnum.h"
#include "platform/image/image_source.h"
#include "platform/kvm.h"
#include "records/records.h"

namespace {

std::string image_path;

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    return close(fd) == 0 && done == size;
}

// One gather-sort-print cycle, the records released in the last pass.
void list_cycle() {
    gather_proc_info();
    if (Nlproc <= 0) return;
    lproc** sorted = static_cast<lproc**>(std::malloc(sizeof(lproc*) * size_t(Nlproc)));
    if (!sorted) std::abort();
    for (int i = 0; i < Nlproc; ++i) sorted[i] = &Lproc[i];
    std::qsort(sorted, size_t(Nlproc), sizeof(lproc*), comppid);
    NcacheReload = 1;
    lfile* spare = Lf;
    print_init();
    while (PrPass <= 1) {
        for (int i = 0; i < Nlproc; ++i) {
            Lp = sorted[i];
            if (Lp->state) print_proc();
            if (PrPass) free_lproc(Lp);
        }
        PrPass++;
    }
    Lf = spare;
    Nlproc = 0;
    Hdr = 0;
    std::free(sorted);
    std::fflush(stdout);
}

void forget_mounts() {
    while (l_vfs* vp = Lvfs) {
        Lvfs = vp->next;
        std::free(vp->dir);
        std::free(vp->fsname);
        if (*vp->typnm) std::free(const_cast<char*>(vp->typnm));
        std::free(vp);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Pn = const_cast<char*>("vrix");
    Mypid = getpid();
    Myuid = getuid();
    Mygid = getgid();
    Namech = static_cast<char*>(std::malloc(KMAXPATHLEN + 1));
    Namechl = KMAXPATHLEN + 1;
    Namech[0] = '\0';
    Fblock = 1;
    Fwarn = 1;
    Fhost = 0;
    Fport = 0;
    DCstate = 0;
    Selflags = SEL_ALL_KINDS;
    Selall = 1;
    struct stat sb;
    if (stat("/dev", &sb) == 0) DevDev = linux_dev_to_kdev(sb.st_dev);
    SzOffFmt_0t = sv_fmt_str("0t%llu");
    SzOffFmt_d = sv_fmt_str("%llu");
    SzOffFmt_dv = sv_fmt_str("%*llu");
    SzOffFmt_x = sv_fmt_str("%#llx");
    build_Nl(Drive_Nl);

    const char* dir = std::getenv("TMPDIR");
    image_path = std::string(dir && *dir ? dir : "/tmp") + "/vrix-cycle-fuzz-" +
                 std::to_string(getpid()) + ".img";
    std::atexit([] { unlink(image_path.c_str()); });
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) std::abort();
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string err;
    if (!ImageSource::parse(std::string(reinterpret_cast<const char*>(data), size), &err)) return 0;
    if (!write_file(image_path, data, size)) return 0;
    Kd = kvm_open(nullptr, image_path.c_str(), nullptr, O_RDONLY, nullptr);
    if (!Kd) return 0;
    for (struct nlist* n = Nl; n && n->n_name; ++n) n->n_value = 0;
    // An unreadable process table ends the program with its message: not a
    // finding, and nothing more to list.
    int count = 0;
    if (kvm_nlist(Kd, Nl) >= 0 && kvm_getprocs(Kd, KERN_PROC_ALL, 0, &count)) {
        // The column listing with every optional column.
        Ffield = 0;
        Fsv = 15;
        Fpgid = Fppid = Fnlink = 1;
        list_cycle();
        // The field stream with every field.
        int field_help = 0;
        enter_fields(nullptr, &field_help);
        Ffield = 1;
        list_cycle();
        for (int i = 0; FieldSel[i].id != ' '; ++i) FieldSel[i].selected = 0;
    }
    kvm_close(Kd);
    Kd = nullptr;
    forget_mounts();
    return 0;
}

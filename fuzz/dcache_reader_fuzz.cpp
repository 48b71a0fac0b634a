// Feeds any bytes to the device cache reader as the cache file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "devices/dcache.h"
#include "devices/devtable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string path;
    if (path.empty()) {
        static char pn[] = "vrix";
        Pn = pn;
        Fwarn = 1;
        Fovhd = 1;  // status calls in this process: no guarded-call child
        Myuid = getuid();
        Mypid = getpid();
        char tmpl[] = "/tmp/vrix-dcache-fuzz-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) abort();
        close(fd);
        path = tmpl;
        std::string arg = "r " + path;
        if (ctrl_dcache(arg.c_str()) != 0) abort();
    }
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    fchmod(fd, 0600);
    close(fd);
    read_dcache();
    clr_devtab();
    return 0;
}

// vrix-kimage: writes a snapshot of the live system as a kernel image file,
// and shows what an image file holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/image/image_show.h"
#include "platform/image/image_source.h"
#include "platform/image/snapshot.h"
#include "src/kernel/access.h"

namespace {

const char* const USAGE =
    "usage: vrix-kimage snapshot -o FILE   write the live system as a kernel image\n"
    "       vrix-kimage show FILE          print an image's symbols, segments and process table\n";

int usage(const char* complaint) {
    if (complaint) std::fprintf(stderr, "vrix-kimage: %s\n", complaint);
    std::fputs(USAGE, stderr);
    return 1;
}

// The kernel symbols the listing asks for.
std::vector<std::string> wanted_symbols() {
    std::vector<std::string> names;
    for (const drive_Nl* d = Drive_Nl; d->short_name; ++d)
        if (d->kernel_name && *d->kernel_name) names.emplace_back(d->kernel_name);
    return names;
}

// Writes the image through a file of its own, made exclusively beside the
// target, then renamed over it: a failed write never leaves a half image
// under the name asked for, and nothing already in the directory (a file or a
// symbolic link another user planted, say) is ever opened or written through.
bool write_in_place(const ImageBuilder& image, const std::string& path, std::string* err) {
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *err =
            "can't create a file beside " + escape_image_text(path) + ": " + std::strerror(errno);
        return false;
    }
    mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = ::fchmod(fd, 0644 & ~mask) == 0 || (*err = std::strerror(errno), false);
    ok = ok && image.write_fd(fd, escape_image_text(temp), err);
    if (::close(fd) != 0 && ok) {
        *err = "can't write image: " + escape_image_text(temp) + ": " + std::strerror(errno);
        ok = false;
    } else if (!ok) {
        *err = "can't write image: " + *err;
    }
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
        *err = "can't rename " + escape_image_text(temp) + " to " + escape_image_text(path) + ": " +
               std::strerror(errno);
        ok = false;
    }
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

int snapshot(const std::string& path) {
    std::string err;
    std::unique_ptr<KernelSource> live = make_live_source(&err);
    if (!live) {
        std::fprintf(stderr, "vrix-kimage: can't open the live system: %s\n", err.c_str());
        return 1;
    }
    ImageBuilder image;
    SnapshotStats stats;
    if (!snapshot_source(*live, wanted_symbols(), &image, &stats, &err)) {
        std::fprintf(stderr, "vrix-kimage: can't read the process table: %s\n", err.c_str());
        return 1;
    }
    if (!write_in_place(image, path, &err)) {
        std::fprintf(stderr, "vrix-kimage: %s\n", err.c_str());
        return 1;
    }
    if (stats.truncated)
        std::fprintf(stderr, "vrix-kimage: WARNING: a size limit cut the walk short\n");
    std::fprintf(stderr, "vrix-kimage: %s: %zu processes, %zu objects, %llu bytes, %zu holes\n",
                 path.c_str(), stats.processes, stats.objects,
                 static_cast<unsigned long long>(stats.bytes), stats.holes);
    return 0;
}

int show(const std::string& path) {
    std::string err;
    std::unique_ptr<ImageSource> image = ImageSource::load(path, &err);
    if (!image) {
        std::fprintf(stderr, "vrix-kimage: %s: %s\n", path.c_str(), err.c_str());
        return 1;
    }
    std::fputs(show_image(*image).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage(nullptr);
    const std::string& cmd = args[0];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (cmd == "snapshot") {
        if (args.size() == 3 && args[1] == "-o" && !args[2].empty()) return snapshot(args[2]);
        return usage("snapshot needs exactly: -o FILE");
    }
    if (cmd == "show") {
        if (args.size() == 2 && !args[1].empty()) return show(args[1]);
        return usage("show needs exactly one image FILE");
    }
    return usage(("unknown command: " + escape_image_text(cmd)).c_str());
}

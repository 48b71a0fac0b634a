// vrix-kimage: writes a snapshot of the live system as a kernel image file,
// and shows what an image file holds.
#include <cstdio>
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
    // Written beside the target and renamed, so that a failed write never
    // leaves a half image under the name asked for.
    std::string partial = path + ".partial";
    if (!image.write(partial, &err)) {
        std::remove(partial.c_str());
        std::fprintf(stderr, "vrix-kimage: can't write image: %s\n", err.c_str());
        return 1;
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "vrix-kimage: can't rename %s to %s: %s\n", partial.c_str(),
                     path.c_str(), std::strerror(errno));
        std::remove(partial.c_str());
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

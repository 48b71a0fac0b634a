// Feeds Readlink a path over a tree of symbolic links that the input
// describes. The input is text, one entry a line:
//
//   NAME>TARGET   a symbolic link NAME pointing at TARGET
//   NAME/         a directory
//   anything else the path to resolve (the last such line counts)
//
// Names are made inside a fresh directory per input (".." components and
// empty ones are dropped, parents are made as needed); an absolute TARGET or
// path is taken below that directory, so resolution never leaves it. The
// first byte chooses how the guarded calls run: in-process (-O) or in the
// guarded-call child. Checks beyond the sanitizers: a result is a path of at
// most KMAXPATHLEN bytes, and Readlink ends (the pass limit bounds loops).
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "records/records.h"
#include "sys/guarded.h"

namespace {

std::string base;  // the per-run directory; each input gets base/N
unsigned long serial = 0;
std::string up_to_root;  // "../" once per component of the working directory

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// The components of `name` that stay inside the tree, joined by "/".
std::string contained(const std::string& name) {
    std::string out, part;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            if (!part.empty() && part != "." && part != "..")
                out += (out.empty() ? "" : "/") + part;
            part.clear();
        } else {
            part += name[i];
        }
    }
    return out;
}

void make_parents(const std::string& root, const std::string& rel) {
    for (size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1))
        mkdir((root + "/" + rel.substr(0, i)).c_str(), 0700);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Pn = const_cast<char*>("vrix");
    Namech = static_cast<char*>(std::malloc(KMAXPATHLEN + 1));
    Namechl = KMAXPATHLEN + 1;
    const char* tmp = std::getenv("TMPDIR");
    char templ[4096];
    std::snprintf(templ, sizeof templ, "%s/vrix-readlink-fuzz-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(templ)) std::abort();
    base = templ;
    std::atexit([] {
        childx();
        nftw(base.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    });
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) std::abort();
    for (const char* c = cwd; *c; ++c)
        if (*c == '/' && c[1]) up_to_root += "../";
    if (std::strcmp(cwd, "/") == 0) up_to_root = "./";
    TmLimit = 2;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    Fovhd = (data[0] & 1) ? 0 : 1;
    Fwarn = (data[0] & 2) ? 1 : 0;
    const std::string root = base + "/" + std::to_string(serial++);
    if (mkdir(root.c_str(), 0700) != 0) return 0;

    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string path = "start";
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.find('\0') != std::string::npos) continue;
        size_t arrow = line.find('>');
        if (arrow != std::string::npos) {
            std::string name = contained(line.substr(0, arrow));
            std::string target = line.substr(arrow + 1);
            if (name.empty() || target.empty()) continue;
            if (target[0] == '/') target = root + target;
            make_parents(root, name);
            symlink(target.c_str(), (root + "/" + name).c_str());
        } else if (!line.empty() && line.back() == '/') {
            std::string name = contained(line);
            if (name.empty()) continue;
            make_parents(root, name + "/");
            mkdir((root + "/" + name).c_str(), 0700);
        } else if (!line.empty()) {
            path = line;
        }
    }
    // A relative path starts at the input's tree, reached from the working
    // directory, which never changes (the guarded-call child keeps the one
    // it started with, and the fuzzer's own paths are relative to it).
    std::string full = path[0] == '/' ? root + path : up_to_root + root.substr(1) + "/" + path;

    std::vector<char> arg(full.begin(), full.end());
    arg.push_back('\0');
    char* result = Readlink(arg.data());
    if (result) {
        if (std::strlen(result) > KMAXPATHLEN) {
            std::fprintf(stderr, "Readlink gave %zu bytes\n", std::strlen(result));
            __builtin_trap();
        }
        if (result != arg.data()) std::free(result);
    }
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}

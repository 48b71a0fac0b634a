// Feeds any bytes to the option scanner as a command line: the input is cut
// at NUL bytes into words (the program name first), and every option action
// runs with its list parser (-i, -d, -u, -c, -p, -g, -D, -F, -T, +f, +d,
// +D, ...). The scan never reaches the usage report, so the program never
// ends here; every setting and list is put back to its start between inputs.
//
// Checks beyond the sanitizers: the scan ends with GOx1 inside the command
// line, and no message on standard error holds a raw control byte other
// than the newline that ends it.
//
// The actions are kept away from the machine: each scan runs with an empty
// directory as the root (inside a user namespace of its own when the fuzzer
// is not root), so +d and +D scan nothing and no name is a real file,
// and host names in -i are answered by a resolver that knows only a few
// names, so no lookup leaves the process.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/settings.h"
#include "app/settings_testing.h"
#include "devices/dcache.h"
#include "net/fake_resolver.h"
#include "output/fields.h"
#include "select/fd.h"
#include "select/lists_testing.h"
#include "select/netaddr.h"

namespace {

FakeResolver* resolver = nullptr;
FILE* err_capture = nullptr;

void put_settings_back() {
    reset_option_settings();
    clear_process_lists();
    while (fd_lst* f = Fdl) {
        Fdl = f->next;
        std::free(f->fd_name);
        std::free(f);
    }
    FdlTy = -1;
    clear_network_addresses();
    std::free(DCpathArg);
    DCpathArg = nullptr;
    DCstate = 3;
    DChelp = 0;

    GOx1 = 1;
    GOx2 = 0;
    GOp = '-';
    GOv = nullptr;
    GObk[0] = GObk[1] = 1;
}

// Words of the command line: the input cut at NUL bytes.
std::vector<std::string> words_of(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"vrix"};
    std::string word;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            words.push_back(word);
            word.clear();
            continue;
        }
        word += static_cast<char>(data[i]);
    }
    return words;
}

// An empty directory that is the root of this process while a command line
// is scanned (the fuzzer's own files are reached outside it), removed at
// exit.
std::string empty_root;
int real_root = -1, real_cwd = -1;

void make_empty_root() {
    const char* tmp = std::getenv("TMPDIR");
    empty_root = std::string(tmp && *tmp ? tmp : "/tmp") + "/vrix-scanner-root-XXXXXX";
    real_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    real_cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (real_root < 0 || real_cwd < 0 || !mkdtemp(empty_root.data())) std::abort();
    std::atexit([] { rmdir(empty_root.c_str()); });
    if (geteuid() != 0 && unshare(CLONE_NEWUSER) != 0) {
        std::fprintf(stderr, "option_scanner_fuzz: no user namespace for an empty root\n");
        std::abort();
    }
}

void enter_empty_root() {
    if (chroot(empty_root.c_str()) != 0 || chdir("/") != 0) {
        std::fprintf(stderr, "option_scanner_fuzz: can't make %s the root\n", empty_root.c_str());
        std::abort();
    }
}

void leave_empty_root() {
    if (fchdir(real_root) != 0 || chroot(".") != 0 || fchdir(real_cwd) != 0) std::abort();
}

void check_messages() {
    std::fflush(err_capture);
    long end = std::ftell(err_capture);
    if (end <= 0) return;
    std::rewind(err_capture);
    std::string text(static_cast<size_t>(end), '\0');
    size_t got = std::fread(text.data(), 1, text.size(), err_capture);
    text.resize(got);
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) {
            dprintf(2, "raw byte 0x%02x at %zu in messages:\n%s\n", c, i, text.c_str());
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Pn = const_cast<char*>("vrix");
    Myuid = getuid();
    resolver = new FakeResolver();
    resolver->hosts4["localhost"] = {"127.0.0.1"};
    resolver->hosts6["localhost"] = {"::1"};
    resolver->hosts4["two.example"] = {"192.0.2.1", "192.0.2.2"};
    resolver->services.push_back({"http", "tcp", 80});
    resolver->services.push_back({"domain", "udp", 53});
    getpwnam("root");  // the password database's modules load before the root changes
    make_empty_root();
    // Messages go to a file that each input starts afresh (the stream the
    // program writes to, not descriptor 2, where the fuzzer's own reports go).
    err_capture = std::tmpfile();
    if (!err_capture) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<std::string> words = words_of(data, size);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    if (ftruncate(fileno(err_capture), 0) != 0) std::abort();
    std::rewind(err_capture);

    char optstring[128];
    build_optstring(optstring, sizeof optstring);
    OptParse parse;
    FILE* real_stderr = stderr;
    stderr = err_capture;
    enter_empty_root();
    scan_options(argc, argv.data(), optstring, &parse);
    leave_empty_root();
    stderr = real_stderr;
    if (GOx1 < 1 || GOx1 > argc) {
        dprintf(2, "scan ended at word %d of %d\n", GOx1, argc);
        __builtin_trap();
    }
    check_messages();
    put_settings_back();
    return 0;
}

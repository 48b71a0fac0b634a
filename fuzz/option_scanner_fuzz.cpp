// Feeds any bytes to the option scanner as a command line: the input is cut
// at NUL bytes into words (the program name first), and every option action
// runs with its list parser (-i, -d, -u, -c, -p, -g, -D, -F, -T, +f, ...).
// The scan never reaches the usage report, so the program never ends here;
// every setting and list is put back to its start between inputs.
//
// Checks beyond the sanitizers: the scan ends with GOx1 inside the command
// line, and no message on standard error holds a raw control byte other
// than the newline that ends it.
//
// Two actions are kept away from the machine: +d and +D would scan real
// directory trees (the letters d and D are dropped from "+" words), and
// host names in -i are answered by a resolver that knows only a few names,
// so no lookup leaves the process.
#include <unistd.h>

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

// Words of the command line: the input cut at NUL bytes. The letters d and
// D leave "+" words (no directory scans).
std::vector<std::string> words_of(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"vrix"};
    std::string word;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            if (!word.empty() && word[0] == '+') {
                std::string kept;
                for (char c : word)
                    if (c != 'd' && c != 'D') kept += c;
                word = kept;
            }
            words.push_back(word);
            word.clear();
            continue;
        }
        word += static_cast<char>(data[i]);
    }
    return words;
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
    scan_options(argc, argv.data(), optstring, &parse);
    stderr = real_stderr;
    if (GOx1 < 1 || GOx1 > argc) {
        dprintf(2, "scan ended at word %d of %d\n", GOx1, argc);
        __builtin_trap();
    }
    check_messages();
    put_settings_back();
    return 0;
}

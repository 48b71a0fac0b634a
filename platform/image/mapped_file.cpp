#include "platform/image/mapped_file.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

// The mappings the SIGBUS handler knows, in a fixed table it can read
// without a lock. A file that finds no free entry is read instead.
constexpr int SLOTS = 16;

struct Slot {
    std::atomic<uintptr_t> begin{0};  // 0: free
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> lost{false};
};

Slot slots[SLOTS];
std::mutex slots_lock;  // taking and freeing entries
uintptr_t page_size = 4096;
struct sigaction previous_action;  // SIGBUS before the handler was installed

// Raises SIGBUS as if the handler were not there.
void pass_on(int sig, siginfo_t* info, void* context) {
    if (previous_action.sa_flags & SA_SIGINFO) {
        if (previous_action.sa_sigaction) {
            previous_action.sa_sigaction(sig, info, context);
            return;
        }
    } else if (previous_action.sa_handler == SIG_IGN) {
        // An ignored SIGBUS that was sent stays ignored; one raised by a
        // fault cannot be ignored, and ends the program as the kernel would.
        if (info->si_code <= 0) return;
    } else if (previous_action.sa_handler != SIG_DFL) {
        previous_action.sa_handler(sig);
        return;
    }
    // The default action: the signal stays blocked until the handler
    // returns, and is then delivered with the default action restored.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Zero pages in place of the rest of the mapping that holds `addr`, from its
// page on, so that the faulting read finishes; false when no mapping of a
// file holds it. (mmap is a plain system call on Linux, safe in a signal
// handler.)
bool fill_lost_part(uintptr_t addr) {
    for (Slot& s : slots) {
        uintptr_t begin = s.begin.load(std::memory_order_acquire);
        uintptr_t end = s.end.load(std::memory_order_acquire);
        if (!begin || addr < begin || addr >= end) continue;
        uintptr_t from = addr & ~(page_size - 1);
        void* fill = mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (fill == MAP_FAILED) return false;
        s.lost.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
    // Only a fault carries an address; a SIGBUS sent by a process does not.
    bool fault = info->si_code > 0;
    if (fault && fill_lost_part(reinterpret_cast<uintptr_t>(info->si_addr))) return;
    pass_on(sig, info, context);
}

// Installs the handler once; it stays for the life of the process, passing
// on every SIGBUS that is not a mapped file's.
bool install_handler() {
    static bool installed = [] {
        long size = sysconf(_SC_PAGESIZE);
        if (size > 0) page_size = uintptr_t(size);
        struct sigaction action {};
        action.sa_sigaction = on_sigbus;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGBUS, &action, &previous_action) == 0;
    }();
    return installed;
}

int take_slot(uintptr_t begin, uintptr_t end) {
    std::lock_guard<std::mutex> hold(slots_lock);
    for (int i = 0; i < SLOTS; ++i) {
        if (slots[i].begin.load(std::memory_order_relaxed)) continue;
        slots[i].lost.store(false, std::memory_order_relaxed);
        slots[i].end.store(end, std::memory_order_release);
        slots[i].begin.store(begin, std::memory_order_release);
        return i;
    }
    return -1;
}

}  // namespace

std::unique_ptr<MappedFile> MappedFile::map(int fd, size_t size) {
    if (size == 0 || !install_handler()) return nullptr;
    size_t length = (size + page_size - 1) & ~(page_size - 1);
    void* at = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return nullptr;
    auto begin = reinterpret_cast<uintptr_t>(at);
    int slot = take_slot(begin, begin + length);
    if (slot < 0) {
        munmap(at, length);
        return nullptr;
    }
    // A listing reads most of the file: start reading it in now, in large
    // pieces, rather than a page at a time as it is touched.
    madvise(at, length, MADV_WILLNEED);
    return std::unique_ptr<MappedFile>(
        new MappedFile(static_cast<const char*>(at), size, length, slot));
}

MappedFile::~MappedFile() {
    {
        std::lock_guard<std::mutex> hold(slots_lock);
        slots[slot_].begin.store(0, std::memory_order_release);
        slots[slot_].end.store(0, std::memory_order_release);
    }
    munmap(const_cast<char*>(data_), length_);
}

bool MappedFile::lost() const { return slots[slot_].lost.load(std::memory_order_acquire); }

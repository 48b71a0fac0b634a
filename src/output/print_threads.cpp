// Rendering the printing pass of a column listing ahead, on several threads.
#include "output/print_threads.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "app/settings.h"
#include "output/column.h"
#include "output/users.h"
#include "platform/live/parallel.h"
#include "records/packed.h"
#include "records/records.h"

namespace {

// Below this many lines a thread costs more than its share of them saves.
constexpr size_t LINES_PER_THREAD = 4000;
// The most threads VRIX_PRINT_THREADS may ask for.
constexpr int MAX_THREADS = 64;
// Records copied from a packed block at a time.
constexpr size_t COPIES = 256;
// How many lines the rendering threads may hold ahead of the one being
// written: rendered text waits in memory until its turn, and unbounded, a
// whole listing's text would (about 11 MiB for 100,000 lines).
constexpr size_t WINDOW_LINES = 2 * LINES_PER_THREAD;

// What became of a process: not rendered yet, rendered ahead, or left to
// the listing thread (its lines read what only that thread may: see
// claimable()).
enum SlotState : int { PENDING, RENDERED, LISTING_THREAD };

struct Slot {
    std::atomic<int> state{PENDING};
    std::string user;  // the USER text
    RenderedLines lines;
};

// Set to end the rendering threads; how many render.
std::atomic<bool> Stopping{false};
std::atomic<int> Rendering{0};
// The first process a rendering thread may not yet begin: the window the
// listing thread opens as it writes. Opened all the way when stopping.
std::atomic<size_t> WindowEnd{0};
thread_local bool Renderer = false;  // this thread is one of them

// The threads asked for in the environment; 0 when it says nothing, or
// nothing usable (with a warning, once a run).
unsigned threads_asked() {
    const char* asked = getenv("VRIX_PRINT_THREADS");
    if (!asked || !*asked) return 0;
    char* end = nullptr;
    unsigned long n = std::strtoul(asked, &end, 10);
    if (*end || n == 0 || n > MAX_THREADS || !std::isdigit(static_cast<unsigned char>(*asked))) {
        static bool warned = false;
        if (!Fwarn && !warned)
            std::fprintf(stderr,
                         "%s: WARNING: VRIX_PRINT_THREADS ignored: not a number from 1 to %d\n", Pn,
                         MAX_THREADS);
        warned = true;
        return 0;
    }
    return static_cast<unsigned>(n);
}

// Whether the lines of `lp` may be rendered ahead; sets the USER text. The
// others are printed by the listing thread as they come: a process the
// pass does not list, one whose records were never packed (they are the
// pass's own), and one whose user name printuid would look up (and warn
// of, on every line, when it has none).
bool claimable(const lproc* lp, std::string* user) {
    return lp->state && lp->packed && user_text_known(lp->uid, user);
}

// Frees what `lines` holds at once. (Assigning an empty string to a
// string keeps the memory it had: its text would stay until the pass
// ends, a whole listing's worth.)
void release(RenderedLines* lines) {
    RenderedLines gone;
    std::swap(gone, *lines);
}

// The rendering of one pass: the processes in their order, handed out to
// whichever thread claims them next.
class RenderPass {
    // A thread's copies of the records it renders.
    struct Copies {
        std::unique_ptr<lfile[]> records{new lfile[COPIES]};
    };

public:
    RenderPass(lproc* const* order, int count)
        : order_(order),
          count_(static_cast<size_t>(count)),
          slots_(new Slot[count_]),
          claims_(count_, 1),
          widths_(column_widths()) {
        for (size_t i = 0; i < count_; ++i)
            if (!claimable(order_[i], &slots_[i].user)) slots_[i].state = LISTING_THREAD;
        WindowEnd.store(0);
    }

    // A thread besides the listing thread: renders what it claims.
    void render() {
        Rendering.fetch_add(1);
        Renderer = true;
        try {
            Copies copies;
            set_column_widths(widths_);
            for (size_t b, e; !Stopping.load(std::memory_order_relaxed) && claims_.claim(&b, &e);) {
                // Claims come in order, and the window always holds the
                // process being written: the thread that claimed it never
                // waits here.
                for (size_t end; b >= (end = WindowEnd.load(std::memory_order_acquire));)
                    WindowEnd.wait(end, std::memory_order_acquire);
                render_claimed(b, e, copies);
            }
        } catch (const std::bad_alloc&) {  // no copies: the others render
        }
        if (Rendering.fetch_sub(1) == 1) Rendering.notify_all();
    }

    // The listing thread: prints each process in its order once it is
    // rendered, rendering what nobody has claimed rather than wait.
    int print(PrintProcess print_process) {
        int printed = 0;
        size_t window_end = 0, window_lines = 0;
        for (size_t i = 0; i < count_; ++i) {
            open_window(i, &window_end, &window_lines);
            Slot& slot = slots_[i];
            int state;
            while ((state = slot.state.load(std::memory_order_acquire)) == PENDING) {
                size_t b, e;
                // Rendering ahead rather than wait, within the window
                // too: this thread's renderings wait in memory as well.
                if (claims_.claim_before(window_end, &b, &e))
                    render_claimed(b, e, listing_copies_);
                else
                    slot.state.wait(PENDING, std::memory_order_acquire);
            }
            RenderedLines* rendered = state == RENDERED ? &slot.lines : nullptr;
            printed += print_process(order_[i], rendered);
            release(&slot.lines);
        }
        return printed;
    }

private:
    static size_t lines_of(const lproc* lp) {
        return lp->state ? static_cast<size_t>(lp->listed_files) : 0;
    }

    // Moves the window on to begin at process `at`, the one to be written
    // next, and to hold it and the processes after it up to WINDOW_LINES
    // lines (`*end` and `*lines` carry it from one call to the next).
    void open_window(size_t at, size_t* end, size_t* lines) {
        if (at > 0) *lines -= lines_of(order_[at - 1]);
        const size_t was = *end;
        while (*end < count_ && (*end <= at || *lines + lines_of(order_[*end]) <= WINDOW_LINES))
            *lines += lines_of(order_[(*end)++]);
        if (*end != was) {
            WindowEnd.store(*end, std::memory_order_release);
            WindowEnd.notify_all();
        }
    }

    void render_claimed(size_t begin, size_t end, Copies& copies) {
        for (size_t i = begin; i < end; ++i) {
            Slot& slot = slots_[i];
            if (slot.state.load(std::memory_order_relaxed) != PENDING) continue;
            int state = RENDERED;
            try {
                const lproc* lp = order_[i];
                PackedRecords packed(lp->packed);
                while (packed.next(copies.records.get(), COPIES) > 0)
                    render_files(lp, copies.records.get(), slot.user.c_str(), &slot.lines);
            } catch (const std::bad_alloc&) {  // the listing thread prints it as it can
                release(&slot.lines);
                state = LISTING_THREAD;
            }
            slot.state.store(state, std::memory_order_release);
            slot.state.notify_one();
        }
    }

    lproc* const* order_;
    size_t count_;
    std::unique_ptr<Slot[]> slots_;
    ClaimCounter claims_;
    ColumnWidths widths_;    // the listing thread's, measured for the cycle
    Copies listing_copies_;  // the listing thread's copies
};

// The extra threads for the pass over `count` processes; 0 when none pays.
unsigned extra_threads(lproc* const* order, int count) {
    if (Ffield || Fjson || Fterse || PrPass != 1) return 0;
    if (unsigned asked = threads_asked()) return asked - 1;
    size_t lines = 0;
    for (int i = 0; i < count; ++i)
        if (order[i]->state) lines += static_cast<size_t>(order[i]->listed_files);
    return extra_threads_for(lines, LINES_PER_THREAD);
}

}  // namespace

bool print_on_threads(lproc* const* order, int count, PrintProcess print, int* printed) {
    const unsigned extra = extra_threads(order, count);
    if (!extra) return false;
    std::unique_ptr<RenderPass> made;
    try {
        made = std::make_unique<RenderPass>(order, count);
    } catch (const std::bad_alloc&) {  // printed by this thread alone
        return false;
    }
    RenderPass& pass = *made;
    Stopping = false;
    run_workers(extra, [&](unsigned worker) {
        if (worker)
            pass.render();
        else
            *printed = pass.print(print);
    });
    return true;
}

void stop_print_threads() {
    Stopping = true;
    WindowEnd.store(SIZE_MAX);
    WindowEnd.notify_all();
    if (Renderer) return;  // leaving from one of them (no memory): the others end as they can
    for (int n; (n = Rendering.load()) != 0;) Rendering.wait(n);
}

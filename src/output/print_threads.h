// The printing pass of a full column listing on several threads. Each
// process's lines are rendered ahead, on whichever thread claims it, into a
// buffer of its own; the listing thread writes the buffers to standard
// output in the processes' order as they complete, so the output is what
// one thread would write. What a line's rendering would read or change
// beyond its records (the socket ends, device names and name cache paths of
// NAME, the TCP information, a user name not yet cached, the header) is
// left to the listing thread, which does it as it writes, in the order one
// thread would.
#pragma once

struct lproc;
struct RenderedLines;

// Prints process `lp` of the printing pass and releases what it holds:
// from `rendered`, its lines rendered ahead, or (null) on the listing
// thread alone. 1 when it listed a file.
using PrintProcess = int (*)(lproc* lp, RenderedLines* rendered);

// In the column listing's printing pass (PrPass 1): prints the `count`
// processes of `order` with `print`, rendering ahead on several threads,
// and sets *printed to the number that listed a file. False, with nothing
// done, when threads do not pay (few lines, or another listing form).
// VRIX_PRINT_THREADS=N in the environment sets the number of threads,
// this one included, whatever the size (1: none).
bool print_on_threads(lproc* const* order, int count, PrintProcess print, int* printed);

// Ends the rendering threads (none is left rendering when this returns):
// for leaving the run from the listing thread in the middle of a pass.
void stop_print_threads();

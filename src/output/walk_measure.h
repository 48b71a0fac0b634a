// The column listing measures its columns while the walk runs, each process
// as soon as the walk has packed its records (they no longer change then),
// so that after the walk only the printing pass is left. A full listing
// measures on a thread of its own, from the packed records, beside the
// walk; a listing of a few processes measures on the walk's thread.
#pragma once

struct lproc;

// Starts a cycle's measuring, on a thread of its own when `on_thread`.
void begin_walk_measure(bool on_thread);
// Measures (or hands to the thread) the selected files of `lp`, which the
// walk is packing into `block` (see on_packing).
void measure_walked_files(lproc* lp, const char* block);
// After print_init(): ends the measuring (what the thread has not begun is
// measured here, beside it), sets the widths to what was measured and each
// process's listed_files, measures USER over
// `processes` in their printing order and turns to the printing pass
// (PrPass 1). False, with nothing changed, when the thread ran out of
// memory: the columns are then still to be measured in a pass of their
// own.
bool take_walk_measure(lproc* const* processes, int count);

// The column listing: a measuring pass sets every column to the width of its
// widest entry or title, a printing pass writes the header and the lines.
// Also the per-process print dispatcher for the column, terse and field
// listings.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "records/records.h"

// The widths of the columns, COMMAND through NODE: each thread measures
// or prints with its own, which print_init resets and a measuring pass
// widens.
constexpr size_t COLUMN_COUNT = 15;
struct ColumnWidths {
    int width[COLUMN_COUNT];
};
ColumnWidths column_widths();
void set_column_widths(const ColumnWidths& widths);
// Widens each of `into` to the one of `by` where that is wider.
void widen_columns(ColumnWidths* into, const ColumnWidths& by);
// The widths print_init starts from (the titles' and the options').
ColumnWidths starting_widths();

// Measures the selected files of `files`, of process `lp`, in this
// thread's widths: every column but USER. Returns how many were selected.
// Reads nothing but the two and the options, so it can run on a thread of
// its own over records that no longer change.
int measure_files(const lproc* lp, const lfile* files);
// Measures USER for the lp->listed_files lines of `lp`, looking the user
// up as a measuring pass over those lines would (with its warnings).
void measure_user_column(const lproc* lp);

// The title of the NODE-ID column.
extern const char* NiTtl;

// Starts a cycle's output: the pass and every width back to its start.
void print_init();
// Measures (PrPass 0) or prints (PrPass 1) the line of file Lf of process Lp.
void print_file();
// Prints (or measures) the process Lp in the selected listing; 1 when at
// least one of its files was listed.
int print_proc();

// Lines of the printing pass rendered ahead of their writing, on any
// thread: their text, and the lines whose NAME reads the run's caches
// (name_append_stored false), which the listing thread completes as it writes.
struct NameHole {
    size_t at;   // where in the text the NAME goes
    lfile file;  // a copy of the record (its texts are the process's)
};
struct RenderedLines {
    std::string text;
    std::vector<NameHole> holes;
    int listed = 0;  // the lines
};
// Renders into `out`, in this thread's widths, the printing pass's lines of
// the selected files on the chain `files` of process `lp`, with `user` as
// the USER text (see user_text_known). Reads nothing but the records, the
// options and this thread's own state.
void render_files(const lproc* lp, const lfile* files, const char* user, RenderedLines* out);
// On the listing thread: writes the lines of process `lp` that `lines`
// holds to standard output, the header before the first line of the cycle,
// completing each NAME left to it as print_file would (Lp and Lf set).
void write_rendered(lproc* lp, RenderedLines* lines);

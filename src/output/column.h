// The column listing: a measuring pass sets every column to the width of its
// widest entry or title, a printing pass writes the header and the lines.
// Also the per-process print dispatcher for the column, terse and field
// listings.
#pragma once

// Column widths, reset by print_init and widened by the measuring pass.
extern int CmdColW;    // COMMAND
extern int PidColW;    // PID
extern int PpidColW;   // PPID
extern int PgidColW;   // PGID
extern int UserColW;   // USER
extern int FdColW;     // FD, including the mode and lock characters
extern int TypeColW;   // TYPE
extern int FsColW;     // FILE-ADDR
extern int FcColW;     // FCT
extern int FgColW;     // FILE-FLAG
extern int NiColW;     // NODE-ID
extern int DevColW;    // DEVICE
extern int SzOffColW;  // SIZE/OFF, SIZE or OFFSET
extern int NlColW;     // NLINK
extern int NodeColW;   // NODE

// The title of the NODE-ID column.
extern const char* NiTtl;

struct lproc;

// Starts a cycle's output: the pass and every width back to its start.
void print_init();

// The column listing can measure its columns while the walk runs, each
// process once its records are complete, so that only the printing pass is
// left after the walk. begin_walk_measure() starts a cycle's measuring;
// measure_walked_files() measures the selected files of `lp` (all but the
// USER column) and counts them in lp->listed_files; after print_init(),
// take_walk_measure() sets the widths to what was measured, measures USER
// over `processes` in their printing order and turns to the printing pass.
void begin_walk_measure();
void measure_walked_files(lproc* lp);
void take_walk_measure(lproc* const* processes, int count);
// Measures (PrPass 0) or prints (PrPass 1) the line of file Lf of process Lp.
void print_file();
// Prints (or measures) the process Lp in the selected listing; 1 when at
// least one of its files was listed.
int print_proc();

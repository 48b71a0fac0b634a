// The selection model's process half: the tests the process walk applies to
// every process (is_proc_excl, is_cmd_excl), the end-of-process decision
// (examine_lproc), and the final per-file test used when printing
// (is_file_sel). The requested kinds live in Selflags, Selall, Fand and
// Selinet (app/settings.h); the lists in select/lists.h.
#pragma once

#include <cstdint>
#include <vector>

#include "records/records.h"
#include "select/lists.h"

// Process-level test, before the process's files are read. Stores the
// process's selection state and kinds through `state` and `kinds`; returns 1
// when the process is excluded.
int is_proc_excl(int pid, int pgid, uint32_t uid, uint16_t* state, uint16_t* kinds);

// Command-name test, after is_proc_excl passed; ORs into the same values and
// returns 1 when the process is excluded.
int is_cmd_excl(const char* cmd, uint16_t* state, uint16_t* kinds);

// Called once per process (Lp) after its files were examined: frees an
// unselected record, prints the one requested process at once, and returns 1
// when the walk may stop because every requested PID has been seen.
int examine_lproc();
// The number of processes examine_lproc printed at once (and that listed a
// file) since the count was last cleared.
extern int EarlyPrinted;

// The process IDs that alone can pass the selection: the PIDs asked for,
// when every other process fails the process test whatever its files are,
// without leaving a mark on another selection entry (the PIDs are the only
// kind asked for, or all kinds are ANDed and none of them is a process
// group or user). Empty when other processes may be listed, or looked at,
// too.
std::vector<int> only_selected_pids();

// 1 when file `lf` of process `lp` is to be listed.
int is_file_sel(const lproc* lp, const lfile* lf);

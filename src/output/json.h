// JSON output for programs: with -J one document per listing,
// {"processes":[{...process members..., "files":[{...},...]},...]}; with -j
// JSON Lines, one object per open file that carries its process's members
// too. Without -F the members are those of the column listing; with -F the
// field letters choose them. Every value comes from the same record fields
// as the field output's.
#pragma once

// Selects the fields of the column listing, for JSON output without -F:
// every field row but the marker, the stream and the terminator rows, without
// turning on the columns that some rows stand for (PGID, PPID, link counts,
// file-structure values and TCP information appear as the options ask).
void json_default_fields();

// The JSON branch of print_proc() for the process Lp: writes it with each of
// its files that is_file_sel() accepts. Returns 1 when at least one file was
// listed, else 0 (and then writes nothing).
int print_proc_json();

// Ends cycle number `cycle` (1 for the first) of JSON output: -J ends the
// cycle's document (an empty one when nothing was listed); -j in repeat mode
// writes the line {"cycle":N,"end":true}.
void json_end_cycle(int cycle);

// The option scanner and the option actions: GetOpt reads one option
// character at a time from clusters that start with "-" or "+", and
// scan_options turns every option into settings or selection-list entries.
#pragma once

// Scanner state.
extern int GOx1;     // index of the word being scanned; after the scan, the first name
extern int GOx2;     // character position in that word; 0 = start a new word
extern char GOp;     // sign of the current cluster, '-' or '+'
extern char* GOv;    // value of the option just returned, or null
extern int GObk[2];  // where GOv came from: word index and character position

// Returns the next option character, or -1 at the end of the options.
// *errp is 0, or non-zero when the character was rejected (its message is
// printed).
int GetOpt(int argc, char** argv, const char* optstring, int* errp);

// Flags of the parse that only the run driver reads.
struct OptParse {
    int errors = 0;           // command-line errors counted
    int field_help = 0;       // -F? asked
    int version = 0;          // -v asked
    int rpt_until_empty = 0;  // +r: stop at the first cycle that lists nothing
    int rpt_first_empty = 0;  // +r: the first cycle listed nothing (cleared later)
};

// Fills `buf` (128 bytes) with the option string of this program.
void build_optstring(char* buf, int size);

// Scans every option of the command line with `optstring`, performing each
// option's action. Leaves GOx1 at the first name.
void scan_options(int argc, char** argv, const char* optstring, OptParse* parse);

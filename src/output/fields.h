// Field output (-F): a stream for other programs in which every value is one
// identifier letter, the value and a terminator. The fields of one process
// form a process set, followed by one file set per listed file.
#pragma once

// One selectable field. The table ends with a record whose id is ' ' and
// whose description is null.
struct fieldsel {
    char id;                  // the field letter
    char selected;            // chosen for output
    const char* description;  // the text shown by the field help
    int* setting;             // a global changed when the field is chosen, or null
    int setting_bits;         // the bits ORed into that global
};

extern fieldsel FieldSel[];

// Row indexes of FieldSel, in table order.
enum {
    FLD_ACCESS,  // a
    FLD_CMD,     // c
    FLD_CT,      // C  file struct share count
    FLD_DEVCH,   // d
    FLD_DEVN,    // D
    FLD_FD,      // f
    FLD_FA,      // F  file struct address
    FLD_FG,      // G  file flags
    FLD_INODE,   // i
    FLD_NLINK,   // k
    FLD_LOCK,    // l
    FLD_LOGIN,   // L
    FLD_MARK,    // m
    FLD_NAME,    // n
    FLD_NI,      // N  node id address
    FLD_OFFSET,  // o
    FLD_PID,     // p
    FLD_PGID,    // g
    FLD_PROTO,   // P
    FLD_RDEV,    // r
    FLD_PPID,    // R
    FLD_SIZE,    // s
    FLD_STREAM,  // S
    FLD_TYPE,    // t
    FLD_TCPTPI,  // T
    FLD_UID,     // u
    FLD_TERM,    // 0
    FLD_END      // the end record
};

// The -F action of the option scan, for its value `value` (GOv, may be null).
// A value that is null, begins with '-' or '+', or is "0" selects every field
// but r; the caller gives a '-' or '+' value back to the scanner, as for every
// optional value. "?" only sets *field_help to 1. Any other value selects its
// letters; each unknown letter is reported on standard error. Returns the
// number of parse errors (unknown letters).
int enter_fields(const char* value, int* field_help);

// The text `s` after its leading spaces.
const char* skip_spaces(const char* s);
// True when row `row` of FieldSel is selected.
bool row_on(int row);
// True when the process set of Lp gets field `row` (a row index): the row
// is selected and the column it stands for is shown (PGID with -g, PPID with
// -R). The L field is written only when the user ID has a login name.
bool proc_field_on(int row);
// True when the file set of Lf gets field `row`: the row is selected and Lf
// has the value (for T: Lf has TCP information).
bool file_field_on(int row);

// The field-output branch of print_proc() for the process Lp: writes its
// process set and one file set per file that is_file_sel() accepts. Returns 1
// when at least one file was listed, else 0 (and then writes nothing).
int print_proc_fields();

// The marker written after each repeat cycle in field mode: the letter m and
// a newline, whatever the terminator is.
void print_field_marker();

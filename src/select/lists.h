// Process selection lists built from the -p, -g, -u and -c values: the PID
// and process group tables, the user table, the command prefixes and the
// command regular expressions. Each parser reports its syntax errors on
// standard error and returns 1; the command line is then bad.
#pragma once

#include <regex.h>

#include <cstdint>

// A PID or process group ID that was asked for.
struct id_entry {
    int id;
    int found;  // set once a process with this ID passed the process test
};

// A user that was asked for (or excluded with ^).
struct uid_entry {
    uint32_t uid;
    char* login;  // owned copy when given as a name, null when given as a number
    char excl;    // 1 for an exclusion
    char found;   // set once a process with this UID was selected by it
};

// A -c command name prefix.
struct prefix_entry {
    char* str;  // owned
    int len;
    int found;
    prefix_entry* next;
};

// A -c /expression/ with its compiled form.
struct cmd_regex {
    char* expr;  // owned copy of the text between the slashes
    regex_t regex;
    int found;
};

extern id_entry* Spid;  // PIDs (-p)
extern int Npid;
extern int Mxpid;
extern id_entry* Spgid;  // process group IDs (-g)
extern int Npgid;
extern int Mxpgid;
extern int Npuns;  // requested PIDs the walk has not seen yet

extern uid_entry* Suid;  // users (-u)
extern int Nuid;
extern int Mxuid;
extern int Nuidexcl;
extern int Nuidincl;

extern prefix_entry* Cmdl;  // command prefixes, newest first
extern cmd_regex* CmdRx;    // command expressions
extern int NCmdRxU;         // entries in use
extern int NCmdRxA;         // entries allocated

// Adds the comma-separated IDs of `arg` to the process group table (type 0)
// or the PID table (type 1). 0 on success, 1 after a reported error.
int enter_id(int type, const char* arg);
// Adds the comma-separated login names and UIDs (^ = exclusion) of `arg`.
int enter_uid(const char* arg);
// Pushes a copy of `arg` on the list at `list`; `opt` names the option.
int enter_str_lst(const char* opt, const char* arg, prefix_entry** list);
// Parses /expression/modifiers (b, i, x), compiles it and appends it to CmdRx.
int enter_cmd_rx(const char* arg);

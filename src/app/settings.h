// The program's settings: the run driver's identity and cycle globals and
// every value the command-line options set, with their initial values in
// settings.cpp.
#pragma once

#include <sys/types.h>

// Identity and start-up state.
extern char* Pn;        // program name, the prefix of every message
extern pid_t Mypid;     // own process ID
extern uid_t Myuid;     // real user ID
extern gid_t Mygid;     // real group ID
extern int Setgid;      // 1 when the effective group ID differs from the real one
extern int Setuidroot;  // 1 when the real user ID is not 0 but the effective one is
extern dev_t DevDev;    // device of the file system holding /dev (listing form)

// Size and offset formats, built once at start-up (heap copies).
extern char* SzOffFmt_0t;  // "0t%llu"
extern char* SzOffFmt_d;   // "%llu"
extern char* SzOffFmt_dv;  // "%*llu"
extern char* SzOffFmt_x;   // "%#llx"

// Run state shared with other subsystems.
extern int ErrStat;       // a name argument failed: forces exit status 1
extern int CkPasswd;      // ask the user-name cache to check the password file
extern int NcacheReload;  // reload the kernel name cache before the next lookup
extern int Hdr;           // column headers printed in this cycle
extern int PrPass;        // 0 = measuring column widths, 1 = printing

// Requested selection kinds (SEL_* bits of records/records.h).
extern int Selflags;  // kinds asked for on the command line
extern int Selall;    // 1 while no kind was asked for: everything is selected
extern int Selinet;   // 1 when only Internet files are wanted

// Option settings.
extern int Fhelp;        // -h, -?: help report wanted
extern int Fand;         // -a: combine selections with AND
extern int Fblock;       // -b: avoid calls that might block
extern int CmdLim;       // +c: largest COMMAND column width (0 = no limit)
extern int Fncache;      // +|-C: use the kernel name cache
extern int Ffilesys;     // +|-f: names are 1 files, 2 file systems, 0 either
extern int Fsv;          // file-structure columns: 1 FILE-ADDR, 2 FCT, 4 FILE-FLAG, 8 NODE-ID
extern int FsvFlagX;     // file flags in hexadecimal
extern int Ffield;       // -F: field output
extern int Fjson;        // -J, -j: JSON output (JSON_DOCUMENT or JSON_LINES), 0 = none
extern char Terminator;  // field terminator
extern int Fpgid;        // -g: show process group IDs
extern int Fnet;         // -i: select Internet files (2 once one was listed)
extern int FnetTy;       // -i: address family restriction (0 = any)
extern char* Nmlst;      // -k: kernel symbol file
extern char* Memory;     // -m: kernel memory file
extern int Futol;        // show login names (0 = user ID numbers, -l)
extern int Fnlink;       // +L: show link counts
extern int Nlink;        // +L l: select link counts below l (0 = no selection)
extern int FportMap;     // +|-M: show portmapper registrations
extern int Fhost;        // +|-n: show host names
extern int Fnfs;         // -N: select NFS files (2 once one was listed)
extern int Foffset;      // -o: show offsets only
extern int OffDecDig;    // -o o: decimal offset digits before hexadecimal
extern int Fovhd;        // -O: avoid the guarded-call child
extern int Fport;        // +|-P: show port names
extern int RptTm;        // +|-r: repeat interval in seconds (0 = no repeat)
extern int Fppid;        // -R: show parent process IDs
extern int Fsize;        // -s: show sizes only
extern int TmLimit;      // -S: time limit of a guarded call, seconds
extern int Fterse;       // -t: terse listing
extern int Fwarn;        // -w: suppress warnings
extern int Ftcptpi;      // +|-T: TCP information bits: 1 queue lengths, 2 state
extern int Funix;        // -U: select UNIX-domain sockets
extern int Fverbose;     // -V: report unmatched selections

// Built-in defaults that the help report shows as constants.
constexpr int CMDLIM_DEFAULT = 9;
constexpr int OFFDECDIG_DEFAULT = 8;
constexpr int TMLIMIT_DEFAULT = 15;
constexpr int TMLIMIT_MIN = 2;
constexpr int RPTTM_DEFAULT = 15;
constexpr int TCPTPI_DEFAULT = 2;

// Values of Fjson.
constexpr int JSON_DOCUMENT = 1;  // -J: one document per listing
constexpr int JSON_LINES = 2;     // -j: one line per open file

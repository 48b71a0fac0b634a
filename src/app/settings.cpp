// The settings with their initial values.
#include "app/settings.h"

// Holds process-wide state as plain globals that option actions overwrite in place, so a second
// scan in one process starts from what the first left unless they are reset.
char* Pn = nullptr;
pid_t Mypid = 0;
uid_t Myuid = 0;
gid_t Mygid = 0;
int Setgid = 0;
int Setuidroot = 0;
dev_t DevDev = 0;

char* SzOffFmt_0t = nullptr;
char* SzOffFmt_d = nullptr;
char* SzOffFmt_dv = nullptr;
char* SzOffFmt_x = nullptr;

int ErrStat = 0;
int CkPasswd = 0;
int NcacheReload = 1;
int Hdr = 0;
int PrPass = 0;

int Selflags = 0;
int Selall = 1;
int Selinet = 0;

int Fhelp = 0;
int Fand = 0;
int Fblock = 0;
int CmdLim = CMDLIM_DEFAULT;
int Fncache = 1;
int Ffilesys = 0;
int Fsv = 0;
int FsvFlagX = 0;
int Ffield = 0;
int Fjson = 0;
char Terminator = '\n';
int Fpgid = 0;
int Fnet = 0;
int FnetTy = 0;
// Points into the argument vector once -k is given, so it must not be freed.
char* Nmlst = nullptr;
char* Memory = nullptr;
int Futol = 1;
int Fnlink = 0;
int Nlink = 0;
int FportMap = 0;
int Fhost = 1;
int Fnfs = 0;
int Foffset = 0;
int OffDecDig = OFFDECDIG_DEFAULT;
int Fovhd = 0;
int Fport = 1;
// A bare -r stores 15 here, while -r5 stores 5.
int RptTm = 0;
int Fppid = 0;
int Fsize = 0;
int TmLimit = TMLIMIT_DEFAULT;
int Fterse = 0;
int Fwarn = 0;
int Ftcptpi = TCPTPI_DEFAULT;
int Funix = 0;
int Fverbose = 0;

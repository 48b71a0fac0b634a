// The column listing and the per-process print dispatcher.
#include "output/column.h"

int CmdColW = 7;
int PidColW = 3;
int PpidColW = 4;
int PgidColW = 4;
int UserColW = 4;
int FdColW = 2;
int TypeColW = 4;
int FsColW = 9;
int FcColW = 3;
int FgColW = 9;
int NiColW = 7;
int DevColW = 6;
int SzOffColW = 8;
int NlColW = 5;
int NodeColW = 4;
const char* NiTtl = "NODE-ID";

void print_init() {}
void print_file() {}
int print_proc() { return 0; }

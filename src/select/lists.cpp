#include "select/lists.h"

id_entry* Spid = nullptr;
int Npid = 0;
int Mxpid = 0;
id_entry* Spgid = nullptr;
int Npgid = 0;
int Mxpgid = 0;
int Npuns = 0;
uid_entry* Suid = nullptr;
int Nuid = 0;
int Mxuid = 0;
int Nuidexcl = 0;
int Nuidincl = 0;
prefix_entry* Cmdl = nullptr;
cmd_regex* CmdRx = nullptr;
int NCmdRxU = 0;
int NCmdRxA = 0;

int enter_id(int, const char*) { return 1; }
int enter_uid(const char*) { return 1; }
int enter_str_lst(const char*, const char*, prefix_entry**) { return 1; }
int enter_cmd_rx(const char*) { return 1; }

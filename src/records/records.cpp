// Process and open-file records and their operations.
#include "records/records.h"

lproc* Lproc = nullptr;
int Nlproc = 0;
lproc* Lp = nullptr;
lfile* Lf = nullptr;
lfile* Plf = nullptr;
char* Namech = nullptr;
int Namechl = 0;
int Ntype = 0;

// For tests: empties the process selection lists between cases, releasing
// what they held.
#pragma once

#include <cstdlib>

#include "select/lists.h"

// Releases what the entries own before the arrays that hold them, then clears pointers, counts and
// capacities together, so that the next parser call starts with a fresh allocation and not with a
// freed table.
inline void clear_process_lists() {
    for (int i = 0; i < Nuid; i++) std::free(Suid[i].login);
    while (prefix_entry* c = Cmdl) {
        Cmdl = c->next;
        std::free(c->str);
        std::free(c);
    }
    for (int i = 0; i < NCmdRxU; i++) {
        regfree(&CmdRx[i].regex);
        std::free(CmdRx[i].expr);
    }
    std::free(CmdRx);
    CmdRx = nullptr;
    NCmdRxA = 0;
    std::free(Spid);
    std::free(Spgid);
    std::free(Suid);
    Spid = Spgid = nullptr;
    Suid = nullptr;
    Npid = Mxpid = Npgid = Mxpgid = Npuns = 0;
    Nuid = Mxuid = Nuidexcl = Nuidincl = 0;
    NCmdRxU = 0;
}

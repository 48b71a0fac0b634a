// For tests: empties the process selection lists between cases (what they
// held is dropped; the tests' lists are small).
#pragma once

#include <cstdlib>

#include "select/lists.h"

inline void clear_process_lists() {
    std::free(Spid);
    std::free(Spgid);
    std::free(Suid);
    Spid = Spgid = nullptr;
    Suid = nullptr;
    Npid = Mxpid = Npgid = Mxpgid = Npuns = 0;
    Nuid = Mxuid = Nuidexcl = Nuidincl = 0;
    Cmdl = nullptr;
    NCmdRxU = 0;
}

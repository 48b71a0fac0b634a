// The process table walk.
#include "kernel/walk.h"

kern::kinfo_proc* P = nullptr;
int Np = 0;
kern::KAddr Kpa = 0;
kern::KAddr Cfp = 0;

void gather_proc_info() {}
void process_text(kern::KAddr) {}
void enter_vn_text(kern::KAddr, int*) {}

// Kernel access.
#include "kernel/access.h"

kvm_t* Kd = nullptr;
drive_Nl Drive_Nl[] = {
    {"ncache", "_nchashtbl"},
    {"ncsize", "_nchash"},
    {"", ""},
    {nullptr, nullptr},
};
struct nlist* Nl = nullptr;
int Nll = 0;
drive_Nl* Build_Nl = nullptr;

void initialize() {}
void get_kernel_access() {}
char* get_nlist_path(int) { return nullptr; }
void ckkv(const char*, const char*, const char*, const char*) {}
void build_Nl(drive_Nl*) {}
int get_Nl_value(const char*, drive_Nl*, kern::KAddr*) { return -1; }
int kread(kern::KAddr, void*, size_t) { return 1; }
void dropgid() {}

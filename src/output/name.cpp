// The NAME column and the flag names.
#include "output/name.h"

const pff_tab Pff_tab[] = {{0x1, "R"},      {0x2, "W"},     {0x4, "NB"},   {0x8, "AP"},
                           {0x40, "ASYN"},  {0x80, "FSYN"}, {0x1000, "MK"}, {0x2000, "DF"},
                           {0x4000, "LCK"}, {0x8000, "NTTY"}, {0, nullptr}};
const pff_tab Pof_tab[] = {{0x1, "CX"}, {0, nullptr}};

void printname(int) {}
char* endnm(int* remaining) {
    *remaining = 0;
    return nullptr;
}
char* print_fflags(uint32_t, uint32_t) { return nullptr; }

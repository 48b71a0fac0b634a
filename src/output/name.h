// The NAME column, the NAME build buffer helper, and the names of the
// file-structure and descriptor flags.
#pragma once

#include <cstdint>
#include <string>

struct lfile;

// One named flag bit (or bits); tables end with a null name.
struct pff_tab {
    uint32_t mask;
    const char* name;
};

extern const pff_tab Pff_tab[];  // file-structure flags
extern const pff_tab Pof_tab[];  // per-process descriptor flags

// Writes the NAME text of Lf to stdout; ends the line when `nl` is non-zero.
void printname(int nl);
// Appends to *out the NAME text of Lf as printname writes it, without the
// TCP information; returns the number of pieces written (0: none).
int name_append(std::string* out);
// True when printname follows the NAME text of Lf with its TCP information.
bool name_has_tcptpi();
bool name_has_tcptpi(const lfile* lf);
// Appends to *out the NAME text of `lf`, as name_append does for Lf, when
// it is made of the record's own texts alone, without the TCP information:
// no socket ends, device name or name cache path, which read the caches of
// the run and may fill them. Such a NAME can be rendered on any thread.
// False, with nothing appended, for any other.
bool name_append_stored(std::string* out, const lfile* lf);
// Appends to *out the NAME text of Lf as printname(0) writes it in the field
// output, but with every text from outside the program in its own bytes.
void name_text(std::string* out);
// The end of the text in Namech, with the room left there in *remaining.
char* endnm(int* remaining);
// The flag text of a file structure's and a descriptor's flags; valid until
// the next call.
char* print_fflags(uint32_t file_flags, uint32_t fd_flags);

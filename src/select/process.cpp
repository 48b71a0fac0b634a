#include "select/process.h"

int is_proc_excl(int, int, uint32_t, uint16_t* state, uint16_t* kinds) {
    *state = 0;
    *kinds = 0;
    return 1;
}
int is_cmd_excl(const char*, uint16_t*, uint16_t*) { return 1; }
int examine_lproc() { return 0; }
int is_file_sel(const lproc*, const lfile*) { return 0; }

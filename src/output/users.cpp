// User names with a cache by user ID.
#include "output/users.h"

char* printuid(uint32_t, int* ty) {
    static char none[1] = "";
    if (ty) *ty = 1;
    return none;
}

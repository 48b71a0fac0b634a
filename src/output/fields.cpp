#include "output/fields.h"

#include <cstdio>

fieldsel FieldSel[] = {
    {' ', 0, nullptr, nullptr, 0},
};

int enter_fields(const char* value, int* field_help) {
    (void)value;
    (void)field_help;
    return 1;  // not built yet: every value is refused
}

int print_proc_fields() { return 0; }

void print_field_marker() {
    std::fputs("m\n", stdout);
}

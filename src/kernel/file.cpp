// File structure dispatch, pipes and kqueues.
#include "kernel/file.h"

#include <cstdio>

void process_file(kern::KAddr) {}
void process_pipe(kern::KAddr) {}
void process_kqueue(kern::KAddr) {}

char* print_kptr(kern::KAddr address, char* buffer, size_t length) {
    static char sbuf[32];
    if (!buffer) {
        buffer = sbuf;
        length = sizeof(sbuf);
    }
    std::snprintf(buffer, length, "0x%08lx", static_cast<unsigned long>(address));
    return buffer;
}

// File structure dispatch: the common part of every open descriptor, the
// hand-off to the decoder of its kind, and the pipe and kqueue decoders.
#pragma once

#include <cstddef>

#include "platform/kernel_layout.h"

// Decodes the file structure at `fp` into Lf.
void process_file(kern::KAddr fp);
// Decodes the pipe at `pa` into Lf.
void process_pipe(kern::KAddr pa);
// Decodes the kqueue at `ka` into Lf.
void process_kqueue(kern::KAddr ka);
// Formats a kernel address as "0x%08lx" into `buffer` (`length` bytes) and
// returns it; with a null buffer, into a static 32-byte buffer that the
// next such call overwrites.
char* print_kptr(kern::KAddr address, char* buffer, size_t length);

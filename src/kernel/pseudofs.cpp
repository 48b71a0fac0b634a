// Pseudo file system nodes.
#include "kernel/pseudofs.h"

void getmemsz(int) {}

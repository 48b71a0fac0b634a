// Pseudo file system nodes: procfs, fdesc and null (overlay) vnodes, as
// branches of the vnode decoder.
#pragma once

#include "platform/kernel_layout.h"

// Sets Lf's size to the memory size of process `pid` (text, data and stack
// pages of its address space), when the process and its address space can
// be found.
void getmemsz(int pid);

#include "kernel/mount.h"

mounts* Mtprocfs = nullptr;

mounts* readmnt() { return nullptr; }

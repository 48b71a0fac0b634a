// A getbootfile() substitute: the path of the file the running kernel was
// booted from.
#pragma once

// The boot image named on the kernel command line (BOOT_IMAGE=...), else
// "/boot/vmlinuz-RELEASE" for the running release. Never null; the string
// stays valid for the whole run.
const char* getbootfile();

// The run driver: start-up, the checks after the option scan, the
// gather-sort-print cycle with its repeat mode, the not-located reports,
// and Exit, the one way out of the program.
#pragma once

// Runs the whole program; never returns.
[[noreturn]] void vrix_main(int argc, char** argv);

// Stops the guarded-call child, warns when the device cache file was
// rewritten, and ends the process with `status`.
[[noreturn]] void Exit(int status);

// The SIGALRM handler of the guarded calls: returns to the recovery point
// Jmp_buf (sys/guarded.h) with the value 1.
void handleint(int sig);

// A heap copy of `format`; out of memory is fatal.
char* sv_fmt_str(const char* format);

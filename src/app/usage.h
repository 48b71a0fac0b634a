// The short usage, the full help, the field help, the device cache help and
// the version report, all written to standard error.
#pragma once

// Prints the reports asked for and ends the program with
// Exit(exit_status); never returns.
[[noreturn]] void usage(int exit_status, int field_help, int version);

// Null when `text` is null, empty or only spaces; otherwise its first
// character that is not a space.
const char* isnullstr(const char* text);

// The build-feature lines of the help and version reports.
void report_SECURITY(const char* prefix, const char* suffix);
void report_WARNDEVACCESS(const char* prefix, const char* verb, const char* suffix);
void report_HASKERNIDCK(const char* prefix, const char* verb);

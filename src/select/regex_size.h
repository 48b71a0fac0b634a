// How large a regular expression grows when it is compiled.
#pragma once

#include <cstddef>

// The system's regular expression compiler writes a repeated part out
// once for each repetition its bounds allow, and E+ as E E*, so that a
// short expression (x{1,32767}, or x followed by two dozen +) takes
// gigabytes of memory and seconds to compile. This returns an upper bound
// of the atoms the compiled form of `expr` holds (extended syntax when
// `extended`, else basic), counting each repeated part as many times as it
// is written out; it stops counting past `limit` and then returns
// limit + 1. A malformed expression is measured as far as it can be; the
// compiler reports it.
size_t regex_expansion(const char* expr, bool extended, size_t limit);

// The readable rendering of what a kernel image holds.
#pragma once

#include <string>

#include "platform/image/image_source.h"

// Symbols, segments and the process table of `image`, one item a line.
// Names and commands from the file are escaped: printable ASCII stays,
// a backslash becomes "\\", any other byte "\xNN".
std::string show_image(const ImageSource& image);

// `text` with the escapes above.
std::string escape_image_text(const std::string& text);

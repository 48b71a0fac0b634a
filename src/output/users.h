// User names for the USER column and the L field, with a cache by user ID.
#pragma once

#include <cstdint>
#include <string>

// The text of user ID `uid`: its login name (first 16 characters) or, with
// -l or without a password entry, the number in 8 columns. *ty, when `ty` is
// not null, gets 0 for a name and 1 for a number. The text must not be freed;
// a number text is valid until the next call.
char* printuid(uint32_t uid, int* ty);

// Sets *text to what printuid(uid) returns, when that is known without a
// lookup or a warning: the number with -l, or a name the cache holds. False
// otherwise (printuid would look the user up).
bool user_text_known(uint32_t uid, std::string* text);

// The cache bucket of user ID `uid`.
int ucache_bucket(uint32_t uid);

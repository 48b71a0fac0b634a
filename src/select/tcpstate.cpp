// The TCP state filter of -s.
#include "select/tcpstate.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "net/protonames.h"
#include "sys/safestr.h"

// A -s value is recognised by is_tcp_state_value, then enter_tcp_states turns its names into bits
// of these two masks, which tcp_state_listed tests for each socket. The masks accumulate: a later
// value adds to earlier ones, and nothing here clears them.
unsigned TcpStIn = 0;
unsigned TcpStEx = 0;

namespace {

// Writes "<Pn>: <what> in: -s <value>" with the value in printable form.
void state_error(const std::string& what, const char* value) {
    fprintf(stderr, "%s: %s in: -s ", Pn, safestr_text(what.c_str()).c_str());
    safestrprt(value, stderr, SAFE_NEWLINE);
}

// The number of the state named `name` (any case), or -1.
int state_number(const std::string& name) {
    for (int i = 0; i < TCP_NSTATES; i++)
        if (strcasecmp(name.c_str(), tcpstates[i]) == 0) return i;
    return -1;
}

}  // namespace

bool is_tcp_state_value(const char* value) {
    if (!value) return false;
    const char* p = value;
    while (isalnum(static_cast<unsigned char>(*p))) p++;
    return p != value && *p == ':';
}

// The value must have passed is_tcp_state_value, since the colon is used unchecked.
int enter_tcp_states(const char* value) {
    const char* colon = strchr(value, ':');
    std::string proto(value, static_cast<size_t>(colon - value));
    if (strcasecmp(proto.c_str(), "TCP") != 0) {
        state_error("unsupported protocol (" + proto + ")", value);
        return 1;
    }
    const char* list = colon + 1;
    const bool exclude_all = *list == '^';
    if (exclude_all) list++;
    int errors = 0;
    // Gathered locally, so that a value with one bad item leaves the global masks unchanged.
    unsigned in = 0, ex = 0;
    for (const char* item = list;; item++) {
        const char* end = strchr(item, ',');
        if (!end) end = item + strlen(item);
        bool exclude = exclude_all;
        if (*item == '^') {
            exclude = true;
            item++;
        }
        std::string name(item, static_cast<size_t>(end - item));
        int state = state_number(name);
        // Tested before the lookup result, which is -1 for an empty name too.
        if (name.empty()) {
            state_error("missing TCP state name", value);
            errors++;
        } else if (state < 0) {
            state_error("unknown TCP state name (" + name + ")", value);
            errors++;
        } else {
            (exclude ? ex : in) |= 1u << state;
        }
        if (!*end) break;
        // The loop's increment steps past the comma, so "TCP:LISTEN," ends with an empty item, an
        // error.
        item = end;
    }
    if (errors) return errors;
    TcpStIn |= in;
    TcpStEx |= ex;
    return 0;
}

bool tcp_state_listed(int state) {
    const bool known = state >= 0 && state < TCP_NSTATES;
    // An unknown state gets no bit: it is never excluded, and is listed only while TcpStIn is 0.
    const unsigned bit = known ? 1u << state : 0;
    if (TcpStEx & bit) return false;
    return !TcpStIn || (TcpStIn & bit);
}

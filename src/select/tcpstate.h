// Selection of TCP sockets by connection state (-s TCP:STATE[,STATE...]): a
// filter on TCP sockets that selects nothing by itself. A TCP socket whose
// state is left out is not listed; every other file is unaffected.
#pragma once

// The states named to be listed and to be left out, one bit per state
// number (bit 0 CLOSED ... bit 10 TIME_WAIT). Both are 0 when no -s value
// named states.
extern unsigned TcpStIn;
extern unsigned TcpStEx;

// True when `value` is meant for the state filter: a protocol name (letters
// and digits) followed by a colon. Any other -s value is not taken, and -s
// acts alone.
bool is_tcp_state_value(const char* value);

// The -s action for "PROTO:STATE[,STATE...]". PROTO must be TCP and each
// STATE a TCP state name, both in any case. A '^' that begins the list
// leaves out every state of it; one that begins an item leaves out that
// state. Each problem is reported on standard error, naming the text at
// fault; returns the number of problems.
int enter_tcp_states(const char* value);

// True when a TCP socket in state `state` (-1 when its state is not known)
// is to be listed.
bool tcp_state_listed(int state);

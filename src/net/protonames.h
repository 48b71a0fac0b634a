// Fixed vocabularies of network files: Internet protocol names, names of
// address families without a decoder, TCP state names, and the TCP/TPI
// information (state, queue lengths) printed after a socket's NAME.
#pragma once

// TCP state names indexed by the state number (0 CLOSED ... 10 TIME_WAIT).
constexpr int TCP_NSTATES = 11;
extern const char* const tcpstates[TCP_NSTATES];

// Writes the short name of Internet protocol `protocol` into Lf->proto, or
// its number followed by "?" when it has none.
void printiproto(int protocol);
// Writes into Namech the NAME text of a socket of address family `family`
// that is not decoded. `form` is always 1 (the only form there is).
void printunkaf(int family, int form);
// Writes Lf's TCP state and queue lengths as Ftcptpi asks, to stdout, in the
// column form or the field form (Ffield); then a newline when `line_end`.
void print_tcptpi(int line_end);

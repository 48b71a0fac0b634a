#include "net/protonames.h"

const char* const tcpstates[TCP_NSTATES] = {
    "CLOSED",     "LISTEN",  "SYN_SENT", "SYN_RCVD",   "ESTABLISHED", "CLOSE_WAIT",
    "FIN_WAIT_1", "CLOSING", "LAST_ACK", "FIN_WAIT_2", "TIME_WAIT"};

// Not yet implemented: these write nothing.
void printiproto(int) {}
void printunkaf(int, int) {}
void print_tcptpi(int) {}

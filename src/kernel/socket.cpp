#include "kernel/socket.h"

#include "records/records.h"

// Not yet implemented: the socket is only named as such.
void process_socket(kern::KAddr) { enter_nm("socket decoding not available"); }

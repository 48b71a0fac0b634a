// Socket decoding: describes the socket at a kernel address in Lf.
#pragma once

#include "platform/kernel_layout.h"

// Fills Lf from the socket at `sa`: TYPE, NODE (protocol), SIZE/OFF, queue
// lengths, Internet end points and TCP state, or a UNIX-domain path or peer;
// marks the file for -i, -U and a named UNIX-domain path.
void process_socket(kern::KAddr sa);
// Forgets the protocol switches and domains that process_socket has read:
// a new walk reads them again.
void forget_socket_protocols();

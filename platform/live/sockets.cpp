#include "platform/live/sockets.h"

// Not yet implemented: no socket object is built.
kern::KAddr live_socket_object(LiveArena&, int, uint64_t) { return 0; }

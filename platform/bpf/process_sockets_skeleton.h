/* The program of one process's sockets (platform/bpf/process_sockets.bpf.c),
 * relocated and loaded by the kernel itself from a loader program made at
 * build time. Needs Linux 5.17 or later. */
#ifndef VRIX_PROCESS_SOCKETS_SKELETON_H
#define VRIX_PROCESS_SOCKETS_SKELETON_H

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the program: its descriptor (the caller owns it), or a negative
 * errno with nothing left open. */
int vrix_process_sockets_load(void);

#ifdef __cplusplus
}
#endif

#endif

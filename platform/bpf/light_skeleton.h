/* The BPF programs loaded by the kernel itself: a loader program for each,
 * made at build time from its object (platform/bpf/NAME.bpf.c), has the
 * kernel relocate the program against its own types and load it. Needs
 * Linux 5.17 or later; BpfIterators falls back to libbpf where it fails,
 * the sockets of one process to the socket diagnostics. */
#ifndef VRIX_BPF_LIGHT_SKELETON_H
#define VRIX_BPF_LIGHT_SKELETON_H

#ifdef __cplusplus
extern "C" {
#endif

/* The descriptors of one loaded iterator; the caller owns them. */
struct vrix_light_fds {
    int prog;
    int filtering; /* the maps of a run given one process by the program */
    int wanted;
};

/* Loads iterator `which`, numbered as BpfIterators::Which (tasks, files,
 * mappings): 0, or a negative errno with nothing left open. Loads of
 * different iterators may run at once, on threads of their own. */
int vrix_light_load(int which, struct vrix_light_fds* fds);

/* Loads the program of one process's sockets
 * (platform/bpf/process_sockets.bpf.c): its descriptor (the caller owns
 * it), or a negative errno with nothing left open. */
int vrix_process_sockets_load(void);

#ifdef __cplusplus
}
#endif

#endif

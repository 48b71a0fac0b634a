/* The iterators loaded by the kernel itself: a loader program, made at build
 * time from the iterators' object (platform/bpf/iterators.bpf.c), has the
 * kernel relocate the programs against its own types and load them. Needs
 * Linux 5.17 or later; BpfIterators falls back to libbpf where it fails. */
#ifndef VRIX_BPF_LIGHT_SKELETON_H
#define VRIX_BPF_LIGHT_SKELETON_H

#ifdef __cplusplus
extern "C" {
#endif

/* The descriptors of the loaded iterators, the programs in the order of
 * BpfIterators::Which (tasks, files, mappings); the caller owns them. */
struct vrix_light_fds {
    int progs[3];
    int filtering; /* the maps of a run given one process by the program */
    int wanted;
};

/* Loads the iterators: 0, or a negative errno with nothing left open. */
int vrix_light_load(struct vrix_light_fds* fds);

#ifdef __cplusplus
}
#endif

#endif

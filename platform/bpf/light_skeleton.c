/* The light skeletons' header uses errno and the error numbers without
 * including them. */
#include <errno.h>
/* clang-format off */
#include <bpf/bpf.h>
#include "bpf/tasks.lskel.h"
#include "bpf/files.lskel.h"
#include "bpf/mappings.lskel.h"
#include "bpf/process_sockets.lskel.h"
/* clang-format on */

#include "platform/bpf/light_skeleton.h"

/* Opens and loads skeleton NAME, runs the statements that follow on the
 * loaded `skel` (taking the descriptors kept), and frees the skeleton but
 * not what it loaded; returns a negative errno where it cannot load. */
#define LOAD_LIGHT(NAME, ...)               \
    do {                                    \
        struct NAME* skel = NAME##__open(); \
        if (!skel) return -ENOMEM;          \
        int err = NAME##__load(skel);       \
        if (err) {                          \
            NAME##__destroy(skel);          \
            return err < 0 ? err : -EINVAL; \
        }                                   \
        __VA_ARGS__;                        \
        skel_free(skel);                    \
    } while (0)

/* The descriptors of iterator program PROG kept in *fds. */
#define ITERATOR_FDS(PROG)                        \
    fds->prog = skel->progs.PROG.prog_fd;         \
    fds->filtering = skel->maps.filtering.map_fd; \
    fds->wanted = skel->maps.wanted.map_fd

int vrix_light_load(int which, struct vrix_light_fds* fds) {
    /* The scratch maps are held by the programs themselves. */
    switch (which) {
        case 0:
            LOAD_LIGHT(vrix_light_tasks, ITERATOR_FDS(vrix_tasks));
            return 0;
        case 1:
            LOAD_LIGHT(vrix_light_files, ITERATOR_FDS(vrix_files);
                       close(skel->maps.scratch_map.map_fd));
            return 0;
        case 2:
            LOAD_LIGHT(vrix_light_mappings, ITERATOR_FDS(vrix_vmas);
                       close(skel->maps.scratch_map.map_fd));
            return 0;
    }
    return -EINVAL;
}

int vrix_process_sockets_load(void) {
    int prog = -1;
    /* The program holds its map itself. */
    LOAD_LIGHT(vrix_process_sockets, prog = skel->progs.vrix_process_sockets.prog_fd;
               close(skel->maps.sock_room.map_fd));
    return prog;
}

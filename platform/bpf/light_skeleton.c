/* The light skeletons' header uses errno and the error numbers without
 * including them. */
#include <errno.h>
/* clang-format off */
#include <bpf/bpf.h>
#include "bpf/tasks.lskel.h"
#include "bpf/files.lskel.h"
#include "bpf/mappings.lskel.h"
/* clang-format on */

#include "platform/bpf/light_skeleton.h"

/* Opens and loads skeleton NAME, whose program is PROG, into *fds; closes
 * the program's scratch map, if it has one (the program holds it). */
#define LOAD_LIGHT(NAME, PROG, fds, ...)                \
    do {                                                \
        struct NAME* skel = NAME##__open();             \
        if (!skel) return -ENOMEM;                      \
        int err = NAME##__load(skel);                   \
        if (err) {                                      \
            NAME##__destroy(skel);                      \
            return err < 0 ? err : -EINVAL;             \
        }                                               \
        (fds)->prog = skel->progs.PROG.prog_fd;         \
        (fds)->filtering = skel->maps.filtering.map_fd; \
        (fds)->wanted = skel->maps.wanted.map_fd;       \
        __VA_ARGS__;                                    \
        skel_free(skel);                                \
        return 0;                                       \
    } while (0)

int vrix_light_load(int which, struct vrix_light_fds* fds) {
    switch (which) {
        case 0:
            LOAD_LIGHT(vrix_light_tasks, vrix_tasks, fds);
        case 1:
            LOAD_LIGHT(vrix_light_files, vrix_files, fds, close(skel->maps.scratch_map.map_fd));
        case 2:
            LOAD_LIGHT(vrix_light_mappings, vrix_vmas, fds, close(skel->maps.scratch_map.map_fd));
    }
    return -EINVAL;
}

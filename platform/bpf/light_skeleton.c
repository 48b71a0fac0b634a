/* The light skeleton's header uses errno and the error numbers without
 * including them. */
#include <errno.h>
/* clang-format off */
#include <bpf/bpf.h>
#include "bpf/iterators.lskel.h"
/* clang-format on */

#include "platform/bpf/light_skeleton.h"

int vrix_light_load(struct vrix_light_fds* fds) {
    struct vrix_light* skel = vrix_light__open();
    if (!skel) return -ENOMEM;
    int err = vrix_light__load(skel);
    if (err) {
        vrix_light__destroy(skel);
        return err < 0 ? err : -EINVAL;
    }
    fds->progs[0] = skel->progs.vrix_tasks.prog_fd;
    fds->progs[1] = skel->progs.vrix_files.prog_fd;
    fds->progs[2] = skel->progs.vrix_vmas.prog_fd;
    fds->filtering = skel->maps.filtering.map_fd;
    fds->wanted = skel->maps.wanted.map_fd;
    /* The programs hold their scratch map themselves. */
    close(skel->maps.scratch_map.map_fd);
    skel_free(skel);
    return 0;
}

/* The light skeleton's header uses errno and the error numbers without
 * including them. */
#include <errno.h>
/* clang-format off */
#include <bpf/bpf.h>
#include "bpf/process_sockets.lskel.h"
/* clang-format on */

#include "platform/bpf/process_sockets_skeleton.h"

int vrix_process_sockets_load(void) {
    struct vrix_process_sockets* skel = vrix_process_sockets__open();
    if (!skel) return -ENOMEM;
    int err = vrix_process_sockets__load(skel);
    if (err) {
        vrix_process_sockets__destroy(skel);
        return err < 0 ? err : -EINVAL;
    }
    int prog = skel->progs.vrix_process_sockets.prog_fd;
    /* The program holds its map itself. */
    close(skel->maps.sock_room.map_fd);
    skel_free(skel);
    return prog;
}

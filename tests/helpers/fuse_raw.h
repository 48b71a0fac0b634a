/* Mounting a FUSE file system by hand, without libfuse: the test servers
 * speak the kernel's protocol on /dev/fuse themselves. */
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

/* Opens /dev/fuse and mounts file system `name` (type "fuse.NAME") on
 * `mountpoint`; returns the connection's descriptor, or -1 after saying why
 * on standard error. */
static int fuse_raw_mount(const char* name, const char* mountpoint) {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s: /dev/fuse: ", name);
        perror(NULL);
        return -1;
    }
    char opts[128], type[64];
    snprintf(opts, sizeof opts, "fd=%d,rootmode=40000,user_id=0,group_id=0", fd);
    snprintf(type, sizeof type, "fuse.%s", name);
    if (mount(name, mountpoint, type, MS_NOSUID | MS_NODEV, opts) != 0) {
        fprintf(stderr, "%s: mount: ", name);
        perror(NULL);
        close(fd);
        return -1;
    }
    return fd;
}

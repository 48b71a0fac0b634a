// Acting with the real user's rights. vrix may be installed set-group-ID or
// set-user-ID root; every file-system access on behalf of a path the user
// chose (names, +d/+D, the device cache paths, -k, -m) is then made with
// the real user's and group's rights, so that the kernel's own permission
// checks apply. The privilege is kept only for what needs it: the process
// table and /proc of other processes, and the kernel the install is for.
//
// Files are opened by a short-lived child that has given up every
// privilege and hands the descriptor back (SCM_RIGHTS); the caller checks
// what it got with fstat on the descriptor, never on the path. The
// guarded-call child gives up every privilege when it starts. Calls that
// the program makes in its own process (-O, the directories of a +d/+D
// walk, the records of a suspect device cache) switch the calling thread's
// file-system IDs instead.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Whether the process holds a user or group ID that its real user and
// group have not (an effective or saved ID other than the real one).
bool holds_privilege();

// Gives up every privilege for good: the real, effective and saved group
// IDs become the real group ID, then the same for the user IDs, so that
// nothing can take the privilege back. The supplementary groups stay: they
// are the invoking user's own. For a process of one thread only (a child
// just forked): the IDs are set with the raw system calls, which change the
// calling thread. A process that cannot give up all of it ends at once
// (status 127) rather than go on privileged.
void drop_privileges_for_good();

// Closes every descriptor but `keep_a` and `keep_b` (which may be the same),
// for a child that starts with only what it was given.
void close_all_but(int keep_a, int keep_b);

// open(2) of `path` with `flags` and `mode`, with the real user's and
// group's rights: made directly when the process holds no privilege, else
// in a child that has given up every privilege, within the time limit
// TmLimit. Returns the descriptor (close-on-exec) or -1 with errno set: the
// open's own error, ETIMEDOUT when the child did not answer in time (it is
// killed and left), or the error of a failed socket or fork.
int open_as_user(const char* path, int flags, mode_t mode = 0);

// unlink(2) of `path` with the real user's rights, as open_as_user does
// it. 0, or -1 with errno set.
int unlink_as_user(const char* path);

// lstat(2) of `path` with the real user's rights, made in this process
// (with the calling thread's file-system IDs, see user_fs_rights).
int lstat_as_user(const char* path, struct stat* sb);

// With `on`, the calling thread's file-system permission checks become the
// real user's and group's (its file-system user and group IDs, which Linux
// keeps per thread); without, they are the effective IDs' again. For calls
// on a user's path that the program makes in its own process. Without
// privilege it changes nothing. Safe to call from a signal handler.
void user_fs_rights(bool on);

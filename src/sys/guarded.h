// Guarded file-system calls: stat, lstat and readlink on paths the user
// named (and mount points, name-cache paths), and the directory reads of
// +d and +D, run in a child process under the time limit TmLimit, so that a
// hung file server cannot hang the run.
// -b (Fblock) avoids the calls, -O (Fovhd) makes them in-process (where a
// call stuck in a file system that never answers cannot be interrupted).
//
// Status results are Linux's struct stat, taken from the attributes the
// kernel has cached where it has them (statx with AT_STATX_DONT_SYNC):
// callers turn st_dev and st_rdev into the listing's form with
// linux_dev_to_kdev.
//
// A child stuck in such a file system ignores even SIGKILL; it is warned
// about and left behind, and ends when the file system answers or its
// connection is aborted.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <csetjmp>
#include <functional>
#include <string>
#include <vector>

extern pid_t Cpid;     // guarded-call child, 0 when none
extern int Pipes[4];   // request read (child), request write, response read, response write (child)
extern int CtSigs[3];  // signals of the three attempts to stop the child: 0, SIGINT, SIGKILL

// The recovery point of the SIGALRM handler. It is set with sigsetjmp(Jmp_buf, 1)
// before every alarm is armed; handleint (app) must return to it with
// siglongjmp(Jmp_buf, 1) so that the signal mask is restored.
extern sigjmp_buf Jmp_buf;

// An operation the child can make: the platform call into `buf` of `size`
// bytes. Requests name the operation by its index in a table both ends
// share, never by address.
typedef int (*guarded_op)(const char* path, char* buf, int size);
int dostat(const char* path, char* buf, int size);
int dolstat(const char* path, char* buf, int size);
int doreadlink(const char* path, char* buf, int size);

// Runs `func` on `path` in the child (or in-process with -O) under the time
// limit; a call on "/" itself, which no file server takes part in, is made
// in this process with the user's rights. Returns the call's result with errno set to its error; -1
// with ETIMEDOUT on a time-out, -1 with ECHILD when the child or a pipe failed.
int doinchild(guarded_op func, const char* path, char* buf, int size);

// 0 with the status in *statbuf, nonzero with errno set. A path at or
// below one whose readlink timed out in this cycle (Readlink) fails at once
// with ETIMEDOUT: it would wait for the same server again.
int statsafely(const char* path, struct stat* statbuf);
int lstatsafely(const char* path, struct stat* statbuf);

// One entry of a directory read: its name (no slash), and its lstat's error
// number, 0 when `sb` holds its device, inode and mode (nothing else).
using dirent_fn = std::function<void(const char* name, int err, const struct stat& sb)>;

// Reads directory `path` (not following a symbolic link) in the child, or
// in-process with -O, and hands every entry but ".", ".." and those of
// inode 0 to `each`, with the entry's lstat, in the order the directory
// gives them. The child answers with many entries a reply; each reply has
// the whole time limit. Returns 0 when the whole directory was read, else
// -1 with errno: the error of the open or of the read, ETIMEDOUT when a
// reply did not come in time (the entries of the replies before it were
// handed over), ECHILD when the child or a pipe failed, EAGAIN with -b.
// After a time-out in the lstat of an entry, *stuck (when given) is that
// entry's name, else "".
int readdirsafely(const char* path, const dirent_fn& each, std::string* stuck);

// `path` with every symbolic link resolved: `path` itself when nothing was a
// link, a new heap string (the caller's) when something was resolved, null
// after a reported error.
char* Readlink(char* path);

// One guarded call: the operation, its path and the size of its result.
struct GuardedCall {
    guarded_op op;
    std::string path;
    int size;
};
GuardedCall stat_call(const char* path);
// The calls Readlink(path) makes when no component of `path` is a link.
void readlink_calls(const char* path, std::vector<GuardedCall>* calls);

// Makes the calls `calls`, which a run of guarded calls is about to make, in
// the child in one exchange: it answers each in turn, every answer with the
// whole time limit, and the answers are kept. Until guarded_calls_done(), a
// guarded call of the same operation on the same path takes its kept answer
// instead of asking the child again. A call that timed out is kept as
// having timed out (the child is stopped, and the calls after it are not
// made); one that was not answered is asked for again when it is made.
// Nothing is done ahead with -b or -O.
void guarded_calls_ahead(const std::vector<GuardedCall>& calls);
void guarded_calls_done();

// 1 when the running user may read `path`; with warn 1 a failure is warned.
int is_readable(const char* path, int warn);

// Starts the guarded-call child now unless there is one, or calls are
// made in-process (-O) or avoided (-b). A fork copies the page tables of
// the process: made early, while the process is small, it costs little,
// and every later call goes to this child.
void start_guarded_child();
// Stops the guarded-call child, if any (and waits for one let go).
void childx();
// Lets the child end on its own, between calls, once none is to come for a
// while: the pipes to it are closed at once, and childx() waits for it. A
// call made after it starts a child of its own.
void childx_release();
// Lets the next cycle try again the paths whose readlink timed out.
void forget_unanswered();
// Closes every open pipe end and marks it -1.
void closePipes();

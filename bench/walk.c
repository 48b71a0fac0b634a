// The floor of the +d and +D benchmarks: a single-threaded walk of a
// directory tree that reads every directory with readdir and takes the
// lstat of every entry by its path, never following a symbolic link nor
// leaving the file system of the top directory. With -1 only the entries
// directly in the directory are taken (as +d does). It prints the number
// of directories and entries seen.
//
//   usage: vrix-bench-walk [-1] DIR
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static char** stack;
static size_t depth, room;

static void push(const char* path) {
    if (depth == room) {
        room = room ? 2 * room : 128;
        stack = realloc(stack, room * sizeof *stack);
        if (!stack) exit(1);
    }
    stack[depth] = strdup(path);
    if (!stack[depth++]) exit(1);
}

int main(int argc, char** argv) {
    int one_level = argc == 3 && strcmp(argv[1], "-1") == 0;
    if (argc != 2 + one_level) {
        fprintf(stderr, "usage: vrix-bench-walk [-1] DIR\n");
        return 2;
    }
    const char* top = argv[argc - 1];
    struct stat sb;
    if (stat(top, &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        perror(top);
        return 1;
    }
    dev_t dev = sb.st_dev;
    unsigned long dirs = 0, entries = 0;
    char path[8192];
    push(top);
    while (depth) {
        char* d = stack[--depth];
        DIR* dp = opendir(d);
        if (dp) {
            dirs++;
            size_t pl = (size_t)snprintf(path, sizeof path, "%s/", d);
            struct dirent* de;
            while ((de = readdir(dp))) {
                if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
                snprintf(path + pl, sizeof path - pl, "%s", de->d_name);
                if (lstat(path, &sb) != 0) continue;
                entries++;
                if (S_ISDIR(sb.st_mode) && sb.st_dev == dev && !one_level) push(path);
            }
            closedir(dp);
        }
        free(d);
    }
    printf("%lu directories, %lu entries\n", dirs, entries);
    return 0;
}

/*
 * Starts a helper as a child process, waits for its first output line, and finds child processes
 * by scanning /proc. become_subreaper() has to be called before the program under test runs,
 * because orphans reparented to another process are missed by live_children(), which matches on
 * the parent PID.
 */
#include "support/helper_process.h"

#include <dirent.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

HelperProcess::HelperProcess(const std::vector<std::string>& argv, const std::string& ready_line) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        // Only 0 to 2: tests count on the helper's own descriptors from 3 on.
        for (int fd = 3; fd < 1024; fd++) close(fd);
        execv(args[0], args.data());
        _exit(127);
    }
    // With the parent's copy of the write end closed, a helper that dies early gives end of file
    // here instead of a wait for the timeout.
    close(out[1]);
    std::string got;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (pid_ > 0 && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') got += c;
    ready_ = pid_ > 0 && got == ready_line;
    close(out[0]);
}

HelperProcess::~HelperProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::vector<pid_t> live_children(pid_t except) {
    std::vector<pid_t> out;
    pid_t self = getpid();
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0 || pid == except) continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name may itself hold spaces and parentheses, so the fields are counted from
        // the last ')': "12 (a) b) S 7" gives state S and parent 7.
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid != self) continue;
        if (state == 'Z') {
            waitpid(pid, nullptr, WNOHANG);
            continue;
        }
        out.push_back(pid);
    }
    closedir(d);
    return out;
}

std::vector<pid_t> children_left_after(double seconds) {
    std::vector<pid_t> left = live_children();
    // Polls ten times a second: 0.5 allows at most five sleeps.
    for (int i = 0; i < seconds * 10 && !left.empty(); i++) {
        usleep(100000);
        left = live_children();
    }
    return left;
}

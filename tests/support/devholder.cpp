/*
 * Starts the devholder helper with pipes as its standard input and output, blocks until it reports
 * one line, and keeps the input pipe open for as long as the helper should live.
 */
#include "support/devholder.h"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/run.h"

DevHolder::DevHolder(const std::string& file) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        error_ = "pipe failed";
        return;
    }
    std::string path = helper_path("devholder");
    pid_t pid = fork();
    if (pid < 0) {
        error_ = "fork failed";
        return;
    }
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Nothing else of the test's is inherited (a log file that grows
        // would make two listings differ).
        close_range(3, ~0u, 0);
        execl(path.c_str(), "devholder", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    // While this copy stayed open, the read loop would never see end of file from a helper that
    // died early.
    close(out[1]);
    stdin_fd_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // A failed exec also lands here, with an empty line.
    if (line.rfind("ready ", 0) != 0) {
        error_ = "devholder did not start: '" + line + "'";
        close(stdin_fd_);
        stdin_fd_ = -1;
        waitpid(pid, nullptr, 0);
        return;
    }
    pts_ = line.substr(6);
    pid_ = pid;
}

DevHolder::~DevHolder() {
    // Must come before waitpid, which would otherwise block forever.
    if (stdin_fd_ >= 0) close(stdin_fd_);  // the helper ends at end of input
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

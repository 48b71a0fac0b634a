#include "support/helper_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

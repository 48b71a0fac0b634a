// Runs the devholder helper: a process that holds open a regular file,
// /dev/null, a pseudo-terminal pair, a pipe and a listening TCP socket until
// it is stopped.
#pragma once

#include <sys/types.h>

#include <string>

class DevHolder {
public:
    // Starts the helper with its regular file at `file`; waits until it has
    // everything open. On failure pid() is 0 and error() says why.
    explicit DevHolder(const std::string& file);
    ~DevHolder();
    DevHolder(const DevHolder&) = delete;
    DevHolder& operator=(const DevHolder&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& pts() const { return pts_; }  // the terminal's /dev path
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = 0;
    int stdin_fd_ = -1;
    std::string pts_;
    std::string error_;
};

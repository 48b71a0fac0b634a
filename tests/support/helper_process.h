// A helper program running in the background for the length of a test: it
// is started with its standard output on a pipe, the test waits for the
// line it prints once it is set up, and it is killed and reaped when the
// object goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class HelperProcess {
public:
    // Runs `argv` (argv[0] a path) with descriptors 0 to 2 only, and waits
    // up to 10 seconds for the first line of its output to be `ready_line`.
    explicit HelperProcess(const std::vector<std::string>& argv,
                           const std::string& ready_line = "ready");
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Makes this process the reaper of its descendants' orphans, so that a test
// can see what a program it ran left behind.
void become_subreaper();

// The live children of this process other than `except`; exited ones are
// reaped first.
std::vector<pid_t> live_children(pid_t except = -1);

// The live children of this process once they have all ended, or once
// `seconds` have passed: what is still alive then.
std::vector<pid_t> children_left_after(double seconds);

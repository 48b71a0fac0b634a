// Shared by the whole-program network tests: system tools by path, and
// background processes whose report the test reads.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The path of a system tool (run_program does not search PATH); empty
// when it is not installed.
inline std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
    return "";
}

// A background process (argv[0] is a path), killed when the object goes
// away; the test reads its standard output.
class Background {
public:
    explicit Background(const std::vector<std::string>& argv) {
        int out[2];
        if (pipe(out)) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            // Only the descriptors the process opens itself: none that the
            // test inherited (a test runner's log file keeps growing).
            close_range(3, ~0u, 0);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~Background() {
        if (out_ >= 0) close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    // The output up to and including the line `last`, waiting at most 10
    // seconds for it.
    std::string read_until(const std::string& last) {
        std::string text;
        char buf[512];
        for (int waited = 0; waited < 100 && text.find(last + "\n") == std::string::npos;) {
            pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                waited++;
                continue;
            }
            ssize_t n = read(out_, buf, sizeof(buf));
            if (n <= 0) break;
            text.append(buf, (size_t)n);
        }
        return text;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

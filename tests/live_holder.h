// Starting and driving the live_holder helper (tests/helpers/live_holder.c)
// from the live-source tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>

#include "support/run.h"

class LiveHolder {
public:
    // Starts the helper in `dir`; ok() is false when it did not get ready.
    explicit LiveHolder(const std::string& dir) : dir_(dir) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        std::string path = helper_path("live_holder");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            close_range(3, ~0u, 0);  // only the descriptors the helper opens itself
            execl(path.c_str(), path.c_str(), dir.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        std::string line;
        while (read_line(&line)) {
            if (line == "ready") {
                ready_ = true;
                break;
            }
            size_t sp = line.find(' ');
            if (sp == std::string::npos) continue;
            std::string key = line.substr(0, sp);
            int value = std::atoi(line.c_str() + sp + 1);
            if (key == "pid")
                reported_pid_ = value;
            else
                fds_[key] = value;
        }
    }
    ~LiveHolder() {
        if (to_) fclose(to_);
        if (from_) fclose(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    LiveHolder(const LiveHolder&) = delete;
    LiveHolder& operator=(const LiveHolder&) = delete;

    bool ok() const { return ready_ && reported_pid_ == pid_; }
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }
    // The descriptor the helper reported under `name` (-1 when none).
    int fd(const std::string& name) const {
        auto it = fds_.find(name);
        return it == fds_.end() ? -1 : it->second;
    }
    const std::map<std::string, int>& fds() const { return fds_; }
    // Has the helper open `path` now (with O_PATH when `path_only`);
    // returns the new descriptor or -1.
    int open_now(const std::string& path, bool path_only = false) {
        fprintf(to_, "%s %s\n", path_only ? "path" : "open", path.c_str());
        fflush(to_);
        std::string line;
        if (!read_line(&line) || line.rfind("opened ", 0) != 0) return -1;
        return std::atoi(line.c_str() + 7);
    }
    // Has the helper change its root to `path`; false when it could not.
    bool chroot_now(const std::string& path) {
        fprintf(to_, "chroot %s\n", path.c_str());
        fflush(to_);
        std::string line;
        return read_line(&line) && line == "opened 0";
    }
    // Ends the helper now (for vanished-process cases).
    void end() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    bool read_line(std::string* line) {
        char buf[4200];
        if (!from_ || !fgets(buf, sizeof buf, from_)) return false;
        *line = buf;
        if (!line->empty() && line->back() == '\n') line->pop_back();
        return true;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int reported_pid_ = 0;
    bool ready_ = false;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    std::map<std::string, int> fds_;
};

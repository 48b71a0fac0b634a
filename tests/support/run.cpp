/*
 * Starts child programs for whole-program tests and gathers their output and status, with helpers
 * for temporary directories, listing text, thread counts and mount namespaces. A vrix run only
 * prepends the binary's path and goes through the general runner, which forks, drains both pipes
 * in one poll loop under a deadline, then reaps the child.
 */
#include "support/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace {

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      int timeout_s) {
    RunResult r;
    int outp[2], errp[2];
    // Close-on-exec drops the original pipe ends at exec; the dup2 copies on 1 and 2 lack the flag
    // and survive.
    if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& e : env) envs.push_back(e);
    // These pointers borrow from argv and envs, so envs must be complete first: growing it could
    // move its strings.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        // A process group of its own lets the timeout kill reach the child's descendants too.
        setpgid(0, 0);
        execve(cargv[0], cargv.data(), cenv.data());
        dprintf(2, "exec %s: %s\n", cargv[0], strerror(errno));
        _exit(127);
    }
    // While the parent held a write end, read would never report end of file.
    close(outp[1]);
    close(errp[1]);
    pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    std::string* dst[2] = {&r.out, &r.err};
    int open_fds = 2;
    long long deadline = now_ms() + timeout_s * 1000LL;
    bool killed = false;
    char buf[65536];
    // Ends when both pipes reach end of file, not when the child exits: a descendant holding one
    // open keeps this going until the deadline.
    while (open_fds > 0) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            kill(-pid, SIGKILL);
            // Covers a child that has not reached setpgid yet, when no such group exists.
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                dst[i]->append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                // poll ignores a negative descriptor.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A timeout gives 128 + 9 = 137.
    if (killed || WIFSIGNALED(st))
        r.status = 128 + (killed ? SIGKILL : WTERMSIG(st));
    else
        r.status = WEXITSTATUS(st);
    return r;
}

RunResult run_vrix(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   int timeout_s) {
    std::vector<std::string> argv{VRIX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env, timeout_s);
}

std::string helper_path(const std::string& name) {
    return std::string(VRIX_HELPER_DIR) + "/" + name;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vrix-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so the path is copied only afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code, remove_all reports failure without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // "a\n\nb\n" gives "a", "", "b": a final newline adds no empty line.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

int threads_of_this_process() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

int threads_after_joins(int want) {
    int n = threads_of_this_process();
    // At most 500 sleeps of 10 ms, about 5 s; the count returned may still exceed `want`.
    for (int i = 0; i < 500 && n > want; ++i) {
        usleep(10 * 1000);
        n = threads_of_this_process();
    }
    return n;
}

std::vector<std::string> name_column(const std::string& listing) {
    std::vector<std::string> rows = split_lines(listing), names;
    if (rows.empty()) return names;
    size_t at = rows[0].find("NAME");
    if (at == std::string::npos) return names;
    // Rows ending at or before the NAME offset are dropped, so results may not line up with row
    // numbers.
    for (size_t i = 1; i < rows.size(); i++)
        if (rows[i].size() > at) names.push_back(rows[i].substr(at));
    return names;
}

bool enter_private_mount_namespace() {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
    // A new namespace inherits shared propagation; without this, mounts could still spread
    // outside.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

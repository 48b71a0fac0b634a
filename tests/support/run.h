// Running the built programs from whole-program tests.
#pragma once

#include <string>
#include <vector>

struct RunResult {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status, or 128 + signal number
};

// Runs `argv` (argv[0] is the program path) with its standard input on
// /dev/null, the extra environment entries `env` ("NAME=value") added, and
// captures both outputs. A run longer than `timeout_s` seconds is killed and
// reported as status 128 + SIGKILL.
RunResult run_program(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {}, int timeout_s = 60);

// Runs the built vrix with `args`.
RunResult run_vrix(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   int timeout_s = 60);

// Path of a helper program built from tests/helpers/NAME.c or .cpp.
std::string helper_path(const std::string& name);

// A fresh temporary directory, removed with everything in it when the
// object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Splits text into lines (without their newlines).
std::vector<std::string> split_lines(const std::string& text);

// The number of threads this process has now (-1 when it cannot be read).
int threads_of_this_process();
// The same once the threads that were joined have gone: a joined thread is
// still listed for a moment while Linux releases it. Waits at most a few
// seconds for the count to come down to `want`.
int threads_after_joins(int want);

// The NAME texts of a column listing: what each line holds from the
// header's NAME column on.
std::vector<std::string> name_column(const std::string& listing);

// Moves this process (and what it starts from now on) into a mount
// namespace of its own with private propagation, so that its mounts are
// seen by nothing else and vanish with it. Needs root; false when it could
// not be done.
bool enter_private_mount_namespace();

// The Linux process list, one entry per process (thread groups, not
// threads), read from /proc/PID/stat and /proc/PID/status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct LinuxProcess {
    int pid = 0;
    int tgid = 0;  // its thread group (status "Tgid:"): the pid, unless a thread's
    // A thread that still runs when the main thread has exited (the leader
    // is then a zombie that holds nothing); 0 when the process is read
    // under its own ID.
    int tid = 0;
    // The ID under which /proc shows the process's descriptors, memory and
    // name spaces.
    int proc_entry() const { return tid ? tid : pid; }
    int ppid = 0;
    int pgid = 0;
    uint32_t ruid = 0;
    uint32_t euid = 0;
    char state = '?';  // the state letter of /proc/PID/stat
    std::string comm;  // the command name, at most 15 bytes
    // Memory sizes of /proc/PID/status in kB (0 for kernel threads).
    uint64_t text_kb = 0, data_kb = 0, stack_kb = 0;
};

// Parses the contents of /proc/PID/stat into pid, comm, state, ppid and
// pgid; false when the text is not a stat line.
bool parse_proc_stat(std::string_view text, LinuxProcess* p);

// Parses the real and effective user IDs and the memory sizes of
// /proc/PID/status; false without a "Uid:" line.
bool parse_proc_status(std::string_view text, LinuxProcess* p);

// The process status (kern::SRUN ...) of a Linux state letter.
uint8_t linux_state_to_pstat(char state);

// Reads one process of `proc_fd` (an open /proc directory); false when it
// vanished or cannot be read. A process whose main thread has exited while
// others run is read through a running thread: its state and sizes are that
// thread's, and `tid` names it.
bool read_linux_process(int proc_fd, int pid, LinuxProcess* p);

// Every process now listed under `proc_fd`, in the order of its entries;
// false when /proc cannot be read at all. With `parallel`, a long list is
// read by several threads, which have all ended when it returns; the list
// is the same.
bool read_linux_processes(int proc_fd, std::vector<LinuxProcess>* out, bool parallel = true);

// Mapped files as program text: a name with a newline (which the maps line
// escapes) shows in its printable form, and a map far longer than one read
// of the maps file is listed whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/run.h"

TEST(LiveMappedName, NewlineInTheNameOfAMappedFile) {
    TempDir dir;
    std::string file = dir.file("map\nname");
    int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        void* p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);  // only the mapping holds the file
        if (p == MAP_FAILED) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(fd);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    RunResult r = run_vrix({"-Di", "-w", "-a", "-p", std::to_string(pid), "-d", "txt"});
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" " + dir.path() + "/map\\nname\n"), std::string::npos) << r.out;
}

TEST(LiveMappedName, EveryMappingOfALongMapIsListed) {
    TempDir dir;
    constexpr int kFiles = 300;  // some 30 KB of maps lines
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int i = 0; i < kFiles; ++i) {
            std::string f = dir.file("mapped-" + std::to_string(i));
            int fd = open(f.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ftruncate(fd, 4096) != 0) _exit(1);
            if (mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) _exit(1);
            close(fd);
        }
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    RunResult r = run_vrix({"-Di", "-w", "-a", "-p", std::to_string(pid), "-d", "txt"});
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < kFiles; ++i)
        EXPECT_NE(r.out.find(dir.file("mapped-" + std::to_string(i)) + "\n"), std::string::npos)
            << i << "\n" << r.out;
}

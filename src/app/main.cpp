// Entry point of vrix: the run driver lives in src/app/driver.cpp.
#include <cstdio>

int main() {
    std::fputs("vrix: the run driver is not built yet\n", stderr);
    return 1;
}

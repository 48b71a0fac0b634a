// vrix-kimage: writes and shows kernel image files.
#include <cstdio>

int main() {
    std::fputs("vrix-kimage: not built yet\n", stderr);
    return 1;
}

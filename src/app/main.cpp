// Entry point of vrix.
#include "app/driver.h"

int main(int argc, char** argv) { vrix_main(argc, argv); }

// The built binary starts and answers.
#include <gtest/gtest.h>

#include "support/run.h"

TEST(Smoke, BinaryRuns) {
    RunResult r = run_vrix({"-v"});
    EXPECT_NE(r.status, 127) << r.err;
}

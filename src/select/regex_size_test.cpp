// The expansion bound of regular expressions: repetitions multiply the part
// they repeat, nested ones multiply again, and the count stops past the
// limit.
#include "select/regex_size.h"

#include <gtest/gtest.h>

namespace {

TEST(RegexExpansion, RepetitionsMultiplyThePartTheyRepeat) {
    const size_t limit = 1000;
    struct Case {
        const char* expr;
        bool extended;
        size_t atoms;
    } cases[] = {
        {"", true, 0},
        {"abc", true, 3},
        {"a*b?c", true, 3},
        {"a+", true, 2},
        {"a++", true, 4},
        {"a{3}", true, 3},
        {"a{2,5}", true, 5},
        {"a{7,}", true, 8},
        {"(ab){3}", true, 6},
        {"((ab){3}){4}c", true, 25},
        {"(a|bc)+", true, 6},
        {"a|b{9}", true, 10},
        {"[a+{9}]x", true, 2},        // bracket members are not operators
        {"[]{]{9}", true, 9},         // a leading ']' is a member
        {"[[:alpha:]]{4}", true, 4},  // a class inside a bracket
        {"a\\+{3}", true, 4},         // an escaped '+' is an atom
        {"a{x}", true, 4},            // not a bound: the compiler decides
        {"a)+", true, 3},             // a ')' with no '(' is an atom
        {"a+", false, 2},             // '+' is an atom in basic syntax
        {"a\\{3\\}", false, 3},
        {"\\(ab\\)\\{2,4\\}", false, 8},
        {"a\\+\\+", false, 4},
        {"a{1,999}", true, 999},
        {"a{1,1000}", true, 1000},
        {"a{1,1001}", true, limit + 1},
        {"x++++++++++++++++++++++++++++++++++++++++++++++++++", true, limit + 1},
        {"a{1,32767}", true, limit + 1},
        {"(a{1,255}){1,255}", true, limit + 1},
        {"a{99999999999999999999999}", true, limit + 1},
        {"((((", true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(regex_expansion(c.expr, c.extended, limit), c.atoms)
            << c.expr << (c.extended ? " (extended)" : " (basic)");
}

}  // namespace

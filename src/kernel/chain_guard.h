// Loop detection for chains of kernel objects linked by address. Kernel
// memory (an image file above all) may link a chain back onto itself at any
// point; a walk that trusts the links alone would never end.
#pragma once

#include <cstdint>

#include "platform/kernel_layout.h"

// Remembers the address seen at each power-of-two step and reports when a
// later step arrives at it again. Any cycle is detected within about twice
// the length of the chain's lead-in plus the cycle; an acyclic chain is
// never cut short.
class ChainGuard {
public:
    // True when `address`, the next link to follow, was visited before.
    bool revisits(kern::KAddr address) {
        if (steps_ && address == mark_) return true;
        if (++steps_ == limit_) {
            mark_ = address;
            limit_ *= 2;
        }
        return false;
    }

private:
    kern::KAddr mark_ = 0;
    uint64_t steps_ = 0;
    uint64_t limit_ = 1;
};

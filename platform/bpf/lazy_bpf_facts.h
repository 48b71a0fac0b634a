// The default facts of the live source for the real user root: /proc for
// small listings, the BPF source once a walk lists every process of a
// machine with at least `min_files` open files.
#pragma once

#include <memory>
#include <string>

#include "platform/live/live_source.h"

// Null when `proc_root` cannot be opened (the live source reads /proc).
std::unique_ptr<LiveFacts> make_lazy_bpf_facts(const std::string& proc_root, long min_files);

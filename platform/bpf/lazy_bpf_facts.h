// The default facts of the live source for the real user root: /proc for
// small listings, the BPF source once a walk lists every process of a
// machine with at least `min_files` open files.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/live/live_source.h"

// Loads the BPF source's facts: null with the reason in *why when they
// cannot be had (make_bpf_facts for walks, normally: the facts are given
// the snapshot /proc listed, take_snapshot). Called on a thread of its own.
using BpfFactsLoader = std::function<std::unique_ptr<LiveFacts>(std::string* why)>;

// Null when `proc_root` cannot be opened (the live source reads /proc).
// `load` loads the BPF source (by default make_bpf_facts of `proc_root`).
std::unique_ptr<LiveFacts> make_lazy_bpf_facts(const std::string& proc_root, long min_files,
                                               BpfFactsLoader load = nullptr);

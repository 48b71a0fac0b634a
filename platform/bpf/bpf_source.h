// The BPF source: the live source's facts read in place from the kernel's
// own task, file and mapping lists by BPF iterators, instead of from /proc.
// The objects are built by the live source's own code (platform/live/).
#pragma once

#include <memory>
#include <string>

#include "platform/live/live_source.h"

// The facts of the running kernel through its iterators, reading the few
// things the iterators cannot tell (current and root directories, full
// kernel thread names) from the proc file system at `proc_root`. Null with
// the reason in *why when the iterators cannot be loaded. `walks_only`
// loads the iterators that read processes alone, for facts whose snapshots
// begin with a list /proc gave (take_snapshot): the task iterator is then
// loaded when they first list the processes themselves.
std::unique_ptr<LiveFacts> make_bpf_facts(const std::string& proc_root, std::string* why,
                                          bool walks_only = false);

// Worker threads of the kernel memory layer. The live source may read /proc
// in threads of its own while a listing runs; before the program forks (the
// guarded-call child) they must all have ended, since a child of a process
// with running threads inherits their locks in whatever state they were.
#pragma once

// Ends every worker thread of the layer and waits for it. The layer starts
// them again when it needs them.
void stop_worker_threads();

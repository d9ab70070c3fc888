#pragma once
// What one verification run hands down to everything that verifies its files: its options, the
// memory budget of its corruption analyses, its progress tracker, its hooks, the parallel run
// whose stop ends every wait and whose descriptor tables seat every thread, and whether large
// files may be read directly from the device. verify_store makes one per run. Shared by every
// thread that verifies files: the options are read-only, and the budget, the tracker and the
// parallel run are thread-safe.

#include <fcntl.h>

#include "base/hooks.hpp"
#include "base/huge_page_area.hpp"
#include "base/parallel/parallel_run.hpp"
#include "store/progress.hpp"
#include "verify/analysis/memory_budget.hpp"
#include "verify/verify_error.hpp"
#include "verify/verify_options.hpp"

namespace kro::verify {

// The descriptor budget of a run: what each of its threads holds open at most, in a table of its
// own or as its share of the shared one (see base/fs/descriptor_tables.hpp). The calling thread
// holds a worker's share for the whole run; a run whose limit of open files does not leave it that
// much is refused before anything is read.
//
// A file worker: the directory its opener looks files up in, a file being opened (its path
// resolved in up to two pieces, then opened for reading), the file it reads, and its ring of
// asynchronous reads.
inline constexpr uint64_t WORKER_DESCRIPTORS = 6;
// A walker, at least: the directory it lists, and the two that a directory opened again from the
// root a component at a time holds at once.
inline constexpr uint64_t WALKER_DESCRIPTORS = 3;
// A walker at most: besides those, one open directory per level on its way down.
inline constexpr uint64_t WALKER_MOST = WALKER_DESCRIPTORS + MAX_STORE_DEPTH;
// A thread of the read-ahead: the directory its opener looks files up in, and a file being opened.
inline constexpr uint64_t READ_AHEAD_DESCRIPTORS = 4;

struct VerifyRun {
    VerifyRun(const VerifyOptions& options, MemoryBudget& memory, store::ProgressTracker& tracker,
              const base::ParallelRun& parallel, int root_dir = AT_FDCWD)
        : options(options),
          memory(memory),
          tracker(tracker),
          hooks(options.hooks),
          parallel(parallel),
          root_dir(root_dir),
          direct_reads(base::lends_huge_pages()) {}

    const VerifyOptions& options;
    // The limit on analysis buffers, shared by every analysis of the run.
    MemoryBudget& memory;
    store::ProgressTracker& tracker;
    // The options' hooks: where tests step into the run; null in production.
    const base::Hooks* const hooks;
    // The stop of the whole verification and its descriptor tables.
    const base::ParallelRun& parallel;
    // The root's directory as the walk opened it, from which the files are opened by their paths
    // below it; AT_FDCWD for files named by their whole paths.
    const int root_dir;
    // Whether large files may be read directly from the device into the workers' buffers: only
    // where the machine lends huge pages for them, since a direct read into scattered pages is
    // split into several requests, and is slower than the page cache on some devices.
    const bool direct_reads;
};

}  // namespace kro::verify

#pragma once
// Has every file of a store verified by the run's J workers (`jobs`): J - 1 threads and the
// calling thread, made once for the whole run, each with one worker scratch of its own and, but
// for the calling thread, a table of descriptors of its own, so that no lock is shared by every
// worker on the way of a file. Workers claim files in file order, one at a time; on a device the
// read-ahead runs beside them. A worker that finds no file left helps with the files
// still running: a large file posts its blocks, the reads of its v2 hash or the units of its
// corruption analysis on the run's work board, and idle workers take them, so that no worker idles
// while a file still has pieces unclaimed. With J = 1 no thread starts, and the files are verified
// one after the other on the calling thread.
//
// Whatever the budget, the outcome is the same: one FileReport per file placed into the collector
// at the file's index, or the fatal error of the lowest-indexed failing file. The first fatal
// error stops the handing out of files; files already handed out finish, and every file below a
// failing one was handed out before it, so the error reported is the same for every budget. A
// fault of any worker stops the whole run and is raised again on the calling thread once every
// worker has ended; it wins over any error. A thread that cannot start, or finds no room for its
// descriptors, leaves its share to the workers that did.

#include <expected>

#include "verify/file_list.hpp"
#include "verify/verify_error.hpp"
#include "verify/verify_report.hpp"
#include "verify/verify_run.hpp"

namespace kro::verify {

// Verifies `files` (in file order) with `run.options.jobs` workers; for the run's hooks, an item
// of the file workers is a file index.
std::expected<void, VerifyError> verify_files(const VerifyRun& run, const FileList& files,
                                              ReportCollector& collector);

}  // namespace kro::verify

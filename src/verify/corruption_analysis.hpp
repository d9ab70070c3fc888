#pragma once
// Corruption analysis: where a damaged content file differs from the content regenerated from
// its header, and how. A worker with nobody to help it, or a file too small to share (below
// 4 MiB, or a span of one unit), analyses on its own; otherwise the analysis is shared. Both paths compare on
// the same chunk grid and merge in file order, so the result does not depend on how many workers analyse the
// file.
//
// On its own, the worker reads the compared span forward from offset 60 in pieces of whole chunks
// with two buffers made once. Shared (see shared_file_work.hpp), the span is cut into units of
// about 8 MiB (a whole number of chunks, so the chunk grid is that of the worker on its own); it
// and up to W - 1 helpers (W: one worker per whole 2 MiB of the file, capped by the units and the
// memory limit) claim units from a dispenser that runs at most 4 W units ahead of the merge,
// whoever brings the unit the merge waits for merging the units' regions in unit order. Either way
// the buffers are reserved from the run's MemoryBudget before they are allocated. The reads are
// positional and go through a lane of the file. The pieces it is made of
// (the chunk comparison, the regions, the memory budget) are in analysis/.

#include <cstdint>
#include <expected>

#include "base/errors/io_error.hpp"
#include "verify/analysis/region_list.hpp"
#include "verify/data_file_reader.hpp"
#include "verify/work_board.hpp"

namespace kro::verify {

// How the span [60, end) of one file is cut and how many threads analyse it.
struct AnalysisUnits {
    uint64_t unit_size;
    uint64_t unit_count;
    uint64_t workers;  // the workers that analyse: the file's, capped by the units and the memory limit

    friend bool operator==(const AnalysisUnits&, const AnalysisUnits&) = default;
};

// The units of a span ending at `end` (> 60) for `chunk_size` (1 to 64 MiB) and at most `workers`
// workers: whole chunks adding up to at most 8 MiB per unit (one chunk when the chunk is
// larger), and no more workers than units or than the memory limit holds two unit buffers for.
AnalysisUnits plan_analysis_units(uint64_t end, uint64_t chunk_size, uint64_t workers);

// The regions of the file of the owner's `lane`, in ascending file order, on its run's chunk grid (1 to
// 64 MiB, so that the buffers fit the run's budget), analysed by `worker` and whoever helps it;
// either way its buffers are reserved from the run's memory budget, waiting for room. A file that
// ends before its length while it is read is reported missing from where it ended. Shared, a unit
// whose read fails stops the handing out of units and the error of the lowest failing unit is
// returned; a fault of any worker cancels the analysis and goes on up that worker's thread.
// Running out of memory, on any worker, is an I/O error of kind OutOfMemory.
std::expected<RegionList, base::IoError> analyze_corruption(FileLane& lane, Worker worker);

}  // namespace kro::verify

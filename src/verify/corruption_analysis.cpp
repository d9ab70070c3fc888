#include "verify/corruption_analysis.hpp"

#include <algorithm>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "base/errors/panic.hpp"
#include "base/page_buffer.hpp"
#include "base/parallel/ordered_collector.hpp"
#include "base/parallel/windowed_dispenser.hpp"
#include "base/saturating.hpp"
#include "format/content.hpp"
#include "verify/analysis/chunk_compare.hpp"
#include "verify/analysis/memory_budget.hpp"
#include "verify/shared_file_work.hpp"
#include "verify/stage_names.hpp"

namespace kro::verify {

using format::HEADER_LEN;

namespace {

// The analysis on the calling thread reads whole chunks adding up to at least this much at once
// (one chunk when it is larger), whatever the chunk size: 1 MiB.
constexpr uint64_t ANALYSIS_READ_TARGET = 1048576;

// The target size of one unit of parallel analysis: 8 MiB.
constexpr uint64_t ANALYSIS_UNIT_TARGET = 8388608;

// Where a piece that starts at `offset` ends: after whole chunks adding up to at most `piece_len`
// (which holds at least one chunk), or at `limit`.
uint64_t piece_end(uint64_t offset, uint64_t piece_len, uint64_t chunk_size, uint64_t limit) {
    if (limit - offset <= piece_len) return limit;
    const uint64_t reach = offset + piece_len;
    return reach - reach % chunk_size;
}

// Compares [60, span_end) read forward in pieces of whole chunks; `read_end` is where reading
// stopped (before `span_end` only when the file ended early).
std::expected<RegionList, base::IoError> compare_span(FileLane& lane, uint64_t span_end, uint64_t& read_end) {
    const DataFileReader& file = lane.file();
    RegionList regions;
    read_end = span_end;
    if (span_end <= HEADER_LEN) return regions;
    const uint64_t chunk_size = file.run().options.chunk_size;
    MemoryBudget& budget = file.run().memory;
    // Both buffers are made once and sized by the compared span, never by a declared length, and
    // count against the run's budget like those of a parallel unit.
    const uint64_t piece_len = std::min(std::max(chunk_size, ANALYSIS_READ_TARGET), span_end - HEADER_LEN);
    // The wait for the memory ends when the run stops too; its outcome then counts for nothing.
    if (!budget.reserve(2 * piece_len, file.run().parallel.stop_token())) {
        return std::unexpected(base::IoError::with_message(base::IoErrorKind::Interrupted,
                                                           "the run stopped before the analysis"));
    }
    const Reservation reservation(budget, 2 * piece_len, file.hooks());
    auto actual = base::PageBuffer::allocate(static_cast<size_t>(piece_len));
    if (!actual) return std::unexpected(std::move(actual.error()));
    auto expected = base::PageBuffer::allocate(static_cast<size_t>(piece_len));
    if (!expected) return std::unexpected(std::move(expected.error()));
    auto reader = format::ContentReader::at_offset(file.header().seed(), 0, file.header().version());
    uint64_t offset = HEADER_LEN;
    while (offset < span_end) {
        const auto want = static_cast<size_t>(piece_end(offset, piece_len, chunk_size, span_end) - offset);
        auto got = lane.read(actual->span().first(want), offset);
        if (!got) return std::unexpected(std::move(got.error()));
        const auto regenerated = expected->span().first(*got);
        reader.fill(regenerated);
        compare_chunks(actual->span().first(*got), regenerated, offset, chunk_size, regions);
        offset += *got;
        if (*got < want) break;  // the file ended early
    }
    read_end = offset;
    return regions;
}

// The analysis on the calling thread; waits until the budget holds its two buffers.
std::expected<RegionList, base::IoError> analyze_alone(FileLane& lane) {
    const DataFileReader& file = lane.file();
    const uint64_t declared_len = file.header().file_length();
    try {
        uint64_t read_end = 0;
        auto regions = compare_span(lane, std::min(declared_len, file.actual_len()), read_end);
        if (!regions) return regions;
        push_tail_region(*regions, declared_len, file.actual_len(), read_end);
        return regions;
    } catch (const std::bad_alloc&) {
        return std::unexpected(base::IoError::out_of_memory());
    }
}

// Read-only while the workers run.
struct AnalysisPlan {
    uint64_t end;
    uint64_t chunk_size;
    AnalysisUnits units;
};

// What one unit found: its regions, and where the file ended when it ended inside the unit.
struct UnitRegions {
    RegionList regions;
    std::optional<uint64_t> ended_at;
};

std::expected<UnitRegions, base::IoError> compare_unit(const AnalysisPlan& plan, FileLane& lane,
                                                       uint64_t first, size_t len) {
    auto actual = base::PageBuffer::allocate(len);
    if (!actual) return std::unexpected(std::move(actual.error()));
    auto got = lane.read(actual->span(), first);
    if (!got) return std::unexpected(std::move(got.error()));
    const size_t read = *got;  // fewer only when the file ended early
    auto expected = base::PageBuffer::allocate(read);
    if (!expected) return std::unexpected(std::move(expected.error()));
    const format::Header& header = lane.file().header();
    format::ContentReader::at_offset(header.seed(), first - HEADER_LEN, header.version())
        .fill(expected->span());

    UnitRegions found;
    compare_chunks(actual->span().first(read), expected->span(), first, plan.chunk_size, found.regions);
    if (read < len) found.ended_at = first + read;
    return found;
}

// The units of one analysis, shared by every worker on it: each claims units from a dispenser
// that runs at most 4 W units ahead of the merge, and whoever brings the unit the merge waits for
// merges the regions in unit order.
class SharedAnalysis final : public SharedFileWork {
  public:
    SharedAnalysis(const DataFileReader& file, const AnalysisPlan& plan)
        : SharedFileWork(file, plan.units.unit_count, base::saturating_mul(4, plan.units.workers),
                         ANALYSIS_UNIT),
          plan_(plan),
          in_order_([this](uint64_t index, UnitRegions found) {
              merge(std::move(found));
              release_through(index + 1);
          }) {}

    // Once every worker has left and every unit was merged: the regions of the span in file order
    // and where the file ended early.
    RegionList take_regions(uint64_t& read_end) {
        read_end = ended_at_.value_or(plan_.end);
        return std::move(regions_);
    }

  private:
    void take_pieces(FileLane& lane) override {
        while (auto index = claim()) {
            auto found = analyze_unit(lane, *index);
            if (!found) return;
            in_order_.put(*index, std::move(*found));
            done();
        }
    }

    // The regions of claimed unit `index`; nothing when it failed (its error is recorded) or gave
    // up.
    std::optional<UnitRegions> analyze_unit(FileLane& lane, uint64_t index) {
        MemoryBudget& budget = file().run().memory;
        const uint64_t unit_start = base::saturating_mul(index, plan_.units.unit_size);
        const uint64_t first = std::max<uint64_t>(HEADER_LEN, unit_start);
        const uint64_t last = std::min(plan_.end, base::saturating_add(unit_start, plan_.units.unit_size));
        const auto len = static_cast<size_t>(last - first);
        const uint64_t need = 2 * uint64_t{len};
        if (!budget.reserve(need, stop_token())) {
            // Only a unit past a failure, or any once the run stopped, gives up: one below a
            // failure still runs, so that the lowest failing unit is found whatever the number of
            // workers. Nobody holding memory waits.
            if (fails_at_or_below(index) || file().run().parallel.stopped()) return std::nullopt;
            if (!budget.reserve(need, file().run().parallel.stop_token())) return std::nullopt;
        }
        const Reservation reservation(budget, need, hooks());
        std::expected<UnitRegions, base::IoError> found;
        if (auto error = injected(index)) {
            found = std::unexpected(std::move(*error));
        } else {
            try {
                found = compare_unit(plan_, lane, first, len);
            } catch (const std::bad_alloc&) {
                found = std::unexpected(base::IoError::out_of_memory());
            }
        }
        if (!found) {
            fail(index, std::move(found.error()));
            return std::nullopt;
        }
        return std::move(*found);
    }

    // Merges one unit's regions, in unit order.
    void merge(UnitRegions found) {
        if (ended_at_) return;  // the file ended early, in an earlier unit: nothing after it counts
        // The unit's regions move over whole; one that runs across the unit boundary merges here.
        push_regions(regions_, std::move(found.regions));
        ended_at_ = found.ended_at;
    }

    const AnalysisPlan& plan_;
    RegionList regions_;                // of the units merged so far
    std::optional<uint64_t> ended_at_;  // where the file ended early, seen in unit order
    base::OrderedCollector<UnitRegions> in_order_;
};

// The analysis by the owner and the workers that join it, up to the plan's workers.
std::expected<RegionList, base::IoError> analyze_shared(FileLane& lane, Worker worker,
                                                        const AnalysisPlan& plan) {
    const DataFileReader& file = lane.file();
    const uint64_t declared_len = file.header().file_length();
    try {
        RegionList regions;
        uint64_t read_end = plan.end;
        SharedAnalysis analysis(file, plan);
        analysis.run(lane, worker, plan.units.workers - 1);
        if (auto outcome = analysis.outcome("corruption analysis ended before every unit was compared");
            !outcome)
            return std::unexpected(std::move(outcome.error()));
        regions = analysis.take_regions(read_end);
        push_tail_region(regions, declared_len, file.actual_len(), read_end);
        return regions;
    } catch (const std::bad_alloc&) {
        // Also one that a helper met: it carries its own fault up its own thread.
        return std::unexpected(base::IoError::out_of_memory());
    }
}

}  // namespace

AnalysisUnits plan_analysis_units(uint64_t end, uint64_t chunk_size, uint64_t workers) {
    if (chunk_size > MAX_CHUNK_SIZE) base::panic("analysis chunks are clamped to 64 MiB");
    const uint64_t per_unit =
        std::max<uint64_t>(chunk_size <= ANALYSIS_UNIT_TARGET ? ANALYSIS_UNIT_TARGET / chunk_size : 0, 1);
    const uint64_t unit_size = chunk_size * per_unit;
    const uint64_t unit_count = end / unit_size + (end % unit_size != 0 ? 1 : 0);
    const uint64_t memory_workers = std::max<uint64_t>(ANALYSIS_MEMORY_LIMIT / (2 * unit_size), 1);
    return AnalysisUnits{unit_size, unit_count, std::min({memory_workers, workers, unit_count})};
}

std::expected<RegionList, base::IoError> analyze_corruption(FileLane& lane, Worker worker) {
    const DataFileReader& file = lane.file();
    const uint64_t end = std::min(file.header().file_length(), file.actual_len());
    if (end > HEADER_LEN) {
        const uint64_t chunk_size = file.run().options.chunk_size;
        const AnalysisPlan plan{end, chunk_size,
                                plan_analysis_units(end, chunk_size, workers_for_file(file.actual_len()))};
        // Alone, or in a file too small to share, the analysis reads forward in pieces.
        if (helpers_wanted(worker, file.actual_len(), plan.units.unit_count, plan.units.workers) > 0)
            return analyze_shared(lane, worker, plan);
    }
    return analyze_alone(lane);
}

}  // namespace kro::verify

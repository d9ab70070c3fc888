#pragma once
// Independent items on a few workers at once: each worker takes the next index from one
// dispenser until none is left, so a worker that is done early takes more. The calling thread is
// one of the workers; with none started it does every item. A fault of any worker is raised again
// on the calling thread once every worker has ended.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/hooks.hpp"
#include "base/parallel/parallel_stage.hpp"
#include "base/parallel/windowed_dispenser.hpp"

namespace kro::base {

// Calls `each(i)` for every i below `count`, on up to `workers` workers of the stage of `run` named
// `stage`.
template <typename Each>
void for_each_index(const ParallelRun& run, StageName stage, uint64_t workers, uint64_t count, Each each) {
    WindowedDispenser next(count, UNBOUNDED_WINDOW);
    ParallelStage<IoError> items(run, stage);
    const auto work = [&] {
        while (const auto index = next.claim(items.stop_token())) each(*index);
    };
    const uint64_t threads = count < 2 || workers < 2 ? 0 : std::min(workers, count) - 1;
    items.run(
        static_cast<size_t>(threads), [&](size_t) { work(); }, [&](size_t) { work(); });
}

}  // namespace kro::base

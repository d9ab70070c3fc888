#pragma once
// One parallel run: the stop that every stage of it shares, and the descriptors its threads may
// hold. A run's stages (its parallel parts, each a ParallelStage made from the run) may run one
// after the other or one inside another, and so may the work that one stage's workers share; the
// first fault (an exception escaping any thread of any stage) stops the run, and every wait of
// every stage ends on the run's stop, so that a fault anywhere ends every thread of the run
// promptly and is raised again on the calling thread once they have all ended. An error (a
// failing item) only cancels its own stage. Every thread a stage starts takes a seat among the
// run's descriptor tables before it opens anything (see descriptor_tables.hpp).
//
// Owned by the thread that runs the run, for the run's whole length; `stop`, the looks at the stop
// and the descriptor tables are thread-safe.

#include <cstdint>
#include <stop_token>

#include "base/fs/descriptor_tables.hpp"
#include "base/hooks.hpp"

namespace kro::base {

class ParallelRun {
  public:
    // Descriptors the calling thread keeps for the run itself beside its seat: the root it walks,
    // a listing, a file it reads on its own.
    static constexpr uint64_t CALLER_DESCRIPTORS = 4;

    // A run whose stages `hooks` sees (none: null), with the descriptor limit raised and the
    // calling thread's table as it is now.
    explicit ParallelRun(const Hooks* hooks)
        : hooks_(hooks), descriptors_(DescriptorTables::for_run(CALLER_DESCRIPTORS)) {}
    ParallelRun(const ParallelRun&) = delete;
    ParallelRun& operator=(const ParallelRun&) = delete;

    const Hooks* hooks() const { return hooks_; }
    // Fires at the run's first fault, for good.
    const std::stop_token& stop_token() const { return token_; }
    bool stopped() const { return token_.stop_requested(); }
    // Stops the run: every stage is cancelled, every wait gives up.
    void stop() const { stop_.request_stop(); }
    DescriptorTables& descriptors() const { return descriptors_; }

  private:
    const Hooks* const hooks_;
    mutable std::stop_source stop_;
    const std::stop_token token_ = stop_.get_token();
    mutable DescriptorTables descriptors_;
};

}  // namespace kro::base

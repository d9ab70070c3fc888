#pragma once
// The one way a parallel stage runs and stops. A stage starts up to N workers on threads of its
// own and does its share on the calling thread; when no thread starts, the calling thread does the
// whole stage. The first failure cancels the stage: its stop token fires, and every wait of the
// stage's plumbing that was given the token (for a pooled buffer, an index of a dispenser, memory)
// gives up. Items already under way finish, so the error of the lowest failing item is the one
// handed back, whatever the number of workers; items are known by an index, or by another key
// whose order decides which error is the lowest (a path, say). A fault (an exception escaping a
// worker or the calling thread's share) cancels the stage too, stops the run the stage belongs to,
// and leaves `run` once every worker has ended.
//
// A stage made from a ParallelRun is one part of that run: its token also fires once the run
// stops, so that a fault in any stage of the run ends this one's waits. A stage made from bare
// hooks is a run of its own.
//
// The layer that starts a stage names it; the hooks know the stage by that name, may refuse its
// thread starts and may fail or fault any of its items (`before_item`, asked by the worker about
// to work on one). Workers record errors on the stage (`fail`); values travel through channels. A channel
// handle that the worker or the calling thread's share holds closes before the join (each is dropped as soon
// as its part is done), so that nobody waits on a channel whose other end has gone.
//
// Work whose pieces are taken by workers it did not start (the shared work of a file) keeps its
// errors and its cancellation in a stage too, and never calls `run`.
//
// Owned by the calling thread; `fail`, `record`, `cancel` and the looks at the error are
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include "base/hooks.hpp"
#include "base/parallel/lowest_error.hpp"
#include "base/parallel/parallel_run.hpp"
#include "base/parallel/thread_scope.hpp"

namespace kro::base {

template <typename E, typename Key = uint64_t>
class ParallelStage {
  public:
    // A stage named `name` of `run`.
    ParallelStage(const ParallelRun& run, StageName name)
        : run_(&run), hooks_(run.hooks()), name_(name), scope_(run.hooks(), name) {
        link_.emplace(run.stop_token(), CancelStage{&stop_});
    }
    // A stage named `name` for `hooks` (none: null) that is a run of its own.
    ParallelStage(const Hooks* hooks, StageName name) : hooks_(hooks), name_(name), scope_(hooks, name) {}
    ParallelStage(const ParallelStage&) = delete;
    ParallelStage& operator=(const ParallelStage&) = delete;

    // Starts `worker(k)` on a new thread for k = 0, 1, ... below `count`, until a thread cannot
    // start; each thread runs its own copy, and the original is dropped once the threads are
    // started. Then runs `on_caller(started)` on the calling thread and drops it, joins every
    // worker, and rethrows the first fault: the calling thread's, else the first of a worker.
    template <typename Body, typename OnCaller>
    void run(size_t count, Body body, OnCaller on_caller) {
        size_t started = 0;
        {
            const Body original = std::move(body);
            while (started < count && scope_.spawn([this, copy = original, k = started]() mutable {
                try {
                    copy(k);
                } catch (...) {
                    fault();
                    throw;
                }
            })) {
                ++started;
            }
        }
        std::exception_ptr fault;
        {
            OnCaller share = std::move(on_caller);
            try {
                share(started);
            } catch (...) {
                this->fault();
                fault = std::current_exception();
            }
        }
        scope_.join_and_rethrow_after(fault);
    }

    // What the hooks make of item `index` before a worker works on it: nothing, an error the item
    // then fails with, or a fault thrown here.
    std::optional<IoError> before_item(uint64_t index) const {
        return base::before_item(hooks_, name_, index);
    }
    // The run's hooks, for the system calls of the stage's items.
    const Hooks* hooks() const { return hooks_; }

    // Records the error of item `key` (kept when it is the lowest so far) and cancels the stage.
    void fail(const Key& key, E error) {
        errors_.record(key, std::move(error));
        cancel();
    }
    // Records the error of item `key` without cancelling: the items below it still run.
    void record(const Key& key, E error) { errors_.record(key, std::move(error)); }
    // Makes every wait given the stop token give up, for good.
    void cancel() { stop_.request_stop(); }
    // A fault: cancels the stage and stops the run it belongs to.
    void fault() {
        cancel();
        if (run_ != nullptr) run_->stop();
    }
    // The stage's one token, lent by reference: a copy would touch the shared stop state on every
    // claim of every worker.
    const std::stop_token& stop_token() const { return token_; }
    bool cancelled() const { return stop_.stop_requested(); }

    // True when an item at or below `key` has failed; lock-free for an index.
    bool fails_at_or_below(const Key& key) const { return errors_.fails_at_or_below(key); }
    // The key of the kept error, if any.
    std::optional<Key> error_index() const { return errors_.index(); }
    // The error of the lowest failing item, moved out. Call after `run`.
    std::optional<E> take_error() { return errors_.take(); }
    // Why the last thread that could not start failed; empty when every start succeeded.
    std::error_code spawn_error() const { return scope_.spawn_error(); }

  private:
    struct CancelStage {
        std::stop_source* stage;
        void operator()() const { stage->request_stop(); }
    };

    const ParallelRun* const run_ = nullptr;
    const Hooks* const hooks_;
    const StageName name_;
    std::stop_source stop_;
    const std::stop_token token_ = stop_.get_token();
    // The run's stop cancels the stage; none for a stage that is a run of its own.
    std::optional<std::stop_callback<CancelStage>> link_;
    LowestError<E, Key> errors_;
    // Last: it joins in its destructor, before the stop source and the error go.
    ThreadScope scope_;
};

}  // namespace kro::base

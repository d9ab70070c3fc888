#pragma once
// The one way a parallel stage hands out its indices (files, blocks, units): 0 .. total - 1 in
// increasing order, at most `window` past the results the in-order merge has released, so that
// fast workers run ahead of a slow item without unbounded buffering; a stage whose results need no
// merge has an unbounded window. Handing out ends for a claim whose
// stop token has fired (the stage was cancelled: items already handed out finish). Thread-safe;
// its lock is held only inside its operations, and a dispenser with an unbounded window takes
// none: its claims are one atomic step, since workers that claim many small items (files) would
// otherwise all queue on it. A stop, handing out the last index and releasing several results
// wake every waiter; a single released result wakes one, since it lets one more index out.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kro::base {

// The window of a dispenser that never holds a claim back.
inline constexpr uint64_t UNBOUNDED_WINDOW = UINT64_MAX;

class WindowedDispenser {
  public:
    WindowedDispenser(uint64_t total, uint64_t window) : total_(total), window_(window) {}
    WindowedDispenser(const WindowedDispenser&) = delete;
    WindowedDispenser& operator=(const WindowedDispenser&) = delete;

    // The next index, waiting while it is `window` or more past the released results; nothing
    // once `stop` has fired or when every index is handed out.
    std::optional<uint64_t> claim(const std::stop_token& stop = {});

    // Counts `count` more results merged in order.
    void release(uint64_t count);
    // Counts every result below `merged` as merged (no change when that many are already).
    void release_through(uint64_t merged);

  private:
    bool inside_window() const;  // under the lock

    const uint64_t total_;
    const uint64_t window_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Under the lock for a bounded window; for an unbounded one it only grows, past the total at
    // most by one for each claim that found nothing left.
    std::atomic<uint64_t> next_{0};
    uint64_t released_ = 0;
};

}  // namespace kro::base

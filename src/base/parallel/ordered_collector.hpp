#pragma once
// How a parallel stage's values come back in index order, whatever order the workers finish in:
// the one in-order merge of every stage. Any worker puts the value of an item it finished; the
// merge function, given once, is called for every index in order, never for two at once, on
// whichever thread put the value that let the merge move on, so that no thread has to stand by
// to collect. Each index arrives at most once; values that arrive early wait in an ordered map,
// which the stage's window bounds. An index that fails never arrives (its error is recorded on
// the stage), so nothing at or past it is ever merged. Thread-safe; the merge function runs
// without the lock, so it may take long (hash a block) while others put theirs.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace kro::base {

template <typename T>
class OrderedCollector {
  public:
    using Merge = std::function<void(uint64_t, T)>;

    explicit OrderedCollector(Merge merge) : merge_(std::move(merge)) {}
    OrderedCollector(const OrderedCollector&) = delete;
    OrderedCollector& operator=(const OrderedCollector&) = delete;

    // Files the value of item `index`; when it is the next in order and no other thread is
    // merging, merges it and every value that is next in order after it, also those that other
    // threads put meanwhile.
    void put(uint64_t index, T value) {
        std::unique_lock lock(mutex_);
        waiting_.emplace(index, std::move(value));
        if (merging_) return;  // the merging thread takes it up before it stops
        merging_ = true;
        while (!waiting_.empty() && waiting_.begin()->first == next_) {
            auto node = waiting_.extract(waiting_.begin());
            lock.unlock();
            try {
                merge_(node.key(), std::move(node.mapped()));
            } catch (...) {
                const std::lock_guard relock(mutex_);
                merging_ = false;
                throw;
            }
            lock.lock();
            ++next_;
        }
        merging_ = false;
    }

    // How many values have been merged: the next index expected. Once every thread that puts
    // has ended, every value below it has been merged.
    uint64_t next() const {
        const std::lock_guard lock(mutex_);
        return next_;
    }

  private:
    const Merge merge_;
    mutable std::mutex mutex_;
    std::map<uint64_t, T> waiting_;
    uint64_t next_ = 0;
    bool merging_ = false;
};

}  // namespace kro::base
